#pragma once

namespace tamzel::py::durable_engine {

// Log target of the durable engine's own events.
inline constexpr const char* kLogTarget = "_tamzel::durable_engine";

}  // namespace tamzel::py::durable_engine
