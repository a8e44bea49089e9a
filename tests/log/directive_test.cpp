#include "core/log/directive.hpp"

#include <gtest/gtest.h>

#include "core/log/filter.hpp"

namespace tamzel::log {
namespace {

// Renders a directive back into one comparable text:
// target|span|field=value;field|level
std::string shape(const Directive& d) {
  std::string out = d.target + "|" + d.span.value_or("-") + "|";
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (i) out += ";";
    out += d.fields[i].name();
    if (d.fields[i].value()) out += "=" + *d.fields[i].value();
  }
  out += "|";
  out += d.level.is_off() ? "OFF" : std::string(level_name(static_cast<Level>(d.level.raw())));
  return out;
}

TEST(Directive, ParsesEveryShapeOfPiece) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"info", "|-||INFO"},
      {"WARN", "|-||WARN"},
      {"Off", "|-||OFF"},
      {"tamzel_runtime::worker", "tamzel_runtime::worker|-||TRACE"},
      {"tamzel_postgres=debug", "tamzel_postgres|-||DEBUG"},
      {"  tamzel = Error ", "tamzel|-||ERROR"},
      {"hyper=off", "hyper|-||OFF"},
      {"[task]=debug", "|task||DEBUG"},
      {"[db.save_snapshot]", "|db.save_snapshot||TRACE"},
      {"tamzel_runtime[workflow{instance_id=order-7}]=trace",
       "tamzel_runtime|workflow|instance_id=order-7|TRACE"},
      {"[{db.system=postgresql}]=info", "|-|db.system=postgresql|INFO"},
      {"x[s{present,attempt=2}]", "x|s|present;attempt=2|TRACE"},
      // The span part runs to the last "]", so values may hold brackets.
      {"x[s{id=[0-9]+}]=warn", "x|s|id=[0-9]+|WARN"},
      {"x[s{id=a{2}}]=warn", "x|s|id=a{2}|WARN"},
  };
  for (const auto& [piece, expected] : cases) {
    auto d = parse_directive(piece);
    ASSERT_TRUE(d) << piece << ": " << d.error();
    EXPECT_EQ(shape(*d), expected) << piece;
  }
}

TEST(Directive, RefusesMalformedPieces) {
  const std::string_view cases[] = {
      "",          "   ",           "=debug",         "target=",          "target=loud",
      "a b=info",  "a b",           "[]=debug",       "[span=debug",      "x[s{a=1]=info",
      "x[s{}]=info", "x[s]junk",    "x[s]=",          "[s{=1}]",          "a]b",
      "x[s]=info=debug", "x]y[s]=info", "x[s{a b=1}]",
  };
  for (const std::string_view piece : cases) {
    auto d = parse_directive(piece);
    EXPECT_FALSE(d) << "accepted: \"" << piece << "\" as " << (d ? shape(*d) : "");
  }
}

TEST(Directive, ErrorNamesTheBadLevel) {
  auto d = parse_directive("tamzel=loud");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("\"loud\""), std::string::npos) << d.error();
}

FieldMatch field(std::string_view pattern) {
  auto made = FieldMatch::make("f", std::string(pattern));
  EXPECT_TRUE(made) << pattern << ": " << made.error();
  return std::move(made).value();
}

TEST(FieldMatch, MatchesLiterallyOrAsAWholeRegularExpression) {
  struct Case {
    std::string_view pattern;
    Value value;
    bool matches;
  };
  const Case cases[] = {
      {"order-7", "order-7", true},
      {"order-.*", "order-7", true},
      {"order", "order-7", false},  // a pattern must match the whole text
      {"rder-7", "order-7", false},
      {"a+b", "a+b", true},          // the literal wins where the pattern would not
      {"a+b", "aab", true},
      {"(?i)ORDER-\\d+", "order-42", true},
      {"order-(?:7|8)", "order-9", false},
      {"7", 7, true},
      {"7", std::uint64_t{70}, false},
      {"-3", -3, true},
      {"true", true, true},
      {"true", false, false},
      {"1.5", 1.5, true},
      {"TaskId\\([0-9a-f]+\\)", Debug{"TaskId(00ff)"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field(c.pattern).matches(c.value), c.matches) << c.pattern << " vs " << c.value.text();
  }
  auto present = FieldMatch::make("f", std::nullopt);
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->matches("anything"));
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string nested_groups(std::size_t depth) { return repeated("(", depth) + "a" + repeated(")", depth); }

// A value that is no expression the matcher accepts makes the directive
// invalid (and with it the whole filter text), instead of being matched in
// some other way.
TEST(FieldMatch, RefusesWhatIsNoValidPattern) {
  const std::string refused[] = {
      "order(1",
      "a****",         // stacked repetition operators
      "(a)\\1",        // back-references cannot be matched in linear time
      "(?<=a)b",       // nor can look-behind
      "a{1001}",       // repetition beyond the engine's bound
      "(a{100}){100}",
      nested_groups(FieldPattern::kMaxGroupNesting + 1),
      nested_groups(60000),
  };
  for (const std::string& pattern : refused) {
    EXPECT_FALSE(FieldMatch::make("f", pattern)) << pattern.substr(0, 40);
    EXPECT_FALSE(parse_directive("x[s{f=" + pattern + "}]=debug")) << pattern.substr(0, 40);
  }
  // As deep as allowed, and parentheses that open no group do not count.
  const std::string accepted[] = {
      nested_groups(FieldPattern::kMaxGroupNesting),
      repeated("\\(", 500),
      "[" + repeated("(", 500) + "]",
      "[^]" + repeated("(", 500) + "]",
      "[[:alpha:]" + repeated("(", 500) + "]",
      "\\Q" + repeated("(", 500) + "\\E",
  };
  for (const std::string& pattern : accepted) {
    EXPECT_TRUE(FieldMatch::make("f", pattern)) << pattern.substr(0, 40);
  }
  EXPECT_TRUE(field(nested_groups(FieldPattern::kMaxGroupNesting)).matches("a"));
}

// Patterns whose backtracking would take exponential time in the length of
// the value are matched in linear time: a value far longer than any field
// holds is decided at once.
TEST(FieldMatch, NestedRepetitionMatchesLongValuesInLinearTime) {
  const std::string as(100000, 'a');
  struct Case {
    std::string_view pattern;
    std::string value;
    bool matches;
  };
  const Case cases[] = {
      {"(a*)*", as, true},
      {"(a*)*", as + "b", false},
      {"(a|aa)+", as + "!", false},
      {"(a+)+b", as, false},
      {"(?:a?){50}a{50}", std::string(50, 'a'), true},
      {"(x+x+)+y", std::string(100000, 'x'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field(c.pattern).matches(c.value), c.matches) << c.pattern;
  }
}

TEST(FilterParse, SplitsAtCommasAndSkipsEmptyPieces) {
  for (const std::string_view empty : {"", ",,", " , "}) {
    auto f = Filter::parse(empty);
    ASSERT_TRUE(f) << empty;
    EXPECT_TRUE(f->max_level().is_off()) << empty;
  }
  auto f = Filter::parse("warn,,tamzel=debug,");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->max_level(), LevelFilter::at(Level::Debug));

  // One bad piece spoils the whole text.
  EXPECT_FALSE(Filter::parse("info,tamzel=loud"));
  EXPECT_FALSE(Filter::parse("tamzel=debug,[oops"));
}

}  // namespace
}  // namespace tamzel::log
