// The Python interpreter the suites run under in the sanitizer build.
// python3.13 links neither the sanitizers' runtimes nor libstdc++, yet
// AddressSanitizer's runtime must be the first library of the process (the
// instrumented module cannot bring it in when imported), and libstdc++ must
// be there before it to have its allocations and exceptions intercepted.
// Linked with both and with libpython, this program is that interpreter.
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
