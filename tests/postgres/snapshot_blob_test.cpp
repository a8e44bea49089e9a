// The stored blob of a snapshot version: framing, header refusals as
// storage errors, and the emptied outputs.
#include <gtest/gtest.h>

#include "core/model/snapshot_json.hpp"
#include "postgres/snapshot_blob.hpp"
#include "tests/snapshot/fixtures.hpp"

namespace tamzel::postgres {
namespace {

using namespace tamzel::testing;
using S = WorkflowSnapshotState;
using P = ExecutionPosition;

// Turns text into bytes so a case can spell a raw blob, header bytes included, as one string
// literal.
Bytes blob_of(std::string_view text) { return to_bytes(text); }

TEST(SnapshotBlob, DecodingTheEncodedBlobGivesTheSnapshotBackWithoutItsTraceParent) {
  auto s = WorkflowSnapshot::with_initial_input("order-1", kDef, b("{}"), kT0);
  s.mark_task_completed(tid('a'), b("[1]"), at(1));
  s.update_position(P::AtTask{tid('b')}, at(2));
  s.trace_parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  s.task_tags = {"gpu"};
  // Encoding does not change `s`: it still holds its outputs, trace parent and pending flag for
  // the checks below.
  const Bytes blob = encode_snapshot(s);
  ASSERT_GE(blob.size(), 6u);
  // The first six bytes are the fixed header; the rest must be exactly the JSON text
  // serialize_snapshot gives, with nothing in between.
  EXPECT_EQ(as_text(blob).substr(0, 6), std::string_view("TMZL\x01\x01", 6));
  EXPECT_EQ(as_text(blob).substr(6), serialize_snapshot(s));

  auto back = decode_snapshot(blob);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->trace_parent, std::nullopt);
  EXPECT_FALSE(back->last_output_pending);
  // Decoding brings back no trace parent and a cleared pending flag, so those two are reset on the
  // original before comparing everything else.
  s.trace_parent.reset();
  s.last_output_pending = false;
  EXPECT_EQ(*back, s);
}

TEST(SnapshotBlob, ForeignOrBrokenBlobsAreSerializationErrors) {
  // Each case pairs a blob with the expected text after the "Serialization error: " prefix, going
  // through short or foreign magic, a header cut at four and five bytes, a version and a codec the
  // refusals name, and then bodies a JSON parse refuses.
  const std::pair<Bytes, std::string> cases[] = {
      {blob_of("TMZ"), "not a Tamzel 1.0+ snapshot (missing magic header)"},
      {blob_of("{\"instance_id\":1}"), "not a Tamzel 1.0+ snapshot (missing magic header)"},
      {blob_of("TMZL"), "snapshot blob is truncated (shorter than the 6-byte header)"},
      {blob_of("TMZL\x01"), "snapshot blob is truncated (shorter than the 6-byte header)"},
      {blob_of("TMZL\x02\x01"),
       "unsupported snapshot format version 2 (this build understands version 1); upgrade Tamzel to read it"},
      {blob_of("TMZL\x01\x07"), "unknown snapshot codec id: 7"},
      {blob_of("TMZL\x01\x02{}"),
       "snapshot codec mismatch: blob was written with `binary` but this backend is configured with `json`. "
       "Configure the matching codec, or drain and re-run these workflows under the new codec."},
      {blob_of("TMZL\x01\x01{\"instance_id\":\"i\",\"definition_hash\":\"" + kDefHex +
               "\",\"created_at\":1,\"updated_at\":1}"),
       "missing field `state` at line 1 column 134"},
      {blob_of("TMZL\x01\x01"), "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [blob, text] : cases) {
    // Every refusal has to come back as a Serialization error rather than some other kind; the
    // blob is streamed into each failure so the failing case can be told apart.
    auto decoded = decode_snapshot(blob);
    ASSERT_FALSE(decoded.ok()) << as_text(blob);
    EXPECT_EQ(decoded.error().kind, BackendError::Kind::Serialization);
    EXPECT_EQ(decoded.error().display(), "Serialization error: " + text) << as_text(blob);
  }
}

TEST(SnapshotBlob, TheStoredBlobCarriesTaskIdsButNotTheirOutputs) {
  auto s = WorkflowSnapshot::with_initial_input("order-2", kDef, b("in"), kT0);
  s.mark_task_completed(tid('a'), b("out-a"), at(1));
  s.mark_task_completed(tid('b'), b("out-b"), at(2));
  s.update_position(P::AtFork{tid('c'), {{"left", TaskResult{tid('d'), b("branch")}}}, at(9)}, at(3));

  // encode_snapshot_blob takes the snapshot by reference and empties its task outputs in place, so
  // the checks below read `s` itself.
  const EncodedBlob stored = encode_snapshot_blob(s);
  // Emptied in the caller's snapshot: same ids, same count, no bytes.
  const CompletedTasks& results = *s.state.completed_tasks();
  ASSERT_EQ(results.size(), 2u);
  for (const TaskId& id : {tid('a'), tid('b')}) {
    ASSERT_TRUE(results.count(id));
    EXPECT_TRUE(results.at(id).output->empty());
  }
  // Branch results of the fork and the initial input are not task rows: kept.
  EXPECT_EQ(*s.state.position()->get_if<P::AtFork>()->completed_branches.at("left").output, to_bytes("branch"));
  EXPECT_EQ(**s.initial_input, to_bytes("in"));
  // The stored blob is just encode_snapshot of the emptied snapshot, and its hash is SHA-256 over
  // those same bytes.
  EXPECT_EQ(stored.blob, encode_snapshot(s));
  EXPECT_EQ(stored.hash, crypto::sha256(as_text(stored.blob)));
  // An emptied output is written out as an empty JSON array.
  EXPECT_NE(as_text(stored.blob).find("\"output\":[]"), std::string_view::npos);

  // A completed instance keeps its final output: it has no task row.
  auto done = WorkflowSnapshot::with_initial_input("order-3", kDef, std::nullopt, kT0);
  done.mark_completed(b("final"), at(4));
  // The result is dropped, because only the side effect on `done` is under test here.
  encode_snapshot_blob(done);
  EXPECT_EQ(*done.state.get_if<S::Completed>()->final_output, to_bytes("final"));

  // Cancelled and paused states keep their results map, emptied too.
  for (bool cancel : {true, false}) {
    auto stopped = WorkflowSnapshot::with_initial_input("order-4", kDef, std::nullopt, kT0);
    stopped.mark_task_completed(tid('a'), b("kept?"), at(1));
    stopped.update_position(P::AtTask{tid('b')}, at(1));
    if (cancel) {
      stopped.mark_cancelled(std::nullopt, std::nullopt, tid('b'), at(2));
    } else {
      stopped.mark_paused(PauseRequest::make(std::nullopt, std::nullopt, at(2)), at(2));
    }
    encode_snapshot_blob(stopped);
    ASSERT_EQ(stopped.state.completed_tasks()->size(), 1u);
    EXPECT_TRUE(stopped.state.completed_tasks()->at(tid('a')).output->empty()) << (cancel ? "cancelled" : "paused");
  }
}

// Where only so much is left for it, the blob is the one encode_snapshot_blob
// writes, or, when longer, just its exact length: measured, not written.
TEST(SnapshotBlob, WithinALimitTheBlobIsWrittenWholeOrOnlyMeasured) {
  auto running = WorkflowSnapshot::with_initial_input("order-5", kDef, b("\"input\""), kT0);
  running.mark_task_completed(tid('a'), b("out-a"), at(1));
  running.update_position(P::AtFork{tid('c'), {{"left", TaskResult{tid('d'), b("[1,2]")}}}, at(9)}, at(2));
  running.task_tags = {"gpu", "q\"uote"};
  auto done = WorkflowSnapshot::with_initial_input("order-6", kDef, b("[]"), kT0);
  done.mark_completed(b("\"the end\""), at(3));
  auto failed = WorkflowSnapshot::with_initial_input("order-7", kDef, std::nullopt, kT0);
  failed.mark_failed("ValueError: line\nbreak", at(3));

  for (const WorkflowSnapshot& snapshot : {running, done, failed}) {
    // Each snapshot is encoded from a fresh copy, because encoding empties outputs and a second
    // pass would measure a blob already emptied.
    WorkflowSnapshot written = snapshot;
    const EncodedBlob whole = encode_snapshot_blob(written);
    const std::size_t length = whole.blob.size();
    // The limits run around the exact length. At length - 1 the blob is only measured; at length
    // and at length + 1 it is written. Zero and 6 are below any real blob.
    for (std::size_t at_most : {std::size_t{0}, std::size_t{6}, length / 2, length - 1, length, length + 1}) {
      WorkflowSnapshot copy = snapshot;
      const BlobWithin within = encode_snapshot_blob_within(copy, at_most);
      // The full length is reported whether or not the blob was written, so a caller can name the
      // size in a refusal.
      EXPECT_EQ(within.size, length) << snapshot.instance_id << " " << at_most;
      ASSERT_EQ(within.encoded.has_value(), at_most >= length) << snapshot.instance_id << " " << at_most;
      if (within.encoded) {
        EXPECT_EQ(within.encoded->blob, whole.blob);
        EXPECT_EQ(within.encoded->hash, whole.hash);
      }
      // Measuring alone still empties the copy's outputs, just as a full encode would.
      EXPECT_EQ(copy, written) << "outputs emptied as encode_snapshot_blob empties them";
    }
  }
}

}  // namespace
}  // namespace tamzel::postgres
