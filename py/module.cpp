#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tamzel", "Python module for Tamzel workflow library.", 0, nullptr,
    module_slots,          nullptr,   nullptr,                                      nullptr,
};

PyMODINIT_FUNC PyInit__tamzel() { return PyModuleDef_Init(&module_def); }
