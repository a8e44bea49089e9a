// The telemetry set-up reads the environment once per process, so each case
// runs the driver in a fresh process with an environment of its own.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/log/ansi_text.hpp"

extern char** environ;

namespace tamzel {
namespace {

struct DriverRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The variables the set-up reads are removed from the inherited environment
// and only those in `set` are given.
DriverRun run_driver(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("TAMZEL_LOG=") || entry.starts_with("NO_COLOR=") || entry.starts_with("OTEL_")) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{TAMZEL_TRACE_DRIVER};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);

  DriverRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  while (spawned == 0 && open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Phase -> sorted "target:LEVEL" entries of the driver's event lines.
std::map<std::string, std::vector<std::string>> events_by_phase(const std::string& out) {
  static const std::regex kLine(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(TRACE|DEBUG|INFO|WARN|ERROR) )"
      R"((?:driver_span\{phase=(\w+)\}: )?(\w+): event phase=(\w+)$)");
  std::map<std::string, std::vector<std::string>> seen;
  for (const std::string& line : lines_of(log::testing::strip_ansi(out))) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "unexpected line: " << line;
      continue;
    }
    if (m[2].matched) {
      EXPECT_EQ(m[2].str(), m[4].str()) << line;
    }
    seen[m[4].str()].push_back(m[3].str() + ":" + m[1].str());
  }
  for (auto& [phase, entries] : seen) std::sort(entries.begin(), entries.end());
  return seen;
}

// "driver:DEBUG other:INFO" -> every level from those upwards, sorted.
std::vector<std::string> expected_from(std::string_view spec) {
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
  const std::vector<std::string> after_setup{"first", "second", "third"};
  const std::string_view info = "driver:INFO other:INFO";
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
      EXPECT_EQ(it == seen.end() ? std::vector<std::string>{} : it->second,
                prints ? expected_from(c.expected) : std::vector<std::string>{})
          << "phase " << phase;
    }
    if (c.colour) {
      for (const std::string& line : lines_of(run.out)) EXPECT_NE(line.find("\x1b["), std::string::npos) << line;
    } else {
      EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    }
  }
}

TEST(TraceSetup, ARefusedInstallationFailsNowAndForEveryLaterCall) {
  const DriverRun run = run_driver({"preinstalled"}, {});
  EXPECT_EQ(run.exit_code, 0);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_TRUE(lines[0].starts_with("init 1: failed to set global default subscriber")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("init 2: the one-time tracing set-up failed before")) << lines[1];
}

}  // namespace
}  // namespace tamzel
