/*
 * Binds the Python type PyRetryPolicy over RetryPolicyState: a constructor with three optional
 * arguments, one get/set property per field, and conversions to and from the model's policy. The
 * constructor and the property setters use the same per-field converters, so
 * read_backoff_multiplier checks the multiplier both when a policy is made and when it is changed.
 * read_retry_policy copies the values out under a shared borrow, so callers keep plain values and
 * no reference to the Python object.
 */
#include "py/task/retry_policy.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/property.hpp"
#include "py/binding/type_slot.hpp"
#include "py/flow/build_error.hpp"

namespace tamzel::py {

namespace {

using Self = RetryPolicyState;

constexpr Param kParams[] = {{"max_retries"}, {"initial_delay_secs"}, {"backoff_multiplier"}};
constexpr Signature kSignature{"PyRetryPolicy", kParams};

// A default-constructed RetryPolicyValues supplies each default, and read_or hands that default
// back when its argument is left out. An error from bind or from any converter returns before any
// object is made.
PyResult<OwnedRef> construct(PyTypeObject* type, TupleArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kSignature, call));
  RetryPolicyValues values;
  TAMZEL_TRY_ASSIGN(values.max_retries, args.read_or(0, to_u32, values.max_retries));
  TAMZEL_TRY_ASSIGN(values.initial_delay_secs, args.read_or(1, to_f64, values.initial_delay_secs));
  TAMZEL_TRY_ASSIGN(values.backoff_multiplier, args.read_or(2, read_backoff_multiplier, values.backoff_multiplier));
  return new_instance(type, Self(values));
}

// Widening to 64 bits loses nothing, so the unsigned 64-bit writer serves the 32-bit field.
PyResult<OwnedRef> u32_to_py(std::uint32_t v) { return u64_to_py(v); }

constexpr char kMaxRetries[] = "max_retries";
constexpr char kInitialDelay[] = "initial_delay_secs";
constexpr char kBackoff[] = "backoff_multiplier";

PyGetSetDef getset[] = {
    FieldProperty<Self, &Self::max_retries, u32_to_py, to_u32, kMaxRetries>::def(),
    FieldProperty<Self, &Self::initial_delay_secs, f64_to_py, to_f64, kInitialDelay>::def(),
    FieldProperty<Self, &Self::backoff_multiplier, f64_to_py, read_backoff_multiplier, kBackoff>::def(),
    kGetSetEnd,
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "PyRetryPolicy(max_retries=2, initial_delay_secs=1.0, backoff_multiplier=2.0)\n--\n\n"
                    "Python-exposed retry policy.")},
    {Py_tp_new, reinterpret_cast<void*>(entry::new_object<construct>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyRetryPolicy", sizeof(Instance<Self>), 0, Py_TPFLAGS_DEFAULT, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> retry_policy_type() { return type_slot.get(); }

PyResult<OwnedRef> make_retry_policy(const RetryPolicyValues& values) {
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, retry_policy_type());
  return new_instance(type, Self(values));
}

// The float conversion runs first, so a non-number fails there. Only a convertible value reaches
// the model's multiplier check, and or_value_error turns a failed check into the error this
// function returns.
PyResult<double> read_backoff_multiplier(PyObject* obj) {
  TAMZEL_TRY_ASSIGN(double multiplier, to_f64(obj));
  TAMZEL_TRY(or_value_error(tamzel::checked_multiplier(multiplier)));
  return multiplier;
}

PyResult<RetryPolicyValues> read_retry_policy(PyObject* obj) {
  // instance_of rejects any other type before a borrow is taken.
  TAMZEL_TRY_ASSIGN(PyObject * policy, instance_of(retry_policy_type)(obj));
  return with_shared<Self>(policy, [](const Self& s) -> PyResult<RetryPolicyValues> {
    // The cast copies only the base values and leaves the borrow flag behind.
    return static_cast<const RetryPolicyValues&>(s);
  });
}

RetryPolicyValues retry_policy_values_from(const tamzel::RetryPolicy& policy) {
  // The 32-bit multiplier is widened, and the delay becomes float seconds.
  return RetryPolicyValues{policy.max_retries, policy.initial_delay.as_secs_f64(),
                           static_cast<double>(policy.backoff_multiplier)};
}

}  // namespace tamzel::py
