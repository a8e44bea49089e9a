#pragma once
// How much one statement may carry and one read of an instance may give
// back, and the count every statement that carries snapshot blobs, task
// outputs or signal payloads makes before it builds them.
//
// PostgreSQL reads a statement's parameters as one protocol message of at
// most 1 GB - 2 bytes and ends the session over a longer one; nor does it
// keep a single value past its 1 GB allocation limit. What a statement
// carries is almost all in its snapshot blobs, where every byte value of
// the snapshot (the input, a finished run's output, a fork's branch
// results) is written out as a JSON array of decimal numbers, two to four
// bytes per byte, and in the byte values it sends as they are (task
// outputs, signal payloads). Its other parameters (ids, names, times,
// hashes, a notification) are small, and a fixed allowance is kept for
// them. A statement over the limit is refused before any of it is built,
// so a value too large to store costs no more memory than the value
// itself, and nothing of it is written.
//
// Every read of an instance's state (a status, a load, a worker's claim or
// poll) answers the blob of its current version and all the outputs its
// task rows hold, in one row that PostgreSQL builds within the same 1 GB.
// So a save also counts what a read of the version it writes would give
// back, and is refused, like a value too large for a statement, when that
// is more than one read can: nothing is stored that a read cannot return.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/value_copies.hpp"
#include "persistence/backend.hpp"
#include "postgres/snapshot_blob.hpp"

namespace tamzel::postgres {

// The most a statement may carry in its blobs and byte values: PostgreSQL's
// message limit less the allowance for the other parameters. Tests set a
// small one through TAMZEL_TEST_STATEMENT_LIMIT (bytes), read once.
std::size_t statement_limit();
// The most one read of an instance may give back, counted as
// read_cost_of_output says: the row PostgreSQL may build less the allowance
// for its small columns. Tests set a small one through
// TAMZEL_TEST_READ_LIMIT (bytes), read once.
std::size_t read_limit();
// The longest blob the history table's column takes. The column is
// compressed with lz4 (pglz elsewhere), and PostgreSQL compresses a value of
// n bytes into a buffer of LZ4_compressBound(n) + 8 = n + n / 255 + 16 + 8
// bytes, which must stay within its allocation limit of 2^30 - 1 bytes
// whatever the value compresses to: 1069547496 + 4194303 + 24 = 2^30 - 1.
// (pglz takes n + 4 + 8 bytes, more than a statement carries anyway.)
inline constexpr std::size_t kBlobLimit = 1'069'547'496;

// What one stored output of `size` bytes adds to a read of its instance:
// the output and its task id, each an array element with its header.
std::size_t read_cost_of_output(std::size_t size);

// What one statement carries, counted part by part, and what a read of the
// version it writes gives back. A refusal is a Serialization error naming
// the instance, the value it is about and that value's size, the count
// over a limit and the limit.
class StatementLoad {
 public:
  explicit StatementLoad(std::string_view instance_id);

  // A byte value sent as it is. `what` names it in a refusal ("the output
  // of the task completed last"); an empty name leaves it unnamed.
  StatementLoad& carry(std::string_view what, std::size_t size);
  // A step's result (a task's output, a signal's payload) as carried by the
  // statement that carries the most of it: both as it is, in its task row,
  // and written out in the blob beside it, as when it ends the run; and so
  // read back too, with `copies` more task rows holding it (read_back_copies).
  // A refusal is about this value.
  StatementLoad& carry_result(std::string_view what, const SharedBytes& value, std::size_t copies = 0);
  // `copies` more task rows holding `value` in a read: the records the moves
  // after a step keep of its result (ValueCopies::records).
  StatementLoad& read_back_copies(const SharedBytes& value, std::size_t copies);
  // A result the snapshot measured next already holds as a record: counted
  // only as written out in the blob, should it end the run. A refusal is
  // about this value.
  StatementLoad& carry_written_out(std::string_view what, const SharedBytes& value);
  // Names the value a refusal is about, counting nothing.
  StatementLoad& about(std::string_view what, std::size_t size);
  // The blob of `snapshot`, emptying the outputs of its results map in place
  // as encode_snapshot_blob does: encoded when it fits in what the statement
  // has left and, read back with every output the instance holds (in its
  // results map or outside it), in what one read gives back; else the
  // refusal (the blob only measured, never written out). A failed
  // snapshot whose input keeps it from fitting is carried without the input
  // (which the versions before keep), taken out of `snapshot`.
  persistence::StoreResult<EncodedBlob> carry_blob(WorkflowSnapshot& snapshot);
  // The same, leaving the caller's snapshot as it is.
  persistence::StoreResult<EncodedBlob> carry_blob_keeping_outputs(const WorkflowSnapshot& snapshot);
  // The blob `snapshot` would have, measured only. Taken by value: the
  // outputs are emptied as encoding does, in a copy a caller that has one
  // to spare moves in.
  StatementLoad& measure_blob(WorkflowSnapshot snapshot);

  // The refusal, once what is counted is over a limit.
  persistence::StoreStatus check() const;

 private:
  struct Value {
    std::string what;
    std::size_t size = 0;
  };

  // The byte values a blob writes out, named for a refusal.
  void note_values(const WorkflowSnapshot& snapshot);
  // Counts the blob of `snapshot` and a read of it; encoded (when asked)
  // where it fits in what every limit leaves.
  BlobWithin count_blob(WorkflowSnapshot& snapshot, bool encode);
  std::optional<BackendError> over_a_limit() const;
  BackendError refusal(const std::string& why) const;

  std::string instance_id_;
  std::size_t carried_ = 0;
  // The longest blob counted.
  std::size_t blob_ = 0;
  // What the result adds to a read, and the most a read of a version this
  // statement writes gives back.
  std::size_t result_read_ = 0;
  std::size_t read_ = 0;
  std::vector<Value> values_;
  // The result the count is about, when there is one.
  std::optional<Value> result_;
};

// How a refusal names a signal's payload.
std::string payload_name(std::string_view signal_name);

// Whether a step's result (a task's output, a signal's payload) could be
// kept, carried as carry_result says: alone, where nothing is known of the
// instance, or beside the blob and the outputs of `instance` once it
// records the result (as the task `recorded_as`, when that is known), with
// the copies the moves after it keep. Where a fork position will write it
// out (ValueCopies::fork_siblings), the blob is measured as that position
// holds it: beside the outputs of the fork's other branches finished so
// far, in place of the position the instance stands at now.
persistence::StoreStatus check_result(std::string_view instance_id, std::string_view what, const SharedBytes& result);
persistence::StoreStatus check_result(const WorkflowSnapshot& instance, std::optional<TaskId> recorded_as,
                                      std::string_view what, const SharedBytes& result,
                                      const ValueCopies& copies = {});
// Whether an instance could take in a payload its wait has just taken, as
// `taken` holds it: recorded as the wait's result and sent as it is, kept
// `copies` more times by the nodes after the wait (a delay, the node whose
// chain the wait ends; WorkflowSnapshot::payload_copies) and, while the
// instance goes on, once more as written out, should it end the run (a
// completed `taken` writes it out already).
persistence::StoreStatus check_taken(const WorkflowSnapshot& taken, std::string_view what, const SharedBytes& payload,
                                     std::size_t copies);

}  // namespace tamzel::postgres
