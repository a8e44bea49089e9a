#pragma once
// Reading the telemetry variables. Everything that reads the environment
// takes an EnvReader, so the rules can be checked against a plain map
// instead of the process environment.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tamzel::runtime::trace_context {

// A variable's value when it is set to valid UTF-8 text (the empty text
// included); unset and undecodable values are treated alike.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> process_env_text(const char* name);

// Of a pair such as OTEL_EXPORTER_OTLP_TRACES_TIMEOUT and
// OTEL_EXPORTER_OTLP_TIMEOUT: the first that is set.
std::optional<std::string> first_set(const EnvReader& env, const char* specific, const char* general);

// A whole number of milliseconds or a count: decimal digits only, nothing
// else; anything else (sign, spaces, overflow) is none, so the caller keeps
// its default.
std::optional<std::uint64_t> parse_unsigned(const std::string& text);

}  // namespace tamzel::runtime::trace_context
