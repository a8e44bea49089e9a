/*
 * Tests the JSON text form of WorkflowSnapshot. serialize_snapshot writes one canonical text, and
 * deserialize_snapshot reads that text and several alternative forms back. Canonical text puts
 * members in a fixed order, leaves out absent optional members, writes byte strings as number
 * arrays and map entries in key order. Reading accepts members in any order, skips unknown ones,
 * takes records as arrays and byte strings as JSON strings. It refuses malformed text with a
 * message naming line and column. The trace parent and the pending-output flag are never written,
 * so expected snapshots pass through as_read_back before comparison.
 */
#include "core/model/snapshot_json.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/snapshot/fixtures.hpp"

namespace tamzel {
namespace {

using namespace tamzel::testing;
using P = ExecutionPosition;
using S = WorkflowSnapshotState;

// What reading gives back: everything but the fields the text leaves out.
WorkflowSnapshot as_read_back(WorkflowSnapshot s) {
  s.trace_parent.reset();
  s.last_output_pending = false;
  return s;
}

// With no initial input, only instance_id, definition_hash, state, created_at and updated_at are
// written. The NotStarted state still spells out its empty completed_tasks map and its null
// last_completed_task_id. Both times are plain seconds since the epoch, 1700000000 for kT0.
TEST(SnapshotJson, FreshSnapshotWritesOnlyTheFiveAlwaysPresentMembers) {
  const auto s = WorkflowSnapshot::with_initial_input("order-7", kDef, std::nullopt, kT0);
  const std::string expected =
      R"({"instance_id":"order-7",)"
      R"("definition_hash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("state":{"InProgress":{"position":"NotStarted","completed_tasks":{},"last_completed_task_id":null}},)"
      R"("created_at":1700000000,"updated_at":1700000000})";
  EXPECT_EQ(serialize_snapshot(s), expected);

  // This snapshot has neither unwritten field set, so the read-back value is compared directly.
  auto back = deserialize_snapshot(expected);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, s);
}

// Sets every optional member, and the instance id needs escapes, which pins the exact order and
// form of each member. Instants inside the state, the deadline and the retry record are RFC 3339
// strings with fractions in groups of three digits (.500, .000001500), and no fraction for a whole
// second. created_at and updated_at stay plain integers. Durations are secs and nanos pairs, the
// multiplier keeps its ".0", and byte strings, even empty ones, are number arrays.
TEST(SnapshotJson, EveryMemberIsWrittenInItsPlaceAndForm) {
  // The instance id holds a quote, a newline, a slash, non-ASCII bytes and a control byte. Only
  // the quote, newline and control byte are escaped in the expected text.
  auto s = WorkflowSnapshot::with_initial_input("inst \"q\"\n/\xc3\xa9\x01", kDef, b(""), kT0);
  s.state = S::InProgress{P::AtDelay{tid('d'), at(0, 500'000'000), at(0, 1500), std::nullopt},
                          {{tid('a'), TaskResult{tid('a'), b("abc")}}},
                          tid('a')};
  s.updated_at = 1'700'000'100;
  s.task_deadline = TaskDeadline{tid('a'), kT0, 1500};
  s.task_retries[tid('a')] =
      TaskRetryState{2, RetryPolicy{3, Duration(1, 500'000'000), 2.0f, Duration(60, 0)}, "boom", "w1",
                     at(0, 250'000'000)};
  s.loop_iterations[tid('c')] = 4;
  s.task_priority = 1;
  s.task_tags = {"gpu", "eu"};
  // Neither is part of the text.
  s.trace_parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  s.last_output_pending = true;

  const std::string expected = expand(
      R"json({"instance_id":"inst \"q\"\n/é\u0001","definition_hash":"<def>",)json"
      R"json("state":{"InProgress":{"position":{"AtDelay":{"delay_id":"<d>",)json"
      R"json("entered_at":"2023-11-14T22:13:20.500Z",)json"
      R"json("wake_at":"2023-11-14T22:13:20.000001500Z","next_task_id":null}},)json"
      R"json("completed_tasks":{"<a>":{"task_id":"<a>","output":[97,98,99]}},"last_completed_task_id":"<a>"}},)json"
      R"json("created_at":1700000000,"updated_at":1700000100,"initial_input":[],)json"
      R"json("task_deadline":{"task_id":"<a>","deadline":"2023-11-14T22:13:20Z","timeout_ms":1500},)json"
      R"json("task_retries":{"<a>":{"attempts":2,"policy":{"max_retries":3,)json"
      R"json("initial_delay":{"secs":1,"nanos":500000000},"backoff_multiplier":2.0,)json"
      R"json("max_delay":{"secs":60,"nanos":0}},"last_error":"boom","last_failed_worker":"w1",)json"
      R"json("next_retry_at":"2023-11-14T22:13:20.250Z"}},"loop_iterations":{"<c>":4},"task_priority":1,)json"
      R"json("task_tags":["gpu","eu"]})json");
  EXPECT_EQ(serialize_snapshot(s), expected);

  // Reading the canonical text gives back the snapshot minus the two fields the text leaves out.
  auto back = deserialize_snapshot(expected);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, as_read_back(s));
  EXPECT_FALSE(back->trace_parent.has_value());
  EXPECT_FALSE(back->last_output_pending);

  // The same text with its byte strings given as JSON strings reads equal.
  std::string as_strings = expected;
  const std::pair<std::string, std::string> replacements[] = {
      {R"("output":[97,98,99])", R"("output":"abc")"},
      {R"("initial_input":[])", R"("initial_input":"")"},
  };
  // ASSERT_NE fails here if the written form changes, instead of the test silently comparing an
  // unaltered text.
  for (const auto& [array, string] : replacements) {
    const auto at = as_strings.find(array);
    ASSERT_NE(at, std::string::npos);
    as_strings.replace(at, array.size(), string);
  }
  auto from_strings = deserialize_snapshot(as_strings);
  ASSERT_TRUE(from_strings.ok()) << from_strings.error().display();
  EXPECT_EQ(*from_strings, as_read_back(s));
}

// Snapshots covering every state and every position, with several entries
// in each map, to be written, read and written again.
std::vector<std::pair<std::string, WorkflowSnapshot>> every_shape() {
  std::vector<std::pair<std::string, WorkflowSnapshot>> out;
  // Each shape starts from a fresh snapshot with an initial input. Its name becomes part of the
  // instance id and labels failures.
  auto add = [&](std::string name, const std::function<void(WorkflowSnapshot&)>& shape) {
    auto s = WorkflowSnapshot::with_initial_input("instance-" + name, kDef, b("{\"n\":1}"), kT0);
    shape(s);
    out.emplace_back(std::move(name), std::move(s));
  };
  // Three completed tasks reused by several shapes: a text output, one with non-text bytes, and an
  // empty one.
  const CompletedTasks three = {{tid('a'), {tid('a'), b("1")}},
                                {tid('b'), {tid('b'), share(Bytes{0, 255, 10})}},
                                {tid('c'), {tid('c'), b("")}}};
  add("not-started", [](WorkflowSnapshot& s) { s.initial_input.reset(); });
  add("at-task", [&](WorkflowSnapshot& s) {
    s.state = S::InProgress{P::AtTask{tid('d')}, three, tid('b')};
    s.task_priority = 5;
    // Tags include a quote, non-ASCII bytes and an empty string, to exercise escaping both ways.
    s.task_tags = {"a\"b", "\xe2\x82\xac", ""};
  });
  add("at-fork", [](WorkflowSnapshot& s) {
    // Fork branch names include one with quotes and a tab, and an empty one, both used as map
    // keys.
    s.state = S::InProgress{
        P::AtFork{tid('e'),
                  {{"left", {tid('a'), b("L")}}, {"right \"quoted\"\t", {tid('b'), b("R")}}, {"", {tid('c'), b("")}}},
                  at(30, 123'456'789)},
        {},
        std::nullopt};
  });
  add("at-join", [&](WorkflowSnapshot& s) { s.state = S::InProgress{P::AtJoin{tid('f'), {}}, three, tid('a')}; });
  // An entry instant one second before the epoch, plus nanoseconds, checks that negative instants
  // write and read back.
  add("at-delay-before-1970", [](WorkflowSnapshot& s) {
    s.state = S::InProgress{P::AtDelay{tid('d'), UtcInstant::from_unix(-1, 5), at(3600), tid('e')}, {}, std::nullopt};
  });
  add("at-signal-with-timeout", [](WorkflowSnapshot& s) {
    s.state =
        S::InProgress{P::AtSignal{tid('a'), "approve \xf0\x9f\x91\x8d", at(60, 1000), tid('b')}, {}, std::nullopt};
  });
  add("at-signal-without-timeout", [](WorkflowSnapshot& s) {
    s.state = S::InProgress{P::AtSignal{tid('a'), "approve", std::nullopt, std::nullopt}, {}, std::nullopt};
  });
  add("in-loop", [&](WorkflowSnapshot& s) {
    // UINT32_MAX and zero check both ends of the iteration counter.
    s.state = S::InProgress{P::InLoop{tid('c'), UINT32_MAX, std::nullopt}, three, std::nullopt};
    s.loop_iterations = {{tid('c'), UINT32_MAX}, {tid('d'), 0}};
  });
  add("completed", [](WorkflowSnapshot& s) { s.state = S::Completed{share(Bytes{1, 2, 3, 0})}; });
  // The error text holds control bytes, DEL and a backslash.
  add("failed", [](WorkflowSnapshot& s) { s.state = S::Failed{"ValueError: bad \x01\x1f\x7f\\ input"}; });
  add("cancelled", [&](WorkflowSnapshot& s) {
    s.state = S::Cancelled{std::nullopt, "ops", at(5, 7), three, tid('a')};
    // An empty last error, a one-nanosecond delay and no max delay or worker, all of which must
    // survive the round trip.
    s.task_retries[tid('a')] = {1, RetryPolicy{0, Duration(0, 1), 1.1f, std::nullopt}, "", std::nullopt, kT0};
  });
  add("paused", [&](WorkflowSnapshot& s) {
    s.state = S::Paused{"maintenance", std::nullopt, at(9),
                        three, P::AtDelay{tid('d'), kT0, at(10), std::nullopt}, tid('c')};
  });
  add("paused-not-started", [](WorkflowSnapshot& s) {
    s.state = S::Paused{std::nullopt, std::nullopt, kT0, {}, P::NotStarted{}, std::nullopt};
  });
  add("saturated-times", [](WorkflowSnapshot& s) {
    // Deadlines and retry times saturate at the latest instant; they must
    // still be readable.
    s.task_deadline = TaskDeadline{tid('a'), UtcInstant::max(), UINT64_MAX};
    // Integers at their maxima, Duration::max and a large multiplier. created_at at UINT64_MAX
    // with updated_at at 0 shows the reader does not require the update to follow creation.
    s.task_retries[tid('a')] = {UINT32_MAX, RetryPolicy{UINT32_MAX, Duration::max(), 1e13f, Duration::max()},
                                "x", "w", UtcInstant::max()};
    // A tiny multiplier, a zero delay and UtcInstant::min test the low end.
    s.task_retries[tid('b')] = {1, RetryPolicy{1, Duration(0, 0), 1.5e-7f, std::nullopt}, "y", std::nullopt,
                                UtcInstant::min()};
    s.created_at = UINT64_MAX;
    s.updated_at = 0;
    s.task_priority = 0;
  });
  return out;
}

// Write, read, write again: the second text must equal the first byte for byte, so canonical
// output is unchanged by a round trip through the reader.
TEST(SnapshotJson, EveryStateAndPositionRoundTripsByteForByte) {
  for (const auto& [name, s] : every_shape()) {
    const std::string text = serialize_snapshot(s);
    auto back = deserialize_snapshot(text);
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().display() << "\n" << text;
    EXPECT_EQ(*back, as_read_back(s)) << name;
    EXPECT_EQ(serialize_snapshot(*back), text) << name;
  }
}

// Every proper prefix of every canonical text, from empty to all but the last character, must be
// refused. A reader that stopped early at any point would accept one of them.
TEST(SnapshotJson, NoCutShortTextIsAccepted) {
  for (const auto& [name, s] : every_shape()) {
    const std::string text = serialize_snapshot(s);
    for (std::size_t n = 0; n < text.size(); ++n) {
      EXPECT_FALSE(deserialize_snapshot(std::string_view(text).substr(0, n)).ok()) << name << " cut at " << n;
    }
  }
}

// The same six loop entries are inserted in opposite orders. Both texts must be equal and list the
// ids in ascending order.
TEST(SnapshotJson, MapEntriesAreWrittenInKeyOrderWhateverTheInsertionOrder) {
  auto forward = WorkflowSnapshot::with_initial_input("i", kDef, std::nullopt, kT0);
  auto backward = forward;
  for (char c : std::string("abcdef")) forward.loop_iterations[tid(c)] = 1;
  for (char c : std::string("fedcba")) backward.loop_iterations[tid(c)] = 1;
  EXPECT_EQ(serialize_snapshot(forward), serialize_snapshot(backward));
  EXPECT_NE(serialize_snapshot(forward).find(expand(R"("loop_iterations":{"<a>":1,"<b>":1,"<c>":1,)")),
            std::string::npos);
}

TEST(SnapshotJson, AlternativeFormsReadAsTheirCanonicalText) {
  // head and tail are the always-present members around state, in canonical order. Cases splice
  // state and optional members between and after them.
  const std::string head = R"({"instance_id":"i","definition_hash":"<def>",)";
  const std::string tail = R"("created_at":1,"updated_at":2)";
  const std::string not_started = R"("state":{"InProgress":{"position":"NotStarted","completed_tasks":{},)"
                                  R"("last_completed_task_id":null}},)";
  const std::string canonical_fresh = head + not_started + tail + "}";
  // The canonical form of one retry record, which several alternatives below must reduce to. A
  // missing max_delay and last_failed_worker are written as null, and the time is in UTC, so the
  // relaxed "2024-01-01 00:00:00+01:00" given below becomes "2023-12-31T23:00:00Z".
  const std::string retry_canonical =
      head + not_started + tail +
      R"(,"task_retries":{"<a>":{"attempts":1,"policy":{"max_retries":2,"initial_delay":{"secs":1,)"
      R"("nanos":500000000},"backoff_multiplier":2.0,"max_delay":null},"last_error":"e",)"
      R"("last_failed_worker":null,"next_retry_at":"2023-12-31T23:00:00Z"}}})";
  // Worked carry: nanos 1500000000 with secs 0 reads as secs 1 and nanos 500000000, matching the
  // canonical delay. A record given as an array lists its fields in the canonical member order, as
  // the retry array and AtSignal cases show.
  const std::pair<std::string, std::string> cases[] = {
      // Members in any order, unknown ones (a trace parent included) skipped.
      {R"( { "updated_at" : 2, "trace_parent": "00-x", "extra": {"deep": [1, {"x": null}]}, "created_at":1, )"
       R"("state":{"InProgress":{"last_completed_task_id":null,"completed_tasks":{},"position":"NotStarted",)"
       R"("other":1}}, "definition_hash":"<def>", "instance_id":"i" } )",
       canonical_fresh},
      // Null or missing optional members are absent; empty collections may be given.
      {head + not_started + tail + R"(,"initial_input":null,"task_deadline":null,"task_priority":null,)"
                                   R"("task_retries":{},"loop_iterations":{},"task_tags":[]})",
       canonical_fresh},
      {head + R"("state":{"InProgress":{"position":"NotStarted","completed_tasks":{}}},)" + tail + "}",
       canonical_fresh},
      {head + R"("state":{"InProgress":{"position":{"NotStarted":null},"completed_tasks":{}}},)" + tail + "}",
       canonical_fresh},
      // Byte strings as JSON strings, their escapes resolved.
      {head + R"("state":{"Completed":{"final_output":"abc"}},)" + tail + R"(,"initial_input":"a\u00e9\n"})",
       head + R"("state":{"Completed":{"final_output":[97,98,99]}},)" + tail + R"(,"initial_input":[97,195,169,10]})"},
      // Upper-case ids; TaskId keys differing only in case are one key, the later entry winning.
      {R"({"instance_id":"i","definition_hash":"0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef",)"
       R"("state":{"Failed":{"error":"x"}},)" + tail + R"(,"loop_iterations":{")" + hex('A') + R"(":1,"<a>":7}})",
       head + R"("state":{"Failed":{"error":"x"}},)" + tail + R"(,"loop_iterations":{"<a>":7}})"},
      // A priority outside 1..5 is not the reader's business.
      {head + not_started + tail + R"(,"task_priority":9})", head + not_started + tail + R"(,"task_priority":9})"},
      // Alias, integer multiplier, duration as an array, relaxed date-time.
      {head + not_started + tail +
           R"(,"task_retries":{"<a>":{"attempts":1,"policy":{"max_attempts":2,"initial_delay":[1,500000000],)"
           R"("backoff_multiplier":2},"last_error":"e","next_retry_at":"2024-01-01 00:00:00+01:00"}}})",
       retry_canonical},
      // Nanoseconds beyond a second carry into the seconds.
      {head + not_started + tail +
           R"(,"task_retries":{"<a>":{"attempts":1,"policy":{"max_retries":2,"initial_delay":{"nanos":1500000000,)"
           R"("secs":0},"backoff_multiplier":2.0},"last_error":"e","next_retry_at":"2023-12-31T23:00:00z"}}})",
       retry_canonical},
      // Records as arrays of their values; the snapshot's last five may be left off.
      {R"(["i","<def>",{"InProgress":["NotStarted",{},null]},1,2,null])", canonical_fresh},
      {R"(["i","<def>",{"Failed":["x"]},1,2,[],null,{},{},3,["t"]])",
       head + R"("state":{"Failed":{"error":"x"}},)" + tail +
           R"(,"initial_input":[],"task_priority":3,"task_tags":["t"]})"},
      {head + not_started + tail +
           R"(,"task_retries":{"<a>":[1,[2,[1,500000000],2.0,null],"e",null,"2023-12-31T23:00:00Z"]}})",
       retry_canonical},
      {head + R"("state":{"InProgress":{"position":{"AtSignal":["<b>","s",null,null]},"completed_tasks":)"
              R"({"<a>":["<a>",[1]]},"last_completed_task_id":"<a>"}},)" + tail + "}",
       head + R"("state":{"InProgress":{"position":{"AtSignal":{"signal_id":"<b>","signal_name":"s","wake_at":null,)"
              R"("next_task_id":null}},"completed_tasks":{"<a>":{"task_id":"<a>","output":[1]}},)"
              R"("last_completed_task_id":"<a>"}},)" + tail + "}"},
  };
  // Only the rewritten text is compared, so any alternative that reads to the same snapshot
  // passes.
  for (const auto& [alternative, canonical] : cases) {
    // Both sides go through expand, so <def> and <a>-style ids stand for their full hex text.
    const std::string text = expand(alternative);
    auto s = deserialize_snapshot(text);
    ASSERT_TRUE(s.ok()) << text << "\n" << s.error().display();
    EXPECT_EQ(serialize_snapshot(*s), expand(canonical)) << text;
  }
}

TEST(SnapshotJson, MalformedTextsAreRefusedWithPosition) {
  // A valid text spread over lines, so that columns stay countable.
  const std::string l1 = R"({"instance_id":"x",)";
  const std::string l2 = R"("definition_hash":"<def>",)";
  const std::string l3 = R"("state":{"Failed":{"error":"e"}},)";
  const std::string l4 = R"("created_at":1,)";
  const std::string l5 = R"("updated_at":2})";
  // Joins the pieces with newlines, so each case's line numbers follow the order of its list.
  auto text = [](std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out;
  };
  // Both baselines must read, so each failure below comes from the one change its case makes.
  ASSERT_TRUE(deserialize_snapshot(expand(text({l1, l2, l3, l4, l5}))).ok());

  // A retry record whose policy sits on lines 6 and 7.
  const std::string retry_head =
      R"("updated_at":2,"task_retries":{"<a>":{"attempts":1,"last_error":"e","next_retry_at":"2024-01-01T00:00:00Z",)";
  const std::string policy_ok = R"("policy":{"max_retries":1,"backoff_multiplier":2,)";
  const std::string delay_ok = R"("initial_delay":{"secs":1,"nanos":0}}}}})";
  ASSERT_TRUE(deserialize_snapshot(expand(text({l1, l2, l3, l4, retry_head, policy_ok, delay_ok}))).ok());

  // An InProgress state opened up to its position value, so that position variants can be appended
  // after it.
  const std::string in_progress = R"("state":{"InProgress":{"completed_tasks":{},"position":)";

  // max_attempts counts as the max_retries it aliases, so giving both is a duplicate. An escaped
  // definition hash or loop key is refused because ids must be borrowed strings. Duration nanos
  // that carry past the u64 seconds maximum overflow. The nesting case puts 127 arrays inside one
  // object, 128 levels in all, so the limit is hit at the 127th bracket, column 5 + 127 = 132.
  const std::pair<std::string, std::string> cases[] = {
      {text({l1, l2, l4, l5}), "missing field `state` at line 4 column 15"},
      {"{}", "missing field `instance_id` at line 1 column 2"},
      {text({l1, R"("instance_id":"y"})"}), "duplicate field `instance_id` at line 2 column 14"},
      {text({l1, l2, l3, l4, l5 + "x"}), "trailing characters at line 5 column 16"},
      {"null", "invalid type: null, expected struct WorkflowSnapshot at line 1 column 4"},
      {R"("snapshot")", "invalid type: string \"snapshot\", expected struct WorkflowSnapshot at line 1 column 10"},
      {R"(["x"])", "invalid length 1, expected struct WorkflowSnapshot with 11 elements at line 1 column 5"},
      {R"(["i","<def>",{"Failed":["x"]},1,2,null,null,{},{},null,[],0])", "trailing characters at line 1 column 117"},
      {text({l1, l2, R"("state":{"Done":{}},)", l4, l5}),
       "unknown variant `Done`, expected one of `InProgress`, `Completed`, `Failed`, `Cancelled`, `Paused` at line 3 "
       "column 16"},
      {text({l1, l2, R"("state":"InProgress",)", l4, l5}),
       "invalid type: unit variant, expected struct variant at line 3 column 20"},
      {text({l1, l2, R"("state":5,)", l4, l5}), "expected value at line 3 column 9"},
      {text({l1, l2, R"("state":{},)", l4, l5}), "expected value at line 3 column 10"},
      {text({l1, l2, R"("state":{"Failed":{"error":"e"},"x":1},)", l4, l5}), "expected value at line 3 column 32"},
      {text({l1, l2, R"("state":{"Failed":[]},)", l4, l5}),
       "invalid length 0, expected struct variant WorkflowSnapshotState::Failed with 1 element at line 3 column 20"},
      {text({l1, l2, R"("state":{"Failed":"e"},)", l4, l5}),
       "invalid type: string \"e\", expected struct variant WorkflowSnapshotState::Failed at line 3 column 21"},
      {text({l1, l2, in_progress + R"("AtTask"}},)", l4, l5}),
       "invalid type: unit variant, expected struct variant at line 3 column 63"},
      {text({l1, l2, in_progress + R"({"Nowhere":null}}},)", l4, l5}),
       "unknown variant `Nowhere`, expected one of `NotStarted`, `AtTask`, `AtFork`, `AtJoin`, `AtDelay`, "
       "`AtSignal`, `InLoop` at line 3 column 66"},
      {text({l1, l2, in_progress + R"({"NotStarted":5}}},)", l4, l5}),
       "invalid type: integer `5`, expected unit at line 3 column 70"},
      {text({l1, l2, in_progress + R"({"AtTask":{}}}},)", l4, l5}),
       "missing field `task_id` at line 3 column 67"},
      {text({l1, l2, R"("state":{"InProgress":{"position":"NotStarted","completed_tasks":{"ab":{}}}},)", l4, l5}),
       "expected 64 hex characters, got 2 at line 3 column 71"},
      {text({l1, l2, R"("state":{"Completed":{"final_output":[1,256]}},)", l4, l5}),
       "invalid value: integer `256`, expected u8 at line 3 column 43"},
      {text({l1, l2, R"("state":{"Completed":{"final_output":null}},)", l4, l5}),
       "invalid type: null, expected byte array at line 3 column 41"},
      {text({l1, l2, R"("state":{"Cancelled":{"cancelled_at":"yesterday","completed_tasks":{}}},)", l4, l5}),
       "input contains invalid characters at line 3 column 48"},
      {text({l1, l2, R"("state":{"Cancelled":{"cancelled_at":0,"completed_tasks":{}}},)", l4, l5}),
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string at line 3 column 38"},
      {text({l1, R"("definition_hash":"abc",)", l3, l4, l5}), "expected 64 hex characters, got 3 at line 2 column 23"},
      {text({l1, R"("definition_hash":"g)" + std::string(63, '0') + R"(",)", l3, l4, l5}),
       "invalid hex character: 'g' at line 2 column 84"},
      {text({l1, R"("definition_hash":"\u0041",)", l3, l4, l5}),
       "invalid type: string \"A\", expected a borrowed string at line 2 column 26"},
      {text({l1, R"("definition_hash":5,)", l3, l4, l5}),
       "invalid type: integer `5`, expected a borrowed string at line 2 column 19"},
      {text({l1, l2, l3, R"("created_at":1.5,)", l5}),
       "invalid type: floating point `1.5`, expected u64 at line 4 column 16"},
      {text({l1, l2, l3, l4, R"("updated_at":2,"task_priority":300})"}),
       "invalid value: integer `300`, expected u8 at line 5 column 34"},
      {text({l1, l2, l3, l4, R"("updated_at":2,"task_tags":null})"}),
       "invalid type: null, expected a sequence at line 5 column 31"},
      {text({l1, l2, l3, l4, R"("updated_at":2,"loop_iterations":{"\u0041":1}})"}),
       "invalid type: string \"A\", expected a borrowed string at line 5 column 43"},
      {text({l1, l2, l3, l4, R"("updated_at":2,"task_retries":null})"}),
       "invalid type: null, expected a map at line 5 column 34"},
      {text({l1, l2, l3, l4, retry_head, policy_ok, R"("initial_delay":{"secs":1,"nanos":0,"x":1}}}}})"}),
       "unknown field `x`, expected `secs` or `nanos` at line 7 column 40"},
      {text({l1, l2, l3, l4, retry_head, policy_ok, R"("initial_delay":[18446744073709551615,1000000000]}}}})"}),
       "overflow deserializing Duration at line 7 column 49"},
      {text({l1, l2, l3, l4, retry_head, policy_ok, R"("initial_delay":[1]}}}})"}),
       "invalid length 1, expected struct Duration at line 7 column 19"},
      {text({l1, l2, l3, l4, retry_head, R"("policy":{"max_retries":1,)", delay_ok}),
       "missing field `backoff_multiplier` at line 7 column 37"},
      {text({l1, l2, l3, l4, retry_head, R"("policy":{"max_retries":1,"backoff_multiplier":null,)", delay_ok}),
       "invalid type: null, expected f32 at line 6 column 51"},
      {text({l1, l2, l3, l4, retry_head, R"("policy":{"max_retries":1,"max_attempts":1,)", delay_ok}),
       "duplicate field `max_retries` at line 6 column 41"},
      {R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 132"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {text({l1, l2}), "EOF while parsing an object at line 2 column 85"},
  };
  // expand runs on each case first, so the reported columns are measured in the expanded text,
  // where "<def>" already spans 64 characters.
  for (const auto& [malformed, message] : cases) {
    const std::string json = expand(malformed);
    auto s = deserialize_snapshot(json);
    ASSERT_FALSE(s.ok()) << json;
    EXPECT_EQ(s.error().display(), message) << json;
  }
}

}  // namespace
}  // namespace tamzel
