#include "postgres/statement_size.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/test_setting.hpp"
#include "core/text/json_writer.hpp"

namespace tamzel::postgres {

namespace {

// PostgreSQL's limit on one allocation (MaxAllocSize, 1 GB - 1): no value,
// message or row it builds may be longer.
constexpr std::size_t kMaxAlloc = 0x3fffffff;
// The longest protocol message PostgreSQL reads: its allocation limit
// less one.
constexpr std::size_t kMessageLimit = kMaxAlloc - 1;
// Room for a statement's parameters other than its blobs and byte values,
// and for the message's own framing (lengths, format codes, names).
constexpr std::size_t kSmallParameters = 64 * 1024;

// What a read gives back. Every read of an instance's state answers one
// row: the version, the blob's hash, the trace parent, the blob, and two
// arrays array_agg builds from the task rows, of their ids and of their
// outputs (a poll's row carries them beside small columns of its own).
// PostgreSQL builds the row in one buffer below its allocation limit, so of
// at most kMaxAlloc - 1 bytes: the column count, then each column's
// four-byte length and its bytes, an array as a 20-byte header and each
// element's four-byte length and its bytes. It builds each array in one
// allocation of at most kMaxAlloc: a 24-byte header, then each element with
// a four-byte header, padded to four bytes (bytea aligns as an int). So an
// output of n bytes counts 36 bytes for its id and n + 4, padded to four,
// for itself, which bounds both the row and the outputs' array (whose
// padding, at most 3 bytes an element, the id's 36 cover). The small
// columns and the headers fit in the same allowance as a statement's small
// parameters.
constexpr std::size_t kRowLimit = kMaxAlloc - 1;
constexpr std::size_t kSmallColumns = 64 * 1024;
constexpr std::size_t kTaskIdElement = 4 + 32;
constexpr std::size_t kElementHeader = 4;
constexpr std::size_t kElementAlignment = 4;

std::size_t limit_from_environment(const char* variable, std::size_t real) {
  const std::optional<unsigned long long> limit = positive_test_setting(variable);
  if (!limit || *limit > real) return real;
  return static_cast<std::size_t>(*limit);
}

std::size_t json_array_length(const SharedBytes& value) {
  return value ? text::json_byte_array_length(value->data(), value->size()) : 2;
}

// Counts never wrap: a sum past the largest size stays there.
void grow(std::size_t& total, std::size_t more) {
  total = more > std::numeric_limits<std::size_t>::max() - total ? std::numeric_limits<std::size_t>::max()
                                                                  : total + more;
}

std::size_t room(std::size_t used, std::size_t limit) { return used < limit ? limit - used : 0; }

// What a read of `snapshot`'s instance gives back of its outputs: those of
// its results map and those its store holds outside it.
std::size_t read_cost_of_outputs(const WorkflowSnapshot& snapshot) {
  std::size_t cost = 0;
  if (const CompletedTasks* results = snapshot.state.completed_tasks()) {
    for (const auto& [id, result] : *results) grow(cost, read_cost_of_output(size_of(result.output)));
  }
  for (const auto& [id, size] : snapshot.outputs_outside_results) grow(cost, read_cost_of_output(size));
  return cost;
}

// The largest position a fork writes a branch's output into (an AtFork,
// which holds a wake time, here the one of the longest text, beside what an
// AtJoin holds): `result` under its
// own record and every output of `siblings` that `instance` holds. Each is
// keyed by its record's id in hex, 64 characters, where the position has
// the branch's id (its first node's), seldom as long.
ExecutionPosition fork_position_holding(const WorkflowSnapshot& instance, TaskId recorded_as,
                                        const SharedBytes& result, const std::vector<TaskId>& siblings) {
  ExecutionPosition::AtFork at{recorded_as, {}, UtcInstant::max()};
  at.completed_branches.emplace(recorded_as.to_hex(), TaskResult{recorded_as, result});
  for (const TaskId& sibling : siblings) {
    if (const TaskResult* done = instance.get_task_result(sibling)) {
      at.completed_branches.emplace(sibling.to_hex(), TaskResult{sibling, done->output});
    }
  }
  return at;
}

}  // namespace

std::size_t statement_limit() {
  static const std::size_t limit =
      limit_from_environment("TAMZEL_TEST_STATEMENT_LIMIT", kMessageLimit - kSmallParameters);
  return limit;
}

std::size_t read_limit() {
  static const std::size_t limit = limit_from_environment("TAMZEL_TEST_READ_LIMIT", kRowLimit - kSmallColumns);
  return limit;
}

std::size_t read_cost_of_output(std::size_t size) {
  const std::size_t element = kElementHeader + size;
  std::size_t cost = kTaskIdElement;
  grow(cost, element + (kElementAlignment - element % kElementAlignment) % kElementAlignment);
  return cost;
}

StatementLoad::StatementLoad(std::string_view instance_id) : instance_id_(instance_id) {}

StatementLoad& StatementLoad::carry(std::string_view what, std::size_t size) {
  grow(carried_, size);
  if (!what.empty()) values_.push_back(Value{std::string(what), size});
  return *this;
}

StatementLoad& StatementLoad::carry_result(std::string_view what, const SharedBytes& value, std::size_t copies) {
  grow(carried_, size_of(value));
  return read_back_copies(value, copies + 1).carry_written_out(what, value);
}

StatementLoad& StatementLoad::read_back_copies(const SharedBytes& value, std::size_t copies) {
  for (std::size_t i = 0; i < copies; ++i) grow(result_read_, read_cost_of_output(size_of(value)));
  read_ = std::max(read_, result_read_);
  return *this;
}

StatementLoad& StatementLoad::carry_written_out(std::string_view what, const SharedBytes& value) {
  const std::size_t written_out = json_array_length(value);
  grow(carried_, written_out);
  grow(result_read_, written_out);
  read_ = std::max(read_, result_read_);
  return about(what, size_of(value));
}

StatementLoad& StatementLoad::about(std::string_view what, std::size_t size) {
  result_ = Value{std::string(what), size};
  return *this;
}

void StatementLoad::note_values(const WorkflowSnapshot& snapshot) {
  if (snapshot.initial_input) values_.push_back(Value{"the input", size_of(*snapshot.initial_input)});
  if (const auto* done = snapshot.state.get_if<WorkflowSnapshotState::Completed>()) {
    values_.push_back(Value{"the output", size_of(done->final_output)});
  }
}

BlobWithin StatementLoad::count_blob(WorkflowSnapshot& snapshot, bool encode) {
  note_values(snapshot);
  // The outputs are counted before encoding empties them.
  std::size_t read = result_read_;
  grow(read, read_cost_of_outputs(snapshot));
  const std::size_t at_most =
      encode ? std::min({room(carried_, statement_limit()), kBlobLimit, room(read, read_limit())}) : 0;
  BlobWithin blob = encode_snapshot_blob_within(snapshot, at_most);
  grow(carried_, blob.size);
  blob_ = std::max(blob_, blob.size);
  grow(read, blob.size);
  read_ = std::max(read_, read);
  return blob;
}

persistence::StoreResult<EncodedBlob> StatementLoad::carry_blob(WorkflowSnapshot& snapshot) {
  // A failed instance runs nothing again, and every version before keeps
  // its input: where the input would keep the failed version from being
  // stored (an instance stored under a looser limit), the version goes
  // without it, so that a failure can always be stored. Left unstored, the
  // instance would be taken up and fail again at every look.
  const bool may_drop_input =
      snapshot.initial_input.has_value() && snapshot.state.is<WorkflowSnapshotState::Failed>();
  std::optional<StatementLoad> before;
  if (may_drop_input) before = *this;
  BlobWithin blob = count_blob(snapshot, true);
  if (blob.encoded) return std::move(*blob.encoded);
  if (may_drop_input) {
    *this = std::move(*before);
    snapshot.initial_input.reset();
    return carry_blob(snapshot);
  }
  // A blob left unencoded was longer than what some limit left for it.
  return Err(*over_a_limit());
}

persistence::StoreResult<EncodedBlob> StatementLoad::carry_blob_keeping_outputs(const WorkflowSnapshot& snapshot) {
  // A copy shares the caller's results map; emptying its outputs builds new
  // nodes and leaves the caller's untouched.
  WorkflowSnapshot stripped = snapshot;
  return carry_blob(stripped);
}

StatementLoad& StatementLoad::measure_blob(WorkflowSnapshot snapshot) {
  count_blob(snapshot, false);
  return *this;
}

persistence::StoreStatus StatementLoad::check() const {
  if (std::optional<BackendError> refused = over_a_limit()) return Err(std::move(*refused));
  return persistence::StoreStatus();
}

std::optional<BackendError> StatementLoad::over_a_limit() const {
  auto over = [](std::string_view takes, std::size_t count, std::size_t limit, std::string_view of_one) {
    return std::string(takes) + std::to_string(count) + " bytes, over PostgreSQL's limit of " + std::to_string(limit) +
           " bytes for one " + std::string(of_one);
  };
  if (carried_ > statement_limit()) {
    return refusal(over("saving it takes a statement of ", carried_, statement_limit(), "statement"));
  }
  if (blob_ > kBlobLimit) return refusal(over("saving it takes a snapshot of ", blob_, kBlobLimit, "compressed value"));
  if (read_ > read_limit()) return refusal(over("the instance would hold ", read_, read_limit(), "read"));
  return std::nullopt;
}

BackendError StatementLoad::refusal(const std::string& why) const {
  std::optional<Value> largest;
  if (!values_.empty()) {
    largest = *std::max_element(values_.begin(), values_.end(),
                                [](const Value& a, const Value& b) { return a.size < b.size; });
  }
  // About the result counted, else the largest value named; a result is
  // shown beside a larger value the statement also carries.
  const std::optional<Value>& about = result_ ? result_ : largest;
  auto shown = [](const Value& value) { return value.what + " (" + std::to_string(value.size) + " bytes)"; };
  std::string text = "instance '" + instance_id_ + "'";
  if (about) text = about->what + " of " + text + " (" + std::to_string(about->size) + " bytes)";
  text += " is too large to store";
  if (result_ && largest && largest->size > result_->size) text += " beside " + shown(*largest);
  return BackendError::too_large_to_store(text + ": " + why);
}

std::string payload_name(std::string_view signal_name) {
  return "the payload of signal '" + std::string(signal_name) + "'";
}

persistence::StoreStatus check_result(std::string_view instance_id, std::string_view what, const SharedBytes& result) {
  return StatementLoad(instance_id).carry_result(what, result).check();
}

persistence::StoreStatus check_result(const WorkflowSnapshot& instance, std::optional<TaskId> recorded_as,
                                      std::string_view what, const SharedBytes& result, const ValueCopies& copies) {
  // Recorded empty, as the blob writes it: the result itself is counted by
  // carry_result, its entry once more as an empty output.
  WorkflowSnapshot recorded = instance;
  if (recorded_as) recorded.mark_task_completed(*recorded_as, empty_bytes());
  StatementLoad load(instance.instance_id);
  auto* going = recorded.state.get_if<WorkflowSnapshotState::InProgress>();
  if (going && copies.fork_siblings) {
    // Written out in the fork's position, which the blob measures, and
    // never beside it in a finished run's output: a run that ends with the
    // fork's last branch holds no position, and writes out no more.
    going->position = fork_position_holding(instance, recorded_as.value_or(TaskId{}), result, *copies.fork_siblings);
    load.carry("", size_of(result)).read_back_copies(result, copies.records + 1).about(what, size_of(result));
  } else {
    load.carry_result(what, result, copies.records);
  }
  return load.measure_blob(std::move(recorded)).check();
}

persistence::StoreStatus check_taken(const WorkflowSnapshot& taken, std::string_view what, const SharedBytes& payload,
                                     std::size_t copies) {
  StatementLoad load(taken.instance_id);
  load.carry("", size_of(payload)).read_back_copies(payload, copies);
  if (taken.state.is<WorkflowSnapshotState::InProgress>()) {
    load.carry_written_out(what, payload);
  } else {
    load.about(what, size_of(payload));
  }
  return load.measure_blob(taken).check();
}

}  // namespace tamzel::postgres
