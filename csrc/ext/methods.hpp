// Host-visible methods with real signatures. A `Method` is a callable with an
// attribute dictionary (name, qualname, doc, module, annotations) and a
// `__signature__` built from its parameter table, so inspect.signature and
// functools.wraps see what they see on a Python function. It binds like a
// function; it also serves as the wrapper that `run_in_thread` returns.
#pragma once

#include "py.hpp"

namespace pelora {

enum class Default { Required, None, False, Zero, Five };

struct Param {
    const char* name = nullptr;
    Default dflt = Default::Required;
    const char* annotation = nullptr;  // a builtin's name ("object", "int", "list"), or nullptr
};

inline constexpr int kMaxParams = 4;

// Receives the instance (nullptr for a static method) and one borrowed
// argument per parameter, defaults filled in.
using MethodImpl = Ref (*)(PyObject* self, PyObject* const* args);

// Written with designated initialisers; what a row leaves out is off/absent.
struct MethodSpec {
    const char* name = nullptr;
    MethodImpl impl = nullptr;
    Param params[kMaxParams] = {};
    int nparams = 0;
    bool is_static = false;
    bool is_coroutine = false;
    const char* return_annotation = nullptr;  // "None", "list", or nullptr for none
    const char* doc = nullptr;
};

// Binds `args` (nargs positional, then one per name of kwnames) to the n
// parameters `names`, as Python binds positional-or-keyword parameters:
// out[i] is the argument for names[i], or nullptr when none was given.
void bind_arguments(const char* fname, const char* const* names, int n, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);

// A TypeError naming the first parameter without an argument, if any.
void require_arguments(const char* fname, const char* const* names, int n, PyObject* const* bound);

// Adds each spec of `specs` (terminated by a null name) to `type`'s dict.
void add_methods(PyTypeObject* type, const MethodSpec* specs);

// The wrapper that run_in_thread's decorator makes around `func`: a
// coroutine function whose calls run `func` in a worker thread.
Ref make_thread_wrapper(PyObject* func);

PyTypeObject* init_method_type(PyObject* module);

}  // namespace pelora
