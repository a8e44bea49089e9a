/*
 * Fills a module from registration rows and keeps its `__all__` in step. Each name goes into
 * `__all__` first, then onto the module. `__all__` is fetched, or created empty when absent, on
 * every addition.
 */
#include "py/binding/module_setup.hpp"

#include <string>

#include "py/binding/convert.hpp"

namespace tamzel::py {

namespace {

PyResult<OwnedRef> all_list(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);
  PyObject* found = nullptr;
  // PyDict_GetItemStringRef gives 1 with a new reference in `found`, 0 when the key is absent, and
  // -1 on failure; checked_flag turns -1 into the Err.
  TAMZEL_TRY_ASSIGN(bool present, checked_flag(PyDict_GetItemStringRef(dict, "__all__", &found)));
  if (!present) {
    // The dictionary keeps its own reference to the new list, and the returned OwnedRef keeps
    // another, so the caller appends to the list the module now holds.
    TAMZEL_TRY_ASSIGN(OwnedRef list, checked(PyList_New(0)));
    TAMZEL_TRY(checked_status(PyDict_SetItemString(dict, "__all__", list.get())));
    return list;
  }
  OwnedRef all = OwnedRef::steal(found);
  if (!PyList_Check(all.get())) {
    return Err{PyError::type_error("the module's __all__ must be a list")};
  }
  return all;
}

}  // namespace

PyResult<void> add_to_module(PyObject* module, const char* name, OwnedRef value) {
  TAMZEL_TRY_ASSIGN(OwnedRef all, all_list(module));
  TAMZEL_TRY_ASSIGN(OwnedRef text, checked(PyUnicode_FromString(name)));
  TAMZEL_TRY(checked_status(PyList_Append(all.get(), text.get())));
  // PyModule_AddObjectRef takes its own reference, so the one in `value` is released when this
  // returns.
  return checked_status(PyModule_AddObjectRef(module, name, value.get()));
}

PyResult<OwnedRef> module_function(PyObject* module, PyMethodDef* def) {
  TAMZEL_TRY_ASSIGN(OwnedRef module_name, checked(PyModule_GetNameObject(module)));
  return checked(PyCFunction_NewEx(def, module, module_name.get()));
}

PyResult<void> require_main_interpreter(PyObject* module) {
  // In the main interpreter this returns success; elsewhere it raises ImportError naming the
  // module.
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return {};
  TAMZEL_TRY_ASSIGN(OwnedRef name, checked(PyModule_GetNameObject(module)));
  TAMZEL_TRY_ASSIGN(std::string text, str_of(name.get()));
  return Err{PyError::of_type([] { return PyExc_ImportError; },
                              "module " + text + " does not support loading in subinterpreters")};
}

PyResult<void> register_all(PyObject* module, std::span<const Registration> rows) {
  // A non-module is refused before any row runs, so no `make` is called on it.
  if (!PyModule_Check(module)) return Err{conversion_error(module, "module")};
  for (const Registration& row : rows) {
    TAMZEL_TRY_ASSIGN(OwnedRef value, row.make(module));
    TAMZEL_TRY(add_to_module(module, row.name, std::move(value)));
  }
  return {};
}

}  // namespace tamzel::py
