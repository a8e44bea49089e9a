// The telemetry set-up reads the environment once per process, so each case
// runs the driver in a fresh process with an environment of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/log/ansi_text.hpp"
#include "tests/support/driver_process.hpp"

namespace tamzel {
namespace {

using tamzel::testing::DriverRun;
using tamzel::testing::lines_of;

// Runs the program named by TAMZEL_TRACE_DRIVER in a new process with the given arguments and with
// each name-value pair of set placed in its environment, returning its exit code and captured
// output.
DriverRun run_driver(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& set) {
  return tamzel::testing::run_driver(TAMZEL_TRACE_DRIVER, args, set);
}

// Phase -> sorted "target:LEVEL" entries of the driver's event lines.
std::map<std::string, std::vector<std::string>> events_by_phase(const std::string& out) {
  // Group 1 is the level, group 2 the phase of an enclosing driver_span when one is shown, group 3
  // the target and group 4 the event's own phase; each line must also start with a UTC timestamp
  // carrying six fractional digits.
  static const std::regex kLine(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(TRACE|DEBUG|INFO|WARN|ERROR) )"
      R"((?:driver_span\{phase=(\w+)\}: )?(\w+): event phase=(\w+)$)");
  std::map<std::string, std::vector<std::string>> seen;
  // Colour codes are removed first so the pattern sees plain text; a line that does not match
  // fails the test, but the remaining lines are still read.
  for (const std::string& line : lines_of(log::testing::strip_ansi(out))) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "unexpected line: " << line;
      continue;
    }
    // An event shown inside a span must sit in the span of its own phase.
    if (m[2].matched) {
      EXPECT_EQ(m[2].str(), m[4].str()) << line;
    }
    // Entries are keyed by the event's phase: a WARN from target other in phase first adds
    // "other:WARN" under "first".
    seen[m[4].str()].push_back(m[3].str() + ":" + m[1].str());
  }
  // Sorting makes the comparison independent of the order in which events were emitted.
  for (auto& [phase, entries] : seen) std::sort(entries.begin(), entries.end());
  return seen;
}

// "driver:DEBUG other:INFO" -> every level from those upwards, sorted.
std::vector<std::string> expected_from(std::string_view spec) {
  // Levels run from lowest to highest; once the named level is reached, it and each level above it
  // are added, so "driver:WARN" gives driver:WARN and driver:ERROR. An empty spec gives an empty
  // list.
  static const char* kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::vector<std::string> out;
  std::istringstream in{std::string(spec)};
  for (std::string item; in >> item;) {
    const auto colon = item.find(':');
    const std::string target = item.substr(0, colon);
    bool from = false;
    for (const char* level : kLevels) {
      from = from || item.substr(colon + 1) == level;
      if (from) out.push_back(target + ":" + level);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TraceSetup, EnvironmentDecidesFilterAndColourOnceForTheProcess) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    // What each printing phase shows; phases not listed print nothing.
    std::string_view expected;
    std::vector<std::string> phases;
    bool colour;
  };
  // The before phase runs ahead of any set-up, so no case expects it to print.
  const std::vector<std::string> after_setup{"first", "second", "third"};
  const std::string_view info = "driver:INFO other:INFO";
  // An empty or comma-only TAMZEL_LOG leaves every phase silent, while an unparsable piece or text
  // that is not UTF-8 falls back to the same INFO default as leaving it unset; NO_COLOR turns
  // colour off only when it holds non-empty text that is valid UTF-8.
  const Case cases[] = {
      {"unset", {}, info, after_setup, true},
      {"empty", {{"TAMZEL_LOG", ""}}, "", {}, true},
      {"only commas", {{"TAMZEL_LOG", ",,"}}, "", {}, true},
      {"one invalid piece", {{"TAMZEL_LOG", "driver=debug,driver=loud"}}, info, after_setup, true},
      {"not UTF-8", {{"TAMZEL_LOG", "driver=trace,x\xFFy"}}, info, after_setup, true},
      {"target and default", {{"TAMZEL_LOG", "info,driver=debug"}}, "driver:DEBUG other:INFO", after_setup, true},
      {"target alone", {{"TAMZEL_LOG", "driver=debug"}}, "driver:DEBUG", after_setup, true},
      {"span scoped", {{"TAMZEL_LOG", "[driver_span{phase=sec.nd}]=trace"}}, "driver:TRACE other:TRACE",
       {"second"}, true},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, info, after_setup, true},
      {"NO_COLOR set", {{"NO_COLOR", "1"}}, info, after_setup, false},
      {"NO_COLOR not UTF-8", {{"NO_COLOR", "\xFF"}}, info, after_setup, true},
      // Span export to a port where nothing listens leaves console output as
      // it is and reports nothing.
      {"OTLP endpoint", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9"}}, info, after_setup, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DriverRun run = run_driver({}, c.env);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    const auto seen = events_by_phase(run.out);
    for (const std::string phase : {"before", "first", "second", "third"}) {
      const bool prints = std::find(c.phases.begin(), c.phases.end(), phase) != c.phases.end();
      const auto it = seen.find(phase);
      // A phase that printed nothing is absent from the map and is compared as an empty list.
      EXPECT_EQ(it == seen.end() ? std::vector<std::string>{} : it->second,
                prints ? expected_from(c.expected) : std::vector<std::string>{})
          << "phase " << phase;
    }
    if (c.colour) {
      // With colour on, every output line carries an escape sequence; with it off, no escape byte
      // appears anywhere in the output.
      for (const std::string& line : lines_of(run.out)) EXPECT_NE(line.find("\x1b["), std::string::npos) << line;
    } else {
      EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    }
  }
}

TEST(TraceSetup, ARefusedInstallationFailsNowAndForEveryLaterCall) {
  // In this mode a subscriber is installed before any set-up, so the first set-up fails when
  // installing its own, and the second reports that the one-time set-up already failed instead of
  // trying again.
  const DriverRun run = run_driver({"preinstalled"}, {});
  EXPECT_EQ(run.exit_code, 0);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_TRUE(lines[0].starts_with("init 1: failed to set global default subscriber")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("init 2: the one-time tracing set-up failed before")) << lines[1];
}

}  // namespace
}  // namespace tamzel
