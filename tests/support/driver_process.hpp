#pragma once
// Runs a telemetry driver program in a child process: the set-up reads the
// environment once per process, so each case needs a process of its own.
#include <string>
#include <utility>
#include <vector>

namespace tamzel::testing {

struct DriverRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The variables the set-up reads (TAMZEL_LOG, NO_COLOR, OTEL_*) are removed
// from the inherited environment and only those in `set` are given.
DriverRun run_driver(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& set);

std::vector<std::string> lines_of(const std::string& text);

}  // namespace tamzel::testing
