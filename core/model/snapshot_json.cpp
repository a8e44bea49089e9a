/*
 * Converts a WorkflowSnapshot to and from JSON text. Writing walks the snapshot with a JsonWriter
 * and writes map entries in sorted key order. Enums use the externally tagged form: a bare name
 * for NotStarted, otherwise an object with one member named after the variant. Trailing optional
 * snapshot members are left out. Reading accepts each record either as an object or as an array in
 * field order; a RecordShape table per type drives read_record, and per-type lambdas store each
 * field through into. read_tag and expect_object_end bracket every enum value, and
 * deserialize_snapshot ends by calling finish on the reader.
 */
#include "core/model/snapshot_json.hpp"

#include <algorithm>
#include <vector>

#include "core/base/overloaded.hpp"
#include "core/base/try.hpp"
#include "core/text/float_format.hpp"
#include "core/text/json_writer.hpp"

namespace tamzel {

using text::JsonKind;
using text::JsonReader;
using text::JsonResult;
using text::JsonWriter;

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

using Position = ExecutionPosition;
using State = WorkflowSnapshotState;

// Map entries are written in ascending key order: the form does not need an
// order, but a fixed one makes equal snapshots give equal texts (and equal
// blob digests) whatever order their maps were filled in.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  // Keys are compared with their own operator<, so every map type passed here needs one.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

void write_bytes(JsonWriter& w, const SharedBytes& b) {
  // A null SharedBytes is written as an empty array, so on reading it comes back as empty_bytes()
  // and not as null.
  w.byte_array(b ? b->data() : nullptr, b ? b->size() : 0);
}

// The id's hex text is written with string_unescaped, and read_id reads it back through
// Hash32::from_hex.
void write_id(JsonWriter& w, const Hash32& id) { w.string_unescaped(id.to_hex()); }

// An absent id becomes JSON null, which read_optional_id turns back into an empty optional.
void write_id(JsonWriter& w, const std::optional<TaskId>& id) {
  if (id) {
    write_id(w, *id);
  } else {
    w.null();
  }
}

void write_text(JsonWriter& w, const std::optional<std::string>& t) {
  if (t) {
    w.string(*t);
  } else {
    w.null();
  }
}

// Instants are written as RFC 3339 text, the form read_instant parses.
void write_instant(JsonWriter& w, UtcInstant t) { w.string(t.rfc3339_z()); }

// secs and nanos are separate members, and read_duration refuses any other member name.
void write_duration(JsonWriter& w, Duration d) {
  w.begin_object().key("secs").number(d.secs).key("nanos").number(d.nanos).end_object();
}

void write_policy(JsonWriter& w, const RetryPolicy& p) {
  w.begin_object();
  w.key("max_retries").number(p.max_retries);
  w.key("initial_delay");
  write_duration(w, p.initial_delay);
  // Written as raw text from format_json_f32, not through number(), and read back with read_f32.
  w.key("backoff_multiplier").raw(text::format_json_f32(p.backoff_multiplier));
  w.key("max_delay");
  // An absent max_delay is written as null rather than omitted, and read_optional maps null back
  // to an empty optional.
  if (p.max_delay) {
    write_duration(w, *p.max_delay);
  } else {
    w.null();
  }
  w.end_object();
}

void write_task_result(JsonWriter& w, const TaskResult& r) {
  w.begin_object().key("task_id");
  write_id(w, r.task_id);
  w.key("output");
  write_bytes(w, r.output);
  w.end_object();
}

// Keyed by the task id's hex text, and the entry's own task_id is written again inside the value.
void write_results(JsonWriter& w, const CompletedTasks& results) {
  w.begin_object();
  for (const auto* entry : sorted_entries(results)) {
    w.key_unescaped(entry->first.to_hex());
    write_task_result(w, entry->second);
  }
  w.end_object();
}

// Keyed by branch name through key(), and read_branches uses each name as the map key.
void write_branches(JsonWriter& w, const BranchResults& branches) {
  w.begin_object();
  for (const auto* entry : sorted_entries(branches)) {
    w.key(entry->first);
    write_task_result(w, entry->second);
  }
  w.end_object();
}

// NotStarted has no members, so it is the bare string "NotStarted". Every other variant is written
// as {"Kind": {members}}. read_position also accepts {"NotStarted": null}.
void write_position(JsonWriter& w, const Position& position) {
  if (position.is<Position::NotStarted>()) {
    w.string("NotStarted");
    return;
  }
  // kind_text must give the same names as kPositionNames, or the reader refuses the tag as an
  // unknown variant.
  w.begin_object().key(position.kind_text()).begin_object();
  // The NotStarted handler is empty because the early return above already covers that case, but
  // std::visit still needs a handler for every alternative.
  std::visit(Overloaded{
                 [](const Position::NotStarted&) {},
                 [&](const Position::AtTask& p) {
                   w.key("task_id");
                   write_id(w, p.task_id);
                 },
                 [&](const Position::AtFork& p) {
                   w.key("fork_id");
                   write_id(w, p.fork_id);
                   w.key("completed_branches");
                   write_branches(w, p.completed_branches);
                   w.key("wake_at");
                   write_instant(w, p.wake_at);
                 },
                 [&](const Position::AtJoin& p) {
                   w.key("join_id");
                   write_id(w, p.join_id);
                   w.key("completed_branches");
                   write_branches(w, p.completed_branches);
                 },
                 [&](const Position::AtDelay& p) {
                   w.key("delay_id");
                   write_id(w, p.delay_id);
                   w.key("entered_at");
                   write_instant(w, p.entered_at);
                   w.key("wake_at");
                   write_instant(w, p.wake_at);
                   w.key("next_task_id");
                   write_id(w, p.next_task_id);
                 },
                 [&](const Position::AtSignal& p) {
                   w.key("signal_id");
                   write_id(w, p.signal_id);
                   w.key("signal_name").string(p.signal_name);
                   w.key("wake_at");
                   // A missing wake_at is written as null, and kAtSignalShape also lets the object
                   // form omit it.
                   if (p.wake_at) {
                     write_instant(w, *p.wake_at);
                   } else {
                     w.null();
                   }
                   w.key("next_task_id");
                   write_id(w, p.next_task_id);
                 },
                 [&](const Position::InLoop& p) {
                   w.key("loop_id");
                   write_id(w, p.loop_id);
                   w.key("iteration").number(p.iteration);
                   w.key("next_task_id");
                   write_id(w, p.next_task_id);
                 },
             },
             position.value());
  // Closes the members object first, then the one-member tag object.
  w.end_object().end_object();
}

void write_state(JsonWriter& w, const State& state) {
  // Every state is written in the object tag form, because read_state refuses a bare name. In each
  // branch, members appear in the order of that state's field table, which the array form of
  // reading follows.
  w.begin_object().key(state.name()).begin_object();
  std::visit(Overloaded{
                 [&](const State::InProgress& s) {
                   w.key("position");
                   write_position(w, s.position);
                   w.key("completed_tasks");
                   write_results(w, s.completed_tasks);
                   w.key("last_completed_task_id");
                   write_id(w, s.last_completed_task_id);
                 },
                 [&](const State::Completed& s) {
                   w.key("final_output");
                   write_bytes(w, s.final_output);
                 },
                 [&](const State::Failed& s) { w.key("error").string(s.error); },
                 [&](const State::Cancelled& s) {
                   w.key("reason");
                   write_text(w, s.reason);
                   w.key("cancelled_by");
                   write_text(w, s.cancelled_by);
                   w.key("cancelled_at");
                   write_instant(w, s.cancelled_at);
                   w.key("completed_tasks");
                   write_results(w, s.completed_tasks);
                   w.key("interrupted_at_task");
                   write_id(w, s.interrupted_at_task);
                 },
                 [&](const State::Paused& s) {
                   w.key("reason");
                   write_text(w, s.reason);
                   w.key("paused_by");
                   write_text(w, s.paused_by);
                   w.key("paused_at");
                   write_instant(w, s.paused_at);
                   w.key("completed_tasks");
                   write_results(w, s.completed_tasks);
                   w.key("position");
                   write_position(w, s.position);
                   w.key("last_completed_task_id");
                   write_id(w, s.last_completed_task_id);
                 },
             },
             state.value());
  w.end_object().end_object();
}

void write_retry_state(JsonWriter& w, const TaskRetryState& r) {
  w.begin_object();
  w.key("attempts").number(r.attempts);
  w.key("policy");
  write_policy(w, r.policy);
  w.key("last_error").string(r.last_error);
  w.key("last_failed_worker");
  write_text(w, r.last_failed_worker);
  w.key("next_retry_at");
  write_instant(w, r.next_retry_at);
  w.end_object();
}

void write_deadline(JsonWriter& w, const TaskDeadline& d) {
  w.begin_object().key("task_id");
  write_id(w, d.task_id);
  w.key("deadline");
  write_instant(w, d.deadline);
  w.key("timeout_ms").number(d.timeout_ms);
  w.end_object();
}

// Members appear in kSnapshotFields order, so what is written here lines up with the array form
// that read_record also accepts.
void write_snapshot(JsonWriter& w, const WorkflowSnapshot& s) {
  w.begin_object();
  w.key("instance_id").string(s.instance_id);
  w.key("definition_hash");
  write_id(w, s.definition_hash);
  w.key("state");
  write_state(w, s.state);
  // These timestamps are plain numbers read back with read_u64, while instants inside states are
  // RFC 3339 strings.
  w.key("created_at").number(s.created_at);
  w.key("updated_at").number(s.updated_at);
  // The remaining members are left out entirely, not written as null, when
  // absent or empty.
  if (s.initial_input) {
    w.key("initial_input");
    write_bytes(w, *s.initial_input);
  }
  if (s.task_deadline) {
    w.key("task_deadline");
    write_deadline(w, *s.task_deadline);
  }
  // Retry and loop maps are keyed by hex id like the completed tasks, and read_id_map parses the
  // keys back into TaskId.
  if (!s.task_retries.empty()) {
    w.key("task_retries").begin_object();
    for (const auto* entry : sorted_entries(s.task_retries)) {
      w.key(entry->first.to_hex());
      write_retry_state(w, entry->second);
    }
    w.end_object();
  }
  if (!s.loop_iterations.empty()) {
    w.key("loop_iterations").begin_object();
    // Each loop id maps to its iteration as a number, which is read back with read_u32.
    for (const auto* entry : sorted_entries(s.loop_iterations)) w.key(entry->first.to_hex()).number(entry->second);
    w.end_object();
  }
  // Written only when set, and read back with read_u8.
  if (s.task_priority) w.key("task_priority").number(*s.task_priority);
  if (!s.task_tags.empty()) {
    w.key("task_tags").begin_array();
    // Tags keep their stored order; unlike the maps, they are not sorted.
    for (const auto& tag : s.task_tags) w.string(tag);
    w.end_array();
  }
  w.end_object();
}

}  // namespace

// Builds the whole text with no size limit.
std::string serialize_snapshot(const WorkflowSnapshot& snapshot) {
  JsonWriter w;
  write_snapshot(w, snapshot);
  return w.take();
}

// The writer is given keep_at_most. size is always set from the writer, but text is taken only
// when kept_whole reports that the whole output was kept; otherwise it stays default.
SnapshotText serialize_snapshot_within(const WorkflowSnapshot& snapshot, std::size_t keep_at_most) {
  JsonWriter w(keep_at_most);
  write_snapshot(w, snapshot);
  SnapshotText out;
  out.size = w.size();
  if (w.kept_whole()) out.text = w.take();
  return out;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

namespace {

// A record read either as an object (members in any order, unknown ones
// skipped unless refused) or as an array of its values in written order.
struct RecordShape {
  std::string_view expected;      // what a value of another kind was expected to be
  std::string_view expected_seq;  // what too short an array was expected to be
  // Field names in written order. A field's index here is both its position in the array form and
  // its bit in required.
  const std::string_view* fields;
  std::size_t count;
  std::uint32_t required;  // bit i: field i must be present in the object form
  // Elements after this count may be left off the end of the array, and their fields keep the
  // caller's defaults.
  std::size_t min_seq;     // elements the array form must have
  // When set, an unknown member in the object form is an error that lists the known fields,
  // instead of being skipped.
  bool deny_unknown = false;
  std::string_view alias = {};  // a second name for field `alias_of`
  std::size_t alias_of = 0;

  // A linear search over the field names. The alias is tried only when no name matches, and it
  // maps to the index of alias_of, so it also shares that field's duplicate bit.
  int index_of(std::string_view name) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (fields[i] == name) return static_cast<int>(i);
    }
    if (!alias.empty() && name == alias) return static_cast<int>(alias_of);
    return -1;
  }
};

// Reads one record, calling read_field(i) with the reader at the value of
// field i. Required members missing from the object form are reported in
// written order; the caller's defaults stand for the others.
template <class F>
JsonResult<void> read_record(JsonReader& r, const RecordShape& shape, F&& read_field) {
  TAMZEL_TRY_ASSIGN(const JsonKind kind, r.peek());
  if (kind == JsonKind::Object) {
    TAMZEL_TRY(r.begin_object());
    // One bit per field index, so count must stay at or below 32. The largest shape here has 11
    // fields.
    std::uint32_t seen = 0;
    while (true) {
      TAMZEL_TRY_ASSIGN(auto name, r.next_member());
      if (!name) break;
      const int index = shape.index_of(name->view());
      if (index < 0) {
        if (shape.deny_unknown) {
          return Err(r.error(text::unknown_field_message(name->view(), shape.fields, shape.count)));
        }
        // An unknown member's value is skipped whole, nested values included.
        TAMZEL_TRY(r.skip_value());
        continue;
      }
      const std::uint32_t bit = 1u << index;
      // A field given twice is refused. So is a field given once under its name and once under its
      // alias: max_retries plus max_attempts in a RetryPolicy is reported as a duplicate
      // max_retries.
      if (seen & bit) return Err(r.error(text::duplicate_field_message(shape.fields[index])));
      seen |= bit;
      TAMZEL_TRY(read_field(static_cast<std::size_t>(index)));
    }
    // Checked in field order after the object closes, so only the first missing required field is
    // reported. For example, {"secs": 1} as a Duration reports nanos.
    for (std::size_t i = 0; i < shape.count; ++i) {
      if ((shape.required >> i & 1u) && !(seen >> i & 1u)) {
        return Err(r.error(text::missing_field_message(shape.fields[i])));
      }
    }
    return {};
  }
  if (kind == JsonKind::Array) {
    TAMZEL_TRY(r.begin_array());
    // Elements fill fields by position. The array may end early, but not before min_seq elements.
    for (std::size_t i = 0; i < shape.count; ++i) {
      TAMZEL_TRY_ASSIGN(const bool more, r.next_element());
      if (!more) {
        // For example, a WorkflowSnapshot array of 5 elements stops at i = 5, which is below 6,
        // and reports length 5 against the 11-element description. With 6 elements it succeeds,
        // and the last five fields keep their defaults.
        if (i < shape.min_seq) return Err(r.error(text::invalid_length_message(i, shape.expected_seq)));
        return {};
      }
      TAMZEL_TRY(read_field(i));
    }
    // Once all count fields are read, any further element is an error.
    TAMZEL_TRY_ASSIGN(const bool extra, r.next_element());
    if (extra) return Err(r.error("trailing characters"));
    return {};
  }
  // Anything other than an object or an array is refused, naming shape.expected.
  return Err(r.invalid_type(shape.expected));
}

// For example, bits({0, 1, 2}) is 0b111, that is 7, which marks three required fields.
constexpr std::uint32_t bits(std::initializer_list<int> fields) {
  std::uint32_t b = 0;
  for (int f : fields) b |= 1u << f;
  return b;
}

// Only the first five fields are required in the object form, yet min_seq 6 makes initial_input,
// at index 5, a required element in the array form.
constexpr std::string_view kSnapshotFields[] = {
    "instance_id",  "definition_hash", "state",           "created_at",    "updated_at", "initial_input",
    "task_deadline", "task_retries",   "loop_iterations", "task_priority", "task_tags"};
// The last five may be left off the end of the array form.
constexpr RecordShape kSnapshotShape{"struct WorkflowSnapshot", "struct WorkflowSnapshot with 11 elements",
                                     kSnapshotFields, 11, bits({0, 1, 2, 3, 4}), 6};

constexpr std::string_view kTaskResultFields[] = {"task_id", "output"};
constexpr RecordShape kTaskResultShape{"struct TaskResult", "struct TaskResult with 2 elements",
                                       kTaskResultFields, 2, bits({0, 1}), 2};

constexpr std::string_view kDeadlineFields[] = {"task_id", "deadline", "timeout_ms"};
constexpr RecordShape kDeadlineShape{"struct TaskDeadline", "struct TaskDeadline with 3 elements",
                                     kDeadlineFields, 3, bits({0, 1, 2}), 3};

constexpr std::string_view kRetryFields[] = {"attempts", "policy", "last_error", "last_failed_worker",
                                             "next_retry_at"};
// last_failed_worker, bit 3, is the only member the object form may omit; the array form needs all
// five.
constexpr RecordShape kRetryShape{"struct TaskRetryState", "struct TaskRetryState with 5 elements", kRetryFields,
                                  5, bits({0, 1, 2, 4}), 5};

constexpr std::string_view kPolicyFields[] = {"max_retries", "initial_delay", "backoff_multiplier", "max_delay"};
// max_attempts is accepted as a second name for max_retries. max_delay may be omitted in the
// object form.
constexpr RecordShape kPolicyShape{"struct RetryPolicy", "struct RetryPolicy with 4 elements", kPolicyFields, 4,
                                   bits({0, 1, 2}), 4, false, "max_attempts", 0};

constexpr std::string_view kDurationFields[] = {"secs", "nanos"};
// The only shape that sets deny_unknown, and its expected_seq text omits the element count.
constexpr RecordShape kDurationShape{"struct Duration", "struct Duration", kDurationFields, 2, bits({0, 1}), 2,
                                     true};

// This order must match the case numbers in read_state, from index 0 InProgress to the default
// case, Paused.
constexpr std::string_view kStateNames[] = {"InProgress", "Completed", "Failed", "Cancelled", "Paused"};

constexpr std::string_view kInProgressFields[] = {"position", "completed_tasks", "last_completed_task_id"};
constexpr RecordShape kInProgressShape{"struct variant WorkflowSnapshotState::InProgress",
                                       "struct variant WorkflowSnapshotState::InProgress with 3 elements",
                                       kInProgressFields, 3, bits({0, 1}), 3};
constexpr std::string_view kCompletedFields[] = {"final_output"};
constexpr RecordShape kCompletedShape{"struct variant WorkflowSnapshotState::Completed",
                                      "struct variant WorkflowSnapshotState::Completed with 1 element",
                                      kCompletedFields, 1, bits({0}), 1};
constexpr std::string_view kFailedFields[] = {"error"};
constexpr RecordShape kFailedShape{"struct variant WorkflowSnapshotState::Failed",
                                   "struct variant WorkflowSnapshotState::Failed with 1 element", kFailedFields, 1,
                                   bits({0}), 1};
constexpr std::string_view kCancelledFields[] = {"reason", "cancelled_by", "cancelled_at", "completed_tasks",
                                                 "interrupted_at_task"};
// Only cancelled_at and completed_tasks are required. reason, cancelled_by and interrupted_at_task
// keep the values of a default-constructed State::Cancelled.
constexpr RecordShape kCancelledShape{"struct variant WorkflowSnapshotState::Cancelled",
                                      "struct variant WorkflowSnapshotState::Cancelled with 5 elements",
                                      kCancelledFields, 5, bits({2, 3}), 5};
constexpr std::string_view kPausedFields[] = {"reason",   "paused_by", "paused_at", "completed_tasks",
                                              "position", "last_completed_task_id"};
// paused_at, completed_tasks and position are required; the other three keep their defaults.
constexpr RecordShape kPausedShape{"struct variant WorkflowSnapshotState::Paused",
                                   "struct variant WorkflowSnapshotState::Paused with 6 elements", kPausedFields, 6,
                                   bits({2, 3, 4}), 6};

// This order must match the cases of read_position, from 0 NotStarted to the default case, InLoop.
constexpr std::string_view kPositionNames[] = {"NotStarted", "AtTask",   "AtFork", "AtJoin",
                                               "AtDelay",    "AtSignal", "InLoop"};

constexpr std::string_view kAtTaskFields[] = {"task_id"};
constexpr RecordShape kAtTaskShape{"struct variant ExecutionPosition::AtTask",
                                   "struct variant ExecutionPosition::AtTask with 1 element", kAtTaskFields, 1,
                                   bits({0}), 1};
constexpr std::string_view kAtForkFields[] = {"fork_id", "completed_branches", "wake_at"};
constexpr RecordShape kAtForkShape{"struct variant ExecutionPosition::AtFork",
                                   "struct variant ExecutionPosition::AtFork with 3 elements", kAtForkFields, 3,
                                   bits({0, 1, 2}), 3};
constexpr std::string_view kAtJoinFields[] = {"join_id", "completed_branches"};
constexpr RecordShape kAtJoinShape{"struct variant ExecutionPosition::AtJoin",
                                   "struct variant ExecutionPosition::AtJoin with 2 elements", kAtJoinFields, 2,
                                   bits({0, 1}), 2};
constexpr std::string_view kAtDelayFields[] = {"delay_id", "entered_at", "wake_at", "next_task_id"};
// next_task_id may be omitted from the object form, and so may InLoop's.
constexpr RecordShape kAtDelayShape{"struct variant ExecutionPosition::AtDelay",
                                    "struct variant ExecutionPosition::AtDelay with 4 elements", kAtDelayFields, 4,
                                    bits({0, 1, 2}), 4};
constexpr std::string_view kAtSignalFields[] = {"signal_id", "signal_name", "wake_at", "next_task_id"};
// Only signal_id and signal_name are required; wake_at and next_task_id may be omitted.
constexpr RecordShape kAtSignalShape{"struct variant ExecutionPosition::AtSignal",
                                     "struct variant ExecutionPosition::AtSignal with 4 elements", kAtSignalFields,
                                     4, bits({0, 1}), 4};
constexpr std::string_view kInLoopFields[] = {"loop_id", "iteration", "next_task_id"};
constexpr RecordShape kInLoopShape{"struct variant ExecutionPosition::InLoop",
                                   "struct variant ExecutionPosition::InLoop with 3 elements", kInLoopFields, 3,
                                   bits({0, 1}), 3};

// --- values ---------------------------------------------------------------

// Stores a read value into its field, or hands the reading error on.
template <class T, class R>
JsonResult<void> into(T& field, R&& read) {
  // The result is checked before anything is moved, so field stays untouched when the read failed.
  if (!read.ok()) return Err(std::move(read).error());
  field = std::move(read).value();
  return {};
}

template <class Id>
JsonResult<Id> read_id(JsonReader& r) {
  // Reads text borrowed from the input. Text that from_hex rejects fails with that message, placed
  // at the reader's position.
  TAMZEL_TRY_ASSIGN(const std::string_view hex, r.read_borrowed_text());
  auto h = Hash32::from_hex(hex);
  if (!h) return Err(r.error(std::move(h).error()));
  return Id(*h);
}

// Null (or, by the caller's default, a missing member) means absent.
template <class T, class F>
JsonResult<std::optional<T>> read_optional(JsonReader& r, F&& read) {
  // A null is consumed and reported as absent. Otherwise the value is left for read to parse.
  TAMZEL_TRY_ASSIGN(const bool absent, r.take_null());
  if (absent) return std::optional<T>();
  TAMZEL_TRY_ASSIGN(T value, read(r));
  return std::optional<T>(std::move(value));
}

JsonResult<std::string> read_string_value(JsonReader& r) {
  TAMZEL_TRY_ASSIGN(auto s, r.read_text());
  return std::move(s).take();
}

JsonResult<std::optional<std::string>> read_optional_string(JsonReader& r) {
  return read_optional<std::string>(r, read_string_value);
}

JsonResult<std::optional<TaskId>> read_optional_id(JsonReader& r) {
  return read_optional<TaskId>(r, read_id<TaskId>);
}

// An array of byte values, or a string whose unescaped text gives the bytes.
JsonResult<SharedBytes> read_bytes(JsonReader& r) {
  TAMZEL_TRY_ASSIGN(const JsonKind kind, r.peek());
  Bytes out;
  // In the string form the bytes are the unescaped characters, so "ab" gives 0x61 0x62.
  if (kind == JsonKind::String) {
    TAMZEL_TRY_ASSIGN(auto s, r.read_string());
    const std::string_view v = s.view();
    out.assign(v.begin(), v.end());
  } else if (kind == JsonKind::Array) {
    TAMZEL_TRY(r.begin_array());
    while (true) {
      TAMZEL_TRY_ASSIGN(const bool more, r.next_element());
      if (!more) break;
      // Each element must read as a u8.
      TAMZEL_TRY_ASSIGN(const std::uint8_t b, r.read_u8());
      out.push_back(b);
    }
  } else {
    return Err(r.invalid_type("byte array"));
  }
  // Every empty result, whether from "" or [], is empty_bytes() and never the result of share.
  if (out.empty()) return empty_bytes();
  return share(std::move(out));
}

JsonResult<UtcInstant> read_instant(JsonReader& r) {
  TAMZEL_TRY_ASSIGN(auto s, r.read_text("an RFC 3339 formatted date and time string"));
  auto t = UtcInstant::parse_rfc3339(s.view());
  if (!t) return Err(r.error(std::move(t).error()));
  return *t;
}

JsonResult<std::optional<UtcInstant>> read_optional_instant(JsonReader& r) {
  return read_optional<UtcInstant>(r, read_instant);
}

JsonResult<Duration> read_duration(JsonReader& r) {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  TAMZEL_TRY(read_record(r, kDurationShape, [&](std::size_t field) -> JsonResult<void> {
    return field == 0 ? into(secs, r.read_u64()) : into(nanos, r.read_u32());
  }));
  // Nanoseconds of a second or more carry into the seconds.
  if (nanos / Duration::kNanosPerSec > UINT64_MAX - secs) return Err(r.error("overflow deserializing Duration"));
  // With secs = UINT64_MAX, nanos of one whole second or more gives a carry of at least 1 against
  // 0 seconds of room, so the check above refuses it. Nanos under a second always pass.
  return Duration(secs, nanos);
}

JsonResult<RetryPolicy> read_policy(JsonReader& r) {
  RetryPolicy p;
  // Indices follow kPolicyFields, and the alias max_attempts also arrives as case 0.
  TAMZEL_TRY(read_record(r, kPolicyShape, [&](std::size_t field) -> JsonResult<void> {
    switch (field) {
      case 0: return into(p.max_retries, r.read_u32());
      case 1: return into(p.initial_delay, read_duration(r));
      case 2: return into(p.backoff_multiplier, r.read_f32());
      default: return into(p.max_delay, read_optional<Duration>(r, read_duration));
    }
  }));
  return p;
}

JsonResult<TaskResult> read_task_result(JsonReader& r) {
  // Seeded with empty values, although both fields are required in each form.
  TaskResult result{TaskId(), empty_bytes()};
  TAMZEL_TRY(read_record(r, kTaskResultShape, [&](std::size_t field) -> JsonResult<void> {
    return field == 0 ? into(result.task_id, read_id<TaskId>(r)) : into(result.output, read_bytes(r));
  }));
  return result;
}

// A map keyed by TaskId; a key given twice keeps its later entry, and keys
// differing only in hex case are the same key.
template <class F>
JsonResult<void> read_id_map(JsonReader& r, F&& read_entry) {
  // Every key must parse as a hex id, and one bad key fails the whole map.
  TAMZEL_TRY_ASSIGN(const JsonKind kind, r.peek());
  if (kind != JsonKind::Object) return Err(r.invalid_type("a map"));
  TAMZEL_TRY(r.begin_object());
  while (true) {
    TAMZEL_TRY_ASSIGN(auto key, r.next_member());
    // Ends when the object closes, after each entry has gone to read_entry in input order.
    if (!key) return {};
    TAMZEL_TRY_ASSIGN(const std::string_view hex, r.borrowed(*key));
    auto id = Hash32::from_hex(hex);
    if (!id) return Err(r.error(std::move(id).error()));
    TAMZEL_TRY(read_entry(TaskId(*id)));
  }
}

JsonResult<CompletedTasks> read_results(JsonReader& r) {
  std::vector<std::pair<TaskId, TaskResult>> entries;
  // The key decides where the result goes; its own task_id is kept as read.
  TAMZEL_TRY(read_id_map(r, [&](TaskId id) -> JsonResult<void> {
    TAMZEL_TRY_ASSIGN(TaskResult result, read_task_result(r));
    entries.emplace_back(id, std::move(result));
    return {};
  }));
  // from_entries receives the entries in input order, repeats included.
  return CompletedTasks::from_entries(std::move(entries));
}

JsonResult<BranchResults> read_branches(JsonReader& r) {
  TAMZEL_TRY_ASSIGN(const JsonKind kind, r.peek());
  if (kind != JsonKind::Object) return Err(r.invalid_type("a map"));
  TAMZEL_TRY(r.begin_object());
  BranchResults branches;
  while (true) {
    TAMZEL_TRY_ASSIGN(auto key, r.next_member());
    if (!key) return branches;
    // operator[] creates the entry before the value is read, so a repeated branch name overwrites
    // the earlier result.
    TAMZEL_TRY(into(branches[std::move(*key).take()], read_task_result(r)));
  }
}

JsonResult<std::vector<std::string>> read_tags(JsonReader& r) {
  TAMZEL_TRY_ASSIGN(const JsonKind kind, r.peek());
  if (kind != JsonKind::Array) return Err(r.invalid_type("a sequence"));
  TAMZEL_TRY(r.begin_array());
  std::vector<std::string> tags;
  while (true) {
    TAMZEL_TRY_ASSIGN(const bool more, r.next_element());
    if (!more) return tags;
    TAMZEL_TRY_ASSIGN(auto tag, read_string_value(r));
    tags.push_back(std::move(tag));
  }
}

// --- enums ------------------------------------------------------------------

// The variant tag of an externally tagged enum: the bare string "Name", or
// an object whose one member is named after the variant. In the object form
// the reader is left at the member's value; the caller reads it and then
// closes the object with expect_object_end.
struct Tag {
  // Index into the names table the caller passed in.
  std::size_t index;
  // True when the tag was a bare string, so no object is open and no value follows.
  bool bare;
};

JsonResult<Tag> read_tag(JsonReader& r, const std::string_view* names, std::size_t count) {
  TAMZEL_TRY_ASSIGN(const JsonKind kind, r.peek());
  bool bare;
  text::JsonString name;
  if (kind == JsonKind::String) {
    bare = true;
    TAMZEL_TRY_ASSIGN(name, r.read_string());
  } else if (kind == JsonKind::Object) {
    bare = false;
    TAMZEL_TRY(r.begin_object());
    TAMZEL_TRY_ASSIGN(auto member, r.next_member());
    // An empty object {} names no variant.
    if (!member) return Err(r.error("expected value"));
    name = std::move(*member);
  } else {
    return Err(r.error_at_next("expected value"));
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Names must match exactly; comparison is case-sensitive.
    if (names[i] == name.view()) return Tag{i, bare};
  }
  return Err(r.error(text::unknown_variant_message(name.view(), names, count)));
}

text::JsonError bare_struct_variant(const JsonReader& r) {
  return r.error(text::invalid_type_message("unit variant", "struct variant"));
}

JsonResult<ExecutionPosition> read_position(JsonReader& r) {
  TAMZEL_TRY_ASSIGN(const Tag tag, read_tag(r, kPositionNames, std::size(kPositionNames)));
  if (tag.bare) {
    // The bare name gives a default-constructed ExecutionPosition, the same value the
    // {"NotStarted": null} case below leaves in place.
    if (tag.index == 0) return ExecutionPosition();
    return Err(bare_struct_variant(r));
  }
  ExecutionPosition position;
  switch (tag.index) {
    case 0: {
      // The object form of NotStarted must carry null, so {"NotStarted": null} is accepted and
      // {"NotStarted": {}} is refused.
      TAMZEL_TRY_ASSIGN(const bool is_null, r.take_null());
      if (!is_null) return Err(r.invalid_type("unit"));
      break;
    }
    case 1: {
      Position::AtTask p;
      // AtTask has one field, so the index is ignored.
      TAMZEL_TRY(read_record(r, kAtTaskShape, [&](std::size_t) { return into(p.task_id, read_id<TaskId>(r)); }));
      position = std::move(p);
      break;
    }
    case 2: {
      Position::AtFork p;
      TAMZEL_TRY(read_record(r, kAtForkShape, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
          case 0: return into(p.fork_id, read_id<TaskId>(r));
          case 1: return into(p.completed_branches, read_branches(r));
          default: return into(p.wake_at, read_instant(r));
        }
      }));
      position = std::move(p);
      break;
    }
    case 3: {
      Position::AtJoin p;
      TAMZEL_TRY(read_record(r, kAtJoinShape, [&](std::size_t field) -> JsonResult<void> {
        return field == 0 ? into(p.join_id, read_id<TaskId>(r)) : into(p.completed_branches, read_branches(r));
      }));
      position = std::move(p);
      break;
    }
    case 4: {
      Position::AtDelay p;
      TAMZEL_TRY(read_record(r, kAtDelayShape, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
          case 0: return into(p.delay_id, read_id<TaskId>(r));
          case 1: return into(p.entered_at, read_instant(r));
          case 2: return into(p.wake_at, read_instant(r));
          default: return into(p.next_task_id, read_optional_id(r));
        }
      }));
      position = std::move(p);
      break;
    }
    case 5: {
      Position::AtSignal p;
      TAMZEL_TRY(read_record(r, kAtSignalShape, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
          case 0: return into(p.signal_id, read_id<TaskId>(r));
          case 1: return into(p.signal_name, read_string_value(r));
          case 2: return into(p.wake_at, read_optional_instant(r));
          default: return into(p.next_task_id, read_optional_id(r));
        }
      }));
      position = std::move(p);
      break;
    }
    default: {
      Position::InLoop p;
      TAMZEL_TRY(read_record(r, kInLoopShape, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
          case 0: return into(p.loop_id, read_id<TaskId>(r));
          case 1: return into(p.iteration, r.read_u32());
          default: return into(p.next_task_id, read_optional_id(r));
        }
      }));
      position = std::move(p);
      break;
    }
  }
  // Closes the one-member tag object that read_tag opened. Every case reaches this point,
  // NotStarted included.
  TAMZEL_TRY(r.expect_object_end());
  return position;
}

JsonResult<WorkflowSnapshotState> read_state(JsonReader& r) {
  TAMZEL_TRY_ASSIGN(const Tag tag, read_tag(r, kStateNames, std::size(kStateNames)));
  // Every state variant has members, so none may be given as a bare name.
  if (tag.bare) return Err(bare_struct_variant(r));
  // Cases follow kStateNames, so default is Paused.
  WorkflowSnapshotState state;
  switch (tag.index) {
    case 0: {
      State::InProgress s;
      TAMZEL_TRY(read_record(r, kInProgressShape, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
          case 0: return into(s.position, read_position(r));
          case 1: return into(s.completed_tasks, read_results(r));
          default: return into(s.last_completed_task_id, read_optional_id(r));
        }
      }));
      state = std::move(s);
      break;
    }
    case 1: {
      // Seeded with empty_bytes(), though final_output is required in both forms.
      State::Completed s{empty_bytes()};
      TAMZEL_TRY(read_record(r, kCompletedShape, [&](std::size_t) { return into(s.final_output, read_bytes(r)); }));
      state = std::move(s);
      break;
    }
    case 2: {
      State::Failed s;
      TAMZEL_TRY(read_record(r, kFailedShape, [&](std::size_t) { return into(s.error, read_string_value(r)); }));
      state = std::move(s);
      break;
    }
    case 3: {
      State::Cancelled s;
      TAMZEL_TRY(read_record(r, kCancelledShape, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
          case 0: return into(s.reason, read_optional_string(r));
          case 1: return into(s.cancelled_by, read_optional_string(r));
          case 2: return into(s.cancelled_at, read_instant(r));
          case 3: return into(s.completed_tasks, read_results(r));
          default: return into(s.interrupted_at_task, read_optional_id(r));
        }
      }));
      state = std::move(s);
      break;
    }
    default: {
      State::Paused s;
      TAMZEL_TRY(read_record(r, kPausedShape, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
          case 0: return into(s.reason, read_optional_string(r));
          case 1: return into(s.paused_by, read_optional_string(r));
          case 2: return into(s.paused_at, read_instant(r));
          case 3: return into(s.completed_tasks, read_results(r));
          case 4: return into(s.position, read_position(r));
          default: return into(s.last_completed_task_id, read_optional_id(r));
        }
      }));
      state = std::move(s);
      break;
    }
  }
  // Closes the tag object once the variant's members have been read.
  TAMZEL_TRY(r.expect_object_end());
  return state;
}

// --- records ------------------------------------------------------------------

JsonResult<TaskDeadline> read_deadline(JsonReader& r) {
  TaskDeadline d;
  TAMZEL_TRY(read_record(r, kDeadlineShape, [&](std::size_t field) -> JsonResult<void> {
    switch (field) {
      case 0: return into(d.task_id, read_id<TaskId>(r));
      case 1: return into(d.deadline, read_instant(r));
      default: return into(d.timeout_ms, r.read_u64());
    }
  }));
  return d;
}

JsonResult<TaskRetryState> read_retry_state(JsonReader& r) {
  TaskRetryState s;
  TAMZEL_TRY(read_record(r, kRetryShape, [&](std::size_t field) -> JsonResult<void> {
    switch (field) {
      case 0: return into(s.attempts, r.read_u32());
      case 1: return into(s.policy, read_policy(r));
      case 2: return into(s.last_error, read_string_value(r));
      case 3: return into(s.last_failed_worker, read_optional_string(r));
      default: return into(s.next_retry_at, read_instant(r));
    }
  }));
  return s;
}

JsonResult<WorkflowSnapshot> read_snapshot(JsonReader& r) {
  // Members the input leaves out keep the values of a default-constructed WorkflowSnapshot.
  WorkflowSnapshot s;
  TAMZEL_TRY(read_record(r, kSnapshotShape, [&](std::size_t field) -> JsonResult<void> {
    switch (field) {
      case 0: return into(s.instance_id, read_string_value(r));
      case 1: return into(s.definition_hash, read_id<DefinitionHash>(r));
      case 2: return into(s.state, read_state(r));
      case 3: return into(s.created_at, r.read_u64());
      case 4: return into(s.updated_at, r.read_u64());
      case 5: return into(s.initial_input, read_optional<SharedBytes>(r, read_bytes));
      case 6: return into(s.task_deadline, read_optional<TaskDeadline>(r, read_deadline));
      // task_retries[id] creates the entry before reading, so a repeated id overwrites the earlier
      // value. loop_iterations below does the same.
      case 7: return read_id_map(r, [&](TaskId id) { return into(s.task_retries[id], read_retry_state(r)); });
      case 8: return read_id_map(r, [&](TaskId id) { return into(s.loop_iterations[id], r.read_u32()); });
      // A null priority leaves the optional empty, and any other value must read as a u8.
      case 9: return into(s.task_priority, read_optional<std::uint8_t>(r, [](JsonReader& in) { return in.read_u8(); }));
      default: return into(s.task_tags, read_tags(r));
    }
  }));
  return s;
}

}  // namespace

Result<WorkflowSnapshot, text::JsonError> deserialize_snapshot(std::string_view json) {
  JsonReader r(json);
  TAMZEL_TRY_ASSIGN(auto snapshot, read_snapshot(r));
  // Runs after the single snapshot value, so the whole read fails if finish reports an error.
  TAMZEL_TRY(r.finish());
  return snapshot;
}

}  // namespace tamzel
