/*
 * Builds an environment reader over a fixed map, so a test sees only the variables it lists.
 */
#pragma once
#include <map>
#include <optional>
#include <string>

#include "runtime/telemetry/env.hpp"

namespace tamzel::runtime::trace_context::testing {

// An environment made of exactly these variables.
inline EnvReader env_of(std::map<std::string, std::string> vars) {
  // A name missing from the map reads as unset, which differs from a variable set to empty text.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace tamzel::runtime::trace_context::testing
