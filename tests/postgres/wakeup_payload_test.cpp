// The task-ready and due payloads: strict unpadded base64, the byte layout
// the builders write, what the decoders give back, and every way a
// received payload is refused.
#include <gtest/gtest.h>

#include "postgres/wakeup/base64.hpp"
#include "postgres/wakeup/payload.hpp"
#include "tests/persistence/store_fixture.hpp"

namespace tamzel::postgres::wakeup {
namespace {

using tamzel::testing::at;
using tamzel::testing::at_task;
using tamzel::testing::b;
using tamzel::testing::kDef;
using tamzel::testing::kT0;
using tamzel::testing::tid;

// Writes v as eight bytes, lowest first, the form the layouts use for lengths, counts and seconds;
// u64_le(1) gives byte 0x01 followed by seven zero bytes.
std::string u64_le(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// Copies the 32 bytes of a hash unchanged, so an expected layout can be spelled out byte by byte
// next to the lengths.
std::string raw(const Hash32& h) { return std::string(reinterpret_cast<const char*>(h.bytes().data()), 32); }

// Encoded lengths grow by 4 symbols per 3 bytes, and a trailing 1 or 2 bytes takes 2 or 3 symbols.
// The last case packs the bits 111111 111111 111000 111111, which checks that value 63 is written
// as the standard alphabet's '/'.
TEST(Base64, EncodesAndDecodesWithoutPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe?", "//4/"},
  };
  // Each case is checked in both directions, so the encoder and the decoder must agree on the
  // alphabet and on leaving out padding.
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode_unpadded(plain), encoded);
    auto decoded = base64_decode_unpadded(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, plain);
  }
}

// Offsets count symbols from zero. "Zm9vY" fails because a lone last symbol holds only 6 bits, too
// few for a byte. A non-ASCII character is reported by its first byte in hex, not as a character.
TEST(Base64, RefusesPaddingForeignSymbolsLoneSymbolsAndStrayBits) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg==", "invalid symbol '=' at offset 2"},
      {"Zm9v!", "invalid symbol '!' at offset 4"},
      {"Zm-v", "invalid symbol '-' at offset 2"},
      {"Zm9vY", "invalid length: a final group of one symbol at offset 4"},
      // "Zh" leaves the bits 0001 after its byte: another text for "f".
      {"Zh", "invalid last symbol 'h' at offset 1"},
      {"Zm9\xc3\xa9", "invalid symbol byte 0xc3 at offset 3"},
  };
  for (const auto& [text, error] : cases) {
    auto decoded = base64_decode_unpadded(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error(), error);
  }
}

TEST(TaskReadyPayload, IsTheBase64OfTheDocumentedLayout) {
  const auto s = at_task("a", "t1");
  const auto payload = build_task_ready_payload(s);
  ASSERT_TRUE(payload);
  // 1 + 8 + 1 + 32 + 32 + 8 bytes, written as 110 symbols without "=".
  EXPECT_EQ(payload->size(), 110u);
  EXPECT_EQ(payload->find('='), std::string::npos);
  // Version byte 2, the id length 1, the id "a", the task id, the definition hash, then a tag
  // count of zero.
  const std::string expected = std::string(1, '\x02') + u64_le(1) + "a" + raw(tid("t1")) + raw(kDef) + u64_le(0);
  // 82 bytes are 27 full groups of 3 plus 1 byte, so the payload is 27 * 4 + 2 = 110 symbols.
  ASSERT_EQ(expected.size(), 82u);
  EXPECT_EQ(*payload, base64_encode_unpadded(expected));

  auto tagged = at_task("inst", "t1");
  tagged.task_tags = {"gpu", ""};
  // Each tag is its length followed by its bytes, so the empty second tag is just eight zero bytes
  // after "gpu".
  const std::string tagged_bytes = std::string(1, '\x02') + u64_le(4) + "inst" + raw(tid("t1")) + raw(kDef) +
                                   u64_le(2) + u64_le(3) + "gpu" + u64_le(0);
  EXPECT_EQ(build_task_ready_payload(tagged), base64_encode_unpadded(tagged_bytes));
}

TEST(TaskReadyPayload, DecodesBackToTheHint) {
  // Ids with colons or multi-byte UTF-8, an empty tag list and a list holding one empty tag must
  // all come back unchanged. Every text is length-prefixed, so no character acts as a separator.
  const std::vector<std::vector<std::string>> tag_lists = {{}, {""}, {"gpu", "eu-west"}, {"ü", "日本", "a b"}};
  for (const auto& tags : tag_lists) {
    for (const char* id : {"a", "instance:with:colons", "ünïcode"}) {
      auto s = at_task(id, "step");
      s.task_tags = tags;
      auto hint = decode_task_ready_payload(*build_task_ready_payload(s));
      ASSERT_TRUE(hint.ok()) << hint.error();
      EXPECT_EQ(hint->instance_id, id);
      EXPECT_EQ(hint->task_id, tid("step"));
      EXPECT_EQ(hint->definition_hash, kDef);
      EXPECT_EQ(hint->tags, tags);
    }
  }
}

TEST(TaskReadyPayload, StaysBelowTheServersLimitByLeavingOutTheTags) {
  // "i1" with one tag of t bytes is 91 + t bytes, 4 symbols per 3 bytes:
  // a tag of 5908 bytes makes 7999 symbols, one of 5909 makes 8000.
  const struct {
    std::size_t id_bytes, tag_bytes;
    bool announced, tagged;
  } cases[] = {
      {2, 5908, true, true},
      {2, 5909, true, false},
      {5000, 5909, true, false},
      {8000, 0, false, false},
  };
  // The second and third cases drop the tags whole rather than cutting them. In the last case the
  // id alone makes 8081 bytes, so there is no payload at all.
  for (const auto& c : cases) {
    auto s = at_task(std::string(c.id_bytes, 'i'), "t1");
    s.task_tags = {std::string(c.tag_bytes, 'g')};
    const auto payload = build_task_ready_payload(s);
    ASSERT_EQ(payload.has_value(), c.announced) << c.id_bytes << "/" << c.tag_bytes;
    if (!payload) continue;
    // The first two cases put the builder's cut between 7999 and 8000 symbols.
    EXPECT_LT(payload->size(), kNotifyPayloadLimit);
    auto hint = decode_task_ready_payload(*payload);
    ASSERT_TRUE(hint.ok()) << hint.error();
    EXPECT_EQ(hint->instance_id, s.instance_id);
    EXPECT_EQ(hint->tags, c.tagged ? s.task_tags : std::vector<std::string>{});
  }
}

TEST(TaskReadyPayload, OnlyAnInstanceInProgressAtATaskStillToRunIsAnnounced) {
  using P = ExecutionPosition;
  // A run stored at a fork's join stands at the join's task.
  auto joined = at_task("i1", "a");
  joined.update_position(P::AtJoin{tid("j"), {}}, kT0);
  const auto join_payload = build_task_ready_payload(joined);
  ASSERT_TRUE(join_payload);
  auto join_hint = decode_task_ready_payload(*join_payload);
  ASSERT_TRUE(join_hint.ok()) << join_hint.error();
  // The hint names the join node "j", not the task "a" the instance was first placed at.
  EXPECT_EQ(join_hint->task_id, tid("j"));

  const P parked[] = {
      P::NotStarted{},
      P::AtFork{tid("f"), {}, at(5)},
      P::AtDelay{tid("d"), kT0, at(5), tid("next")},
      P::AtSignal{tid("s"), "approved", std::nullopt, tid("next")},
      P::InLoop{tid("l"), 1, tid("next")},
  };
  // Each of these positions waits at a node that is no task to run now, so no ready payload is
  // built.
  for (const P& position : parked) {
    auto s = at_task("i1", "a");
    s.update_position(position, kT0);
    EXPECT_FALSE(build_task_ready_payload(s)) << position.kind_text();
  }
  // Only an instance in progress is announced, so each of these states gives no payload.
  for (const char* state : {"Paused", "Cancelled", "Completed", "Failed"}) {
    EXPECT_FALSE(build_task_ready_payload(tamzel::testing::in_state("i1", state))) << state;
  }
  // The last task's result saved before the save that ends the run: the
  // worker holding it finishes the instance, nobody else has work there.
  auto done = at_task("i1", "a");
  done.mark_task_completed(tid("a"), b("out"));
  EXPECT_FALSE(build_task_ready_payload(done));
  // The builder, the persistence hint and the combined announcement agree: none of them announces
  // a finished last task.
  EXPECT_FALSE(persistence::wakeup_hint(done));
  EXPECT_FALSE(build_announcement(done).payload);
}

// Waiting at a delay, a signal wait with a timeout, or for another attempt
// of a task: announced on the due channel with the moment and the task to
// come, never as ready.
TEST(TaskDuePayload, AnInstanceWaitingForATimeIsAnnouncedWithItsDueTime) {
  using P = ExecutionPosition;
  // The 123456789 nanoseconds are written as four bytes, lowest first: 0x075BCD15 becomes 15 cd 5b
  // 07, as in the layout further down.
  const UtcInstant wake = UtcInstant::from_unix(1'800'000'000, 123'456'789);
  // Sixty seconds past the current time, so the retry case is still in the future when it is
  // announced.
  const UtcInstant ahead = UtcInstant::now().saturating_add(Duration::from_secs(60));
  struct Case {
    const char* name;
    std::optional<P> position;  // none: at "t1" with a retry ahead
    TaskId task;
    UtcInstant due;
  };
  // With a next task the hint names that task. When the wait ends the workflow, it names the
  // waiting node itself.
  const Case cases[] = {
      {"delay", P::AtDelay{tid("d"), kT0, wake, tid("next")}, tid("next"), wake},
      {"delay ending the workflow", P::AtDelay{tid("d"), kT0, wake, std::nullopt}, tid("d"), wake},
      {"signal wait with a timeout", P::AtSignal{tid("s"), "approved", wake, tid("next")}, tid("next"), wake},
      {"signal wait ending the workflow", P::AtSignal{tid("s"), "approved", wake, std::nullopt}, tid("s"), wake},
      {"retry ahead", std::nullopt, tid("t1"), ahead},
  };
  for (const Case& c : cases) {
    auto s = at_task("i1", "t1");
    s.task_tags = {"gpu"};
    if (c.position) {
      s.update_position(*c.position, kT0);
    } else {
      // The retry is recorded sixty seconds before ahead, with a sixty-second first delay and a
      // multiplier of 1.0, so it falls due exactly at ahead.
      s.record_retry(tid("t1"), RetryPolicy{3, Duration::from_secs(60), 1.0f, std::nullopt}, "boom", "w1",
                     ahead.saturating_sub(Duration::from_secs(60)));
    }
    EXPECT_FALSE(build_task_ready_payload(s)) << c.name;
    const auto announced = build_announcement(s);
    ASSERT_TRUE(announced.payload) << c.name;
    EXPECT_EQ(announced.channel, kTaskDueChannel) << c.name;
    auto hint = decode_task_due_payload(*announced.payload);
    ASSERT_TRUE(hint.ok()) << c.name << ": " << hint.error();
    EXPECT_EQ(hint->due_at, c.due) << c.name;
    EXPECT_EQ(hint->instance_id, "i1");
    EXPECT_EQ(hint->task_id, c.task) << c.name;
    EXPECT_EQ(hint->definition_hash, kDef);
    EXPECT_EQ(hint->tags, std::vector<std::string>{"gpu"});
  }

  // The layout: version 1, the moment, then the fields of a ready payload.
  auto delayed = at_task("a", "t1");
  delayed.update_position(P::AtDelay{tid("d"), kT0, wake, tid("next")}, kT0);
  // Version 1, seconds 1800000000 in eight bytes, nanoseconds in four, then the ready fields
  // without their own version byte, naming the next task.
  const std::string expected = std::string(1, '\x01') + u64_le(1'800'000'000) + std::string("\x15\xcd\x5b\x07", 4) +
                               u64_le(1) + "a" + raw(tid("next")) + raw(kDef) + u64_le(0);
  EXPECT_EQ(build_announcement(delayed).payload, base64_encode_unpadded(expected));

  // A retry whose time has come is a ready task like any other; a wait
  // without a timeout waits for no time.
  auto retried = at_task("i1", "t1");
  // With a one-second delay from kT0 the due time has already passed. The announcement therefore
  // goes to the ready channel, with the same payload as the ready builder.
  retried.record_retry(tid("t1"), RetryPolicy{3, Duration::from_secs(1), 1.0f, std::nullopt}, "boom", "w1", kT0);
  EXPECT_EQ(build_announcement(retried).channel, kTaskReadyChannel);
  EXPECT_EQ(build_announcement(retried).payload, build_task_ready_payload(retried));
  auto waiting = at_task("i1", "t1");
  waiting.update_position(P::AtSignal{tid("s"), "approved", std::nullopt, tid("next")}, kT0);
  // Neither channel gets a payload, because there is no moment to announce.
  EXPECT_FALSE(build_announcement(waiting).payload);
}

TEST(TaskDuePayload, ReceivedPayloadsThatCannotBeDecodedAreRefused) {
  // The second case is 1 + 8 + 1 = 10 bytes, so the nanoseconds, four bytes wanted at offset 9,
  // run past the end.
  const std::pair<std::string, std::string> cases[] = {
      {base64_encode_unpadded(std::string(1, '\x02') + u64_le(0)), "unsupported wire version: 2"},
      {base64_encode_unpadded(std::string(1, '\x01') + u64_le(5) + "\x01"),
       "decode due: truncated at offset 9 (4 bytes wanted, payload is 10 bytes)"},
      {"", "empty payload"},
  };
  for (const auto& [text, error] : cases) {
    auto hint = decode_task_due_payload(text);
    ASSERT_FALSE(hint.ok()) << text;
    EXPECT_EQ(hint.error(), error);
  }
  // A ready payload is no due payload, and the other way round.
  EXPECT_FALSE(decode_task_due_payload(*build_task_ready_payload(at_task("a", "t1"))).ok());
}

TEST(TaskReadyPayload, ReceivedPayloadsThatCannotBeDecodedAreRefusedWithTheReason) {
  // 1 + 8 + 1 + 32 = 42 bytes: the version, the id length, "a" and the task id.
  const std::string head = std::string(1, '\x02') + u64_le(1) + "a" + raw(tid("t1"));
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Base64 failures get a "base64: " prefix. Field failures name the field, the offset it started
  // at, the bytes it wanted and the whole decoded size. For example, the second tag's length would
  // start at 42 + 32 + 8 + 8 + 1 = 91, exactly where the payload ends.
  const Case cases[] = {
      {"padding", "Ag==", "base64: invalid symbol '=' at offset 2"},
      {"foreign symbol", "A*", "base64: invalid symbol '*' at offset 1"},
      {"empty", "", "empty payload"},
      {"old wire version", base64_encode_unpadded(std::string(1, '\x01') + u64_le(0)), "unsupported wire version: 1"},
      {"cut inside the definition hash", base64_encode_unpadded(head + std::string(10, 'x')),
       "decode definition_hash: truncated at offset 42 (32 bytes wanted, payload is 52 bytes)"},
      {"more tags than carried", base64_encode_unpadded(head + raw(kDef) + u64_le(2) + u64_le(1) + "x"),
       "decode tags: truncated at offset 91 (8 bytes wanted, payload is 91 bytes)"},
      {"a length beyond any payload", base64_encode_unpadded(std::string(1, '\x02') + u64_le(UINT64_MAX)),
       "decode instance_id: truncated at offset 9 (18446744073709551615 bytes wanted, payload is 9 bytes)"},
      {"instance id not UTF-8", base64_encode_unpadded(std::string(1, '\x02') + u64_le(1) + "\xff"),
       "decode instance_id: invalid UTF-8 in the text at offset 1 (1 bytes wanted, payload is 10 bytes)"},
  };
  // A length of UINT64_MAX is reported as wanted, unchanged, and refused like any other overrun.
  for (const Case& c : cases) {
    auto hint = decode_task_ready_payload(c.text);
    ASSERT_FALSE(hint.ok()) << c.name;
    EXPECT_EQ(hint.error(), c.error) << c.name;
  }
  // Bytes after the last tag are left alone.
  auto extra = decode_task_ready_payload(base64_encode_unpadded(head + raw(kDef) + u64_le(0) + "future field"));
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ(extra->instance_id, "a");
}

}  // namespace
}  // namespace tamzel::postgres::wakeup
