#pragma once
// PyRetryPolicy: how often and how fast a failed task is retried, as Python
// code builds it. A plain value holder; range rules apply only when a builder
// converts it into the model's RetryPolicy.
#include <cstdint>

#include "core/model/task.hpp"
#include "core/model/task_settings.hpp"
#include "py/binding/borrow_flag.hpp"
#include "py/binding/py_error.hpp"

namespace tamzel::py {

// The three values exactly as the model's checked conversion takes them, so
// handing them to a builder needs no copy of its own.
using RetryPolicyValues = tamzel::RetrySettings;

struct RetryPolicyState : RetryPolicyValues {
  explicit RetryPolicyState(const RetryPolicyValues& values) : RetryPolicyValues(values) {}
  BorrowFlag borrow;
};

PyResult<PyTypeObject*> retry_policy_type();

// A new PyRetryPolicy holding a copy of `values`.
PyResult<OwnedRef> make_retry_policy(const RetryPolicyValues& values);

// Converter for a backoff multiplier: a float (or anything with a float
// conversion) that stays finite as a 32-bit float. A NaN or an infinity
// could never be stored in a snapshot and read back, so it is refused when
// the policy is made or changed, with the builder's invalid-number text.
PyResult<double> read_backoff_multiplier(PyObject* obj);

// Converter for arguments: a PyRetryPolicy object, whose values are copied
// under a shared borrow.
PyResult<RetryPolicyValues> read_retry_policy(PyObject* obj);

// The model's policy as Python sees it: the delay as float seconds, the
// 32-bit multiplier widened (1.1f reads 1.100000023841858), no maximum delay.
RetryPolicyValues retry_policy_values_from(const tamzel::RetryPolicy& policy);

}  // namespace tamzel::py
