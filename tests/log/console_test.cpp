/*
 * Checks the console layer's line format by emitting spans and events through the shared test
 * subscriber and comparing what its colourless and coloured writers received. Each test clears the
 * capture first, so the fixture's fixed clock gives every line the same timestamp prefix. A line
 * is the time, the level padded to five characters, the entered span chain with fields in braces
 * joined by ":", the target, the message, then the fields. Other tests check that colour adds only
 * escape sequences, that values print in display form, that timestamps keep six fraction digits
 * and that concurrent events stay whole lines.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "core/log/log.hpp"
#include "tests/log/log_fixture.hpp"

namespace tamzel::log {
namespace {

using testing::strip_ansi;
using testing::test_log;

class ConsoleTest : public ::testing::Test {
 protected:
  // The subscriber is process-wide, so without this reset lines, recorded spans and a changed
  // clock from earlier tests would leak into this one.
  void SetUp() override { test_log().clear(); }

  // Returns an empty string rather than indexing an empty vector, so a missing line shows as a
  // count failure plus a text mismatch instead of undefined behaviour.
  static std::string only_line(const std::vector<std::string>& lines) {
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.back();
  }
};

TEST_F(ConsoleTest, LineCarriesTimeLevelSpansTargetMessageAndFields) {
  // Entering each span before creating the next makes "workflow" the parent of "task"; spans with
  // fields print them in braces, and "task" has none, so only its name appears.
  Span workflow = TZ_SPAN(Level::Info, "log_test", "workflow", {"instance_id", "order-7"},
                          {"definition_hash", Debug{"DefinitionHash(00ff)"}});
  auto entered_workflow = workflow.enter();
  Span task = TZ_SPAN(Level::Info, "log_test", "task");
  auto entered_task = task.enter();
  // The level is right-aligned to five characters, so " WARN" after the separating space leaves
  // two spaces after the timestamp.
  TZ_EVENT(Level::Warn, "log_test::worker", "task failed", {"attempt", 3}, {"error", "boom: it broke"});

  EXPECT_EQ(only_line(test_log().plain_lines()),
            "2026-12-12T13:44:34.123456Z  WARN "
            "workflow{instance_id=order-7 definition_hash=DefinitionHash(00ff)}:task: "
            "log_test::worker: task failed attempt=3 error=boom: it broke\n");
}

TEST_F(ConsoleTest, LinesOutsideSpansAndWithoutMessageOrFields) {
  TZ_EVENT(Level::Info, "log_test", "plain");
  // An empty message is left out entirely, so the fields follow "log_test: " directly with no
  // extra space.
  TZ_EVENT(Level::Info, "log_test", "", {"only", "fields"}, {"n", 1});
  const auto lines = test_log().plain_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2026-12-12T13:44:34.123456Z  INFO log_test: plain\n");
  EXPECT_EQ(lines[1], "2026-12-12T13:44:34.123456Z  INFO log_test: only=fields n=1\n");
}

TEST_F(ConsoleTest, LevelsAreRightAlignedAndColouredByLevel) {
  // The shared filter sets "log_test::verbose" to trace, so even Trace and Debug reach both
  // writers here.
  TZ_EVENT(Level::Trace, "log_test::verbose", "m");
  TZ_EVENT(Level::Debug, "log_test::verbose", "m");
  TZ_EVENT(Level::Info, "log_test::verbose", "m");
  TZ_EVENT(Level::Warn, "log_test::verbose", "m");
  TZ_EVENT(Level::Error, "log_test::verbose", "m");
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"TRACE", "\x1b[35mTRACE\x1b[0m"}, {"DEBUG", "\x1b[34mDEBUG\x1b[0m"}, {" INFO", "\x1b[32m INFO\x1b[0m"},
      {" WARN", "\x1b[33m WARN\x1b[0m"}, {"ERROR", "\x1b[31mERROR\x1b[0m"},
  };
  const auto plain = test_log().plain_lines();
  const auto ansi = test_log().ansi_lines();
  ASSERT_EQ(plain.size(), 5u);
  ASSERT_EQ(ansi.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(plain[i], "2026-12-12T13:44:34.123456Z " + std::string(expected[i].first) + " log_test::verbose: m\n");
    // Only a substring check: the coloured line must contain the padded level wrapped in a colour
    // sequence and the reset sequence.
    EXPECT_NE(ansi[i].find(expected[i].second), std::string::npos) << ansi[i];
  }
}

TEST_F(ConsoleTest, ColourOnlyAddsEscapeSequences) {
  Span span = TZ_SPAN(Level::Info, "log_test", "outer", {"instance_id", "order-7"}, {"n", 2});
  auto entered = span.enter();
  TZ_EVENT(Level::Error, "log_test", "failed", {"error", "boom"});

  const std::string plain = only_line(test_log().plain_lines());
  const std::string ansi = only_line(test_log().ansi_lines());
  // The colourless writer gets no escape byte at all, and stripping every escape sequence from the
  // coloured line must give back exactly the plain line.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(strip_ansi(ansi), plain);
  EXPECT_NE(ansi.find("\x1b[1mouter\x1b[0m"), std::string::npos) << ansi;        // span name bold
  EXPECT_NE(ansi.find("\x1b[3minstance_id\x1b[0m"), std::string::npos) << ansi;  // field names italic
  EXPECT_NE(ansi.find("\x1b[3merror\x1b[0m"), std::string::npos) << ansi;
}

TEST_F(ConsoleTest, ValuesAreWrittenInTheirDisplayForms) {
  // Strings print unquoted with inner quotes kept, Debug text as given, the largest uint64 in
  // full, doubles in shortest form with ".0" kept on whole numbers, 1e-7 in exponent form, and
  // 0.1f as "0.1" rather than the digits of its widened double.
  TZ_EVENT(Level::Info, "log_test", "values", {"text", "with \"quotes\" kept"},
           {"debug", Debug{"Some(\"x\")"}}, {"neg", std::int64_t{-42}},
           {"big", std::numeric_limits<std::uint64_t>::max()}, {"half", 1.5}, {"whole", 2.0},
           {"tiny", 1e-7}, {"flag", false}, {"f32", 0.1f});
  EXPECT_EQ(only_line(test_log().plain_lines()),
            "2026-12-12T13:44:34.123456Z  INFO log_test: values text=with \"quotes\" kept debug=Some(\"x\") "
            "neg=-42 big=18446744073709551615 half=1.5 whole=2.0 tiny=1e-7 flag=false "
            "f32=0.1\n");
}

TEST_F(ConsoleTest, TimestampKeepsExactlySixFractionDigits) {
  // Fractions are cut to microseconds, not rounded: 999999999 ns gives ".999999", and 1000 ns
  // gives ".000001".
  const std::pair<UtcInstant, std::string_view> cases[] = {
      {UtcInstant::from_unix(1797083074, 0), "2026-12-12T13:44:34.000000Z"},
      {UtcInstant::from_unix(1797083074, 999999999), "2026-12-12T13:44:34.999999Z"},
      {UtcInstant::from_unix(0, 1000), "1970-01-01T00:00:00.000001Z"},
  };
  for (const auto& [now, text] : cases) {
    test_log().clear();
    // Set after clear, because clear puts the clock back to the fixture's default instant.
    test_log().set_clock(now);
    TZ_EVENT(Level::Info, "log_test", "tick");
    EXPECT_EQ(only_line(test_log().plain_lines()).substr(0, text.size()), text);
  }
}

TEST_F(ConsoleTest, ConcurrentEventsAreWrittenAsWholeLines) {
  // Eight threads of 200 events each must yield exactly 1600 captured lines.
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Span span = TZ_SPAN(Level::Info, "log_test", "worker", {"t", t});
      auto entered = span.enter();
      for (int i = 0; i < kEach; ++i) TZ_EVENT(Level::Info, "log_test", "line", {"i", i});
    });
  }
  for (auto& th : threads) th.join();

  const auto lines = test_log().plain_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const std::string& line : lines) {
    // The only newline is the last character, so no two writes interleaved inside one captured
    // line.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    // Each line names its own thread's "worker" span, since the span entered on one thread is
    // current only there.
    ASSERT_TRUE(line.starts_with("2026-12-12T13:44:34.123456Z  INFO worker{t=")) << line;
    ASSERT_NE(line.find("}: log_test: line i="), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tamzel::log
