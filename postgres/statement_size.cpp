#include "postgres/statement_size.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/text/json_writer.hpp"

namespace tamzel::postgres {

namespace {

// The longest protocol message PostgreSQL reads: its allocation limit
// (1 GB - 1) less one.
constexpr std::size_t kMessageLimit = 0x3fffffff - 1;
// Room for a statement's parameters other than its blobs and byte values,
// and for the message's own framing (lengths, format codes, names).
constexpr std::size_t kSmallParameters = 64 * 1024;

std::size_t limit_from_environment() {
  const char* text = std::getenv("TAMZEL_TEST_STATEMENT_LIMIT");
  if (text == nullptr || *text == '\0') return kMessageLimit - kSmallParameters;
  char* end = nullptr;
  const unsigned long long limit = std::strtoull(text, &end, 10);
  if (*end != '\0' || limit == 0 || limit > kMessageLimit - kSmallParameters) return kMessageLimit - kSmallParameters;
  return static_cast<std::size_t>(limit);
}

std::size_t json_array_length(const SharedBytes& value) {
  return value ? text::json_byte_array_length(value->data(), value->size()) : 2;
}

std::size_t size_of(const SharedBytes& value) { return value ? value->size() : 0; }

}  // namespace

std::size_t statement_limit() {
  static const std::size_t limit = limit_from_environment();
  return limit;
}

StatementLoad::StatementLoad(std::string_view instance_id) : instance_id_(instance_id) {}

void StatementLoad::add(std::size_t carried) {
  carried_ = carried > std::numeric_limits<std::size_t>::max() - carried_ ? std::numeric_limits<std::size_t>::max()
                                                                           : carried_ + carried;
}

StatementLoad& StatementLoad::carry(std::string_view what, std::size_t size) {
  add(size);
  if (!what.empty()) values_.push_back(Value{std::string(what), size});
  return *this;
}

StatementLoad& StatementLoad::carry_result(std::string_view what, const SharedBytes& value) {
  add(size_of(value));
  add(json_array_length(value));
  result_ = Value{std::string(what), size_of(value)};
  return *this;
}

void StatementLoad::note_values(const WorkflowSnapshot& snapshot) {
  if (snapshot.initial_input) values_.push_back(Value{"the input", size_of(*snapshot.initial_input)});
  if (const auto* done = snapshot.state.get_if<WorkflowSnapshotState::Completed>()) {
    values_.push_back(Value{"the output", size_of(done->final_output)});
  }
}

persistence::StoreResult<EncodedBlob> StatementLoad::carry_blob(WorkflowSnapshot& snapshot) {
  note_values(snapshot);
  const std::size_t left = carried_ < statement_limit() ? statement_limit() - carried_ : 0;
  BlobWithin blob = encode_snapshot_blob_within(snapshot, left);
  add(blob.size);
  if (!blob.encoded) return Err(refusal());
  return std::move(*blob.encoded);
}

persistence::StoreResult<EncodedBlob> StatementLoad::carry_blob_keeping_outputs(const WorkflowSnapshot& snapshot) {
  // A copy shares the caller's results map; emptying its outputs builds new
  // nodes and leaves the caller's untouched.
  WorkflowSnapshot stripped = snapshot;
  return carry_blob(stripped);
}

StatementLoad& StatementLoad::measure_blob(WorkflowSnapshot snapshot) {
  note_values(snapshot);
  add(encode_snapshot_blob_within(snapshot, 0).size);
  return *this;
}

persistence::StoreStatus StatementLoad::check() const {
  if (carried_ > statement_limit()) return Err(refusal());
  return persistence::StoreStatus();
}

BackendError StatementLoad::refusal() const {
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
  return BackendError::serialization(text + ": saving it takes a statement of " + std::to_string(carried_) +
                                     " bytes, over PostgreSQL's limit of " + std::to_string(statement_limit()) +
                                     " bytes for one statement");
}

persistence::StoreStatus check_result(std::string_view instance_id, std::string_view what, const SharedBytes& result) {
  return StatementLoad(instance_id).carry_result(what, result).check();
}

persistence::StoreStatus check_result(const WorkflowSnapshot& instance, std::optional<TaskId> recorded_as,
                                      std::string_view what, const SharedBytes& result) {
  WorkflowSnapshot recorded = instance;
  if (recorded_as) recorded.mark_task_completed(*recorded_as, empty_bytes());
  return StatementLoad(instance.instance_id).carry_result(what, result).measure_blob(std::move(recorded)).check();
}

}  // namespace tamzel::postgres
