/*
 * Binds a call's arguments to a Signature through one Binder per call. Positional values fill the
 * leading positional-or-keyword slots, each keyword is then matched by name against every slot,
 * and finish refuses the first required slot left empty. A slot stays nullptr until it is given,
 * which is how both repeated and absent arguments are recognised.
 */
#include "py/binding/args.hpp"

#include <cassert>
#include <string>

namespace tamzel::py {

PyError argument_error(const char* name, PyError cause) {
  // Only a TypeError gets the parameter's name: an int given for a str parameter 'name' becomes
  // "argument 'name': 'int' object cannot be converted to 'str'".
  if (!cause.matches(PyExc_TypeError)) return cause;
  std::string message = "argument '";
  message += name;
  message += "': ";
  message += cause.message();
  return PyError::type_error(std::move(message));
}

// The assignment shared by both calling conventions.
class Binder {
 public:
  explicit Binder(const Signature& sig) : sig_(sig), bound_(&sig) {
    // The values array has kMaxParams slots indexed like sig.params, so a signature may not have
    // more parameters than that.
    assert(sig.params.size() <= BoundArgs::kMaxParams);
  }

  PyResult<void> positional(PyObject* const* args, Py_ssize_t nargs) {
    // Counting stops at the first keyword-only parameter. With two positional-or-keyword
    // parameters and three values, the call fails with "run() takes 2 positional arguments but 3
    // were given".
    std::size_t allowed = 0;
    while (allowed < sig_.params.size() && sig_.params[allowed].kind == ParamKind::PositionalOrKeyword) ++allowed;
    const auto given = static_cast<std::size_t>(nargs);
    if (given > allowed) {
      std::string message = prefix() + "takes " + std::to_string(allowed) + " positional argument" +
                            (allowed == 1 ? "" : "s") + " but " + std::to_string(given) +
                            (given == 1 ? " was" : " were") + " given";
      return Err{PyError::type_error(std::move(message))};
    }
    for (std::size_t i = 0; i < given; ++i) bound_.values_[i] = args[i];
    return {};
  }

  PyResult<void> keyword(PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name)) return Err{PyError::type_error(prefix() + "keywords must be strings")};
    for (std::size_t i = 0; i < sig_.params.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(name, sig_.params[i].name) != 0) continue;
      // A filled slot means this parameter already came positionally or by an earlier keyword;
      // this relies on positional() running before any keyword().
      if (bound_.values_[i] != nullptr) {
        return Err{PyError::type_error(prefix() + "got multiple values for argument '" + sig_.params[i].name + "'")};
      }
      bound_.values_[i] = value;
      return {};
    }
    TAMZEL_TRY_ASSIGN(std::string text, str_of(name));
    return Err{PyError::type_error(prefix() + "got an unexpected keyword argument '" + text + "'")};
  }

  PyResult<BoundArgs> finish() {
    for (std::size_t i = 0; i < sig_.params.size(); ++i) {
      const Param& param = sig_.params[i];
      // Omitted optional parameters stay nullptr for read_or to replace; only the first missing
      // required one is reported.
      if (!param.required || bound_.values_[i] != nullptr) continue;
      const char* kind = param.kind == ParamKind::KeywordOnly ? "keyword-only" : "positional";
      return Err{PyError::type_error(prefix() + "missing 1 required " + kind + " argument: '" + param.name + "'")};
    }
    return bound_;
  }

 private:
  std::string prefix() const { return std::string(sig_.function) + "() "; }

  const Signature& sig_;
  BoundArgs bound_;
};

PyResult<BoundArgs> bind(const Signature& sig, FastArgs call) {
  Binder binder(sig);
  // PyVectorcall_NARGS strips the offset flag from nargsf; the keyword values sit in args right
  // after the positional ones, at nargs + i.
  TAMZEL_TRY(binder.positional(call.args, PyVectorcall_NARGS(call.nargs)));
  if (call.kwnames != nullptr) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(call.nargs);
    const Py_ssize_t nkw = PyTuple_GET_SIZE(call.kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      TAMZEL_TRY(binder.keyword(PyTuple_GET_ITEM(call.kwnames, i), call.args[nargs + i]));
    }
  }
  return binder.finish();
}

PyResult<BoundArgs> bind(const Signature& sig, TupleArgs call) {
  Binder binder(sig);
  TAMZEL_TRY(binder.positional(reinterpret_cast<PyTupleObject*>(call.args)->ob_item, PyTuple_GET_SIZE(call.args)));
  if (call.kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(call.kwargs, &pos, &name, &value)) {
      TAMZEL_TRY(binder.keyword(name, value));
    }
  }
  return binder.finish();
}

}  // namespace tamzel::py
