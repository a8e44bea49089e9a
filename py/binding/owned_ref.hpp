#pragma once
// OwnedRef: one strong reference to a Python object, released when the holder
// goes. Every reference this module keeps beyond a single C API call lives in
// one, so no path (early return, error value, C++ exception) leaks or
// double-releases a reference. Destroy it only while attached to the
// interpreter (see give_back for the one exception).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tamzel::py {

// Releases one reference. Left undone on a thread without a thread state:
// only a thread that the interpreter's end is unwinding gets here so (see
// interpreter_end.hpp), and the object is the finalizing thread's to touch
// now; the reference is left to the process's end. A release that runs
// Python code (a __del__) which the end interrupts parks the thread.
void give_back(PyObject* obj) noexcept;

class OwnedRef {
 public:
  OwnedRef() = default;
  // Takes over a new reference (the result of a C API call that returns one).
  static OwnedRef steal(PyObject* obj) { return OwnedRef(obj); }
  // Adds a reference to a borrowed object.
  static OwnedRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return OwnedRef(obj);
  }
  static OwnedRef none() { return borrow(Py_None); }

  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.obj_, nullptr));
    return *this;
  }
  ~OwnedRef() {
    if (obj_ != nullptr) give_back(obj_);
  }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // A second strong reference to the same object.
  OwnedRef clone() const { return borrow(obj_); }
  // Hands the reference to the caller (typically the interpreter).
  [[nodiscard]] PyObject* release() { return std::exchange(obj_, nullptr); }
  void reset(PyObject* new_ref = nullptr) {
    PyObject* old = std::exchange(obj_, new_ref);
    if (old != nullptr) give_back(old);
  }

 private:
  explicit OwnedRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace tamzel::py
