/*
 * Binds the Python type PyTaskMetadata over TaskMetadataState: seven optional fields, each
 * settable through the constructor and through a get/set property. Each field has one reader and
 * one writer; the reader is used by both the constructor and the setter, so None always means
 * absent and conversions match. Values are stored unchecked. to_model_metadata applies the model's
 * range rules later, when a builder converts the metadata, and task_metadata_values_from converts
 * model metadata back for task contexts. read_task_metadata copies the state under a shared
 * borrow.
 */
#include "py/task/task_metadata.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/property.hpp"
#include "py/binding/type_slot.hpp"
#include "py/flow/build_error.hpp"

namespace tamzel::py {

namespace {

using Self = TaskMetadataState;

// Readers: None leaves a value absent.
PyResult<std::optional<std::string>> read_text(PyObject* obj) { return optional_of(to_text)(obj); }
// optional_of maps None to an empty optional and passes anything else to the wrapped converter.
PyResult<std::optional<double>> read_secs(PyObject* obj) { return optional_of(to_f64)(obj); }
PyResult<std::optional<RetryPolicyValues>> read_retries(PyObject* obj) {
  // This copies the policy's values, so later changes to that PyRetryPolicy do not reach this
  // metadata.
  return optional_of(read_retry_policy)(obj);
}
PyResult<std::optional<std::vector<std::string>>> read_tags(PyObject* obj) {
  return optional_of(to_text_list)(obj);
}
// The priority is stored as converted; the 1..5 rule applies only in to_model_metadata.
PyResult<std::optional<std::uint8_t>> read_priority(PyObject* obj) { return optional_of(to_u8)(obj); }

// Writers: absent is None; each read builds a new object.
PyResult<OwnedRef> text_out(const std::optional<std::string>& v) { return optional_to_py(v, text_to_py); }
PyResult<OwnedRef> secs_out(const std::optional<double>& v) { return optional_to_py(v, f64_to_py); }
PyResult<OwnedRef> retries_out(const std::optional<RetryPolicyValues>& v) {
  // Each read builds a new PyRetryPolicy. So m.retries.max_retries = 5 changes only that copy, and
  // the metadata keeps its value unless m.retries is assigned.
  return optional_to_py(v, make_retry_policy);
}
PyResult<OwnedRef> tags_out(const std::optional<std::vector<std::string>>& v) {
  return optional_to_py(v, text_list_to_py);
}
PyResult<OwnedRef> priority_out(const std::optional<std::uint8_t>& v) {
  // The lambda widens the 8-bit priority for the 64-bit writer.
  return optional_to_py(v, [](std::uint8_t p) { return u64_to_py(p); });
}

constexpr char kDisplayName[] = "display_name";
constexpr char kDescription[] = "description";
constexpr char kTimeoutSecs[] = "timeout_secs";
constexpr char kRetries[] = "retries";
constexpr char kTags[] = "tags";
constexpr char kVersion[] = "version";
constexpr char kPriority[] = "priority";

// The order here fixes the positional indices 0..6 that construct reads.
constexpr Param kParams[] = {{kDisplayName}, {kDescription}, {kTimeoutSecs}, {kRetries},
                             {kTags},        {kVersion},     {kPriority}};
constexpr Signature kSignature{"PyTaskMetadata", kParams};

// An omitted argument or None leaves a field empty. The first converter error returns before any
// object exists.
PyResult<OwnedRef> construct(PyTypeObject* type, TupleArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kSignature, call));
  TaskMetadataValues values;
  TAMZEL_TRY_ASSIGN(values.display_name, args.read_or(0, read_text, std::nullopt));
  TAMZEL_TRY_ASSIGN(values.description, args.read_or(1, read_text, std::nullopt));
  TAMZEL_TRY_ASSIGN(values.timeout_secs, args.read_or(2, read_secs, std::nullopt));
  TAMZEL_TRY_ASSIGN(values.retries, args.read_or(3, read_retries, std::nullopt));
  TAMZEL_TRY_ASSIGN(values.tags, args.read_or(4, read_tags, std::nullopt));
  TAMZEL_TRY_ASSIGN(values.version, args.read_or(5, read_text, std::nullopt));
  TAMZEL_TRY_ASSIGN(values.priority, args.read_or(6, read_priority, std::nullopt));
  return new_instance(type, Self(std::move(values)));
}

PyGetSetDef getset[] = {
    FieldProperty<Self, &Self::display_name, text_out, read_text, kDisplayName>::def(),
    FieldProperty<Self, &Self::description, text_out, read_text, kDescription>::def(),
    FieldProperty<Self, &Self::timeout_secs, secs_out, read_secs, kTimeoutSecs>::def(),
    FieldProperty<Self, &Self::retries, retries_out, read_retries, kRetries>::def(),
    FieldProperty<Self, &Self::tags, tags_out, read_tags, kTags>::def(),
    FieldProperty<Self, &Self::version, text_out, read_text, kVersion>::def(),
    FieldProperty<Self, &Self::priority, priority_out, read_priority, kPriority>::def(
        "Execution priority (1 = Critical … 5 = Minimal). `None` defaults to Normal (3)."),
    kGetSetEnd,
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyTaskMetadata(display_name=None, description=None, timeout_secs=None, "
                                  "retries=None, tags=None, version=None, priority=None)\n--\n\n"
                                  "Python-exposed task metadata.")},
    {Py_tp_new, reinterpret_cast<void*>(entry::new_object<construct>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyTaskMetadata", sizeof(Instance<Self>), 0, Py_TPFLAGS_DEFAULT, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> task_metadata_type() { return type_slot.get(); }

PyResult<OwnedRef> make_task_metadata(const TaskMetadataValues& values) {
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, task_metadata_type());
  return new_instance(type, Self(values));
}

PyResult<TaskMetadataValues> read_task_metadata(PyObject* obj) {
  // instance_of rejects any other type before the borrow is taken.
  TAMZEL_TRY_ASSIGN(PyObject * metadata, instance_of(task_metadata_type)(obj));
  return with_shared<Self>(metadata, [](const Self& s) -> PyResult<TaskMetadataValues> {
    // The cast copies the seven values whole and leaves the borrow flag out.
    return static_cast<const TaskMetadataValues&>(s);
  });
}

PyResult<tamzel::TaskMetadata> to_model_metadata(std::optional<TaskMetadataValues> values) {
  // An empty optional gives the default-constructed model metadata, with no checks run.
  if (!values) return tamzel::TaskMetadata{};
  // The model's checked conversion decides validity, and or_value_error reports its failure as
  // this function's error.
  return or_value_error(tamzel::task_metadata_from(std::move(*values)));
}

TaskMetadataValues task_metadata_values_from(const tamzel::TaskMetadata& metadata) {
  TaskMetadataValues values;
  values.display_name = metadata.display_name;
  values.description = metadata.description;
  // An absent timeout or retry policy stays absent; a present one is converted to float seconds or
  // policy values.
  if (metadata.timeout) values.timeout_secs = metadata.timeout->as_secs_f64();
  if (metadata.retries) values.retries = retry_policy_values_from(*metadata.retries);
  // The texts, tags and priority are copied across unchanged.
  values.tags = metadata.tags;
  values.version = metadata.version;
  values.priority = metadata.priority;
  return values;
}

}  // namespace tamzel::py
