/*
 * Checks Hash32's reading of 64 hex characters in either case, its lowercase writing, and its
 * errors. TaskId is the SHA-256 digest of a text, and DefinitionHash, built from a TaskId, shares
 * its hex text but has its own debug form.
 */
#include "core/model/hash32.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tamzel {
namespace {

// SHA-256 of "abc", the same vector the sha256 test checks.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Hash32, ReadsEitherCaseAndWritesLowercase) {
  std::string upper = kAbc;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto h = Hash32::from_hex(upper);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->to_hex(), kAbc);
  EXPECT_EQ(TaskId::from("abc").to_hex(), kAbc);
}

TEST(Hash32, ReadingErrorsNameLengthOrFirstBadByte) {
  const std::pair<std::string, std::string> cases[] = {
      {kAbc.substr(1), "expected 64 hex characters, got 63"},
      {kAbc + "0", "expected 64 hex characters, got 65"},
      {"0x" + kAbc, "expected 64 hex characters, got 66"},
      // second character of the first pair is bad; a later pair is bad too
      {"0g" + kAbc.substr(2, 60) + "zz", "invalid hex character: 'g'"},
      {"\n" + kAbc.substr(1), "invalid hex character: '\\n'"},
      {"'" + kAbc.substr(1), "invalid hex character: '\\''"},
      // a two-byte UTF-8 character: its first byte (0xC3) shown as U+00C3
      {"\xC3\xA9" + kAbc.substr(2), "invalid hex character: '\xC3\x83'"},
      {"\x81" + kAbc.substr(1), "invalid hex character: '\\u{81}'"},
  };
  for (const auto& [text, msg] : cases) {
    auto h = Hash32::from_hex(text);
    ASSERT_FALSE(h.ok()) << text;
    EXPECT_EQ(h.error(), msg);
  }
}

// Ids differ on case and trailing space, but a std::string and a literal with the same bytes give
// one id, so four inserts leave three.
TEST(TaskId, IsTheDigestOfTheExactText) {
  EXPECT_EQ(TaskId::from("").to_hex(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::unordered_set<TaskId> ids{TaskId::from("a"), TaskId::from("A"), TaskId::from("a "),
                                 TaskId::from(std::string("a"))};
  EXPECT_EQ(ids.size(), 3u);
}

TEST(TaskId, DebugFormsDifferWhileDisplayIsShared) {
  const auto t = TaskId::from("abc");
  const DefinitionHash d(t);
  EXPECT_EQ(t.to_hex(), d.to_hex());
  EXPECT_EQ(t.debug_text(), "TaskId(" + kAbc + ")");
  EXPECT_EQ(d.debug_text(), "DefinitionHash(" + kAbc + ")");
}

}  // namespace
}  // namespace tamzel
