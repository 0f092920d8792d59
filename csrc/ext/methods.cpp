/*
 * Implements the callable object that exposes C++ functions to Python as if they were Python
 * functions, in two kinds that share one struct and one type. Table-driven methods are made by
 * add_methods; a call passes through method_vectorcall, which checks self, binds the arguments and
 * runs the spec's impl. Thread wrappers are made by make_thread_wrapper; a call packs its
 * arguments into a coroutine that runs the wrapped callable through asyncio.to_thread. Both kinds
 * are allocated from the static method_type, so init_method_type has to succeed before either
 * maker is used.
 */
#include "methods.hpp"

#include "coro.hpp"
#include "state.hpp"

#include <structmember.h>

namespace pelora {

// The vectorcall pointer decides which kind an object is. A table method has spec and owner set
// and func null; a thread wrapper has func set and the other two null, so code shared by both must
// test before it dereferences.
struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodSpec* spec;  // null for a thread wrapper
    PyTypeObject* owner;     // class whose instances a method accepts as self
    PyObject* func;          // a thread wrapper's wrapped callable
    PyObject* signature;     // built on first use
};

// Set once by init_method_type; both makers allocate from it.
static PyTypeObject* method_type = nullptr;

// Results are treated as borrowed: bind_args stores them without owning them, and build_signature
// takes its own reference. A new default must therefore be an immortal object too. Null, without
// an error set, means the parameter is required.
static PyObject* default_value(Default d) {
    switch (d) {
        case Default::None: return Py_None;
        case Default::False: return Py_False;
        case Default::Zero: return PyLong_FromLong(0);  // small ints are immortal
        case Default::Five: return PyLong_FromLong(5);
        case Default::Required: break;
    }
    return nullptr;
}

void bind_arguments(const char* fname, const char* const* names, int n, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
    // Without this check surplus positionals would be dropped silently, because the copy below
    // stops at n.
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", fname, n,
                     n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        raise_pending();
    }
    // Clears the slots past the positionals as well, since null is what later marks a parameter as
    // not given.
    for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int i = 0;
        for (; i < n; ++i)
            if (PyUnicode_EqualToUTF8(key, names[i])) break;
        if (i == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            raise_pending();
        }
        // A filled slot means the value came by position or from an earlier keyword. For names a,
        // b the call f(1, a=2) finds out[0] already set and fails.
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[i]);
            raise_pending();
        }
        // Keyword values follow the positionals in the same array. For names a, b the call f(1,
        // b=2) has nargs 1, so key 0 matches i = 1 and out[1] becomes args[1]. The pointers stay
        // borrowed from the caller.
        out[i] = args[nargs + k];
    }
}

// Reports the lowest-numbered gap only, because raise_pending throws. Defaults must be filled in
// beforehand, or optional parameters would count as missing.
void require_arguments(const char* fname, const char* const* names, int n, PyObject* const* bound) {
    for (int i = 0; i < n; ++i) {
        if (bound[i]) continue;
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, names[i]);
        raise_pending();
    }
}

// Binds positional and keyword arguments to the method's parameters.
static void bind_args(const MethodSpec* spec, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, PyObject** out) {
    // The spec's nparams must not exceed kMaxParams, the size of both this names array and the
    // caller's bound array.
    const int n = spec->nparams;
    const char* names[kMaxParams];
    for (int i = 0; i < n; ++i) names[i] = spec->params[i].name;
    // Defaults go in after binding; filled in earlier, they would make a keyword argument look
    // like a second value for its parameter.
    bind_arguments(spec->name, names, n, args, nargs, kwnames, out);
    for (int i = 0; i < n; ++i)
        if (!out[i]) out[i] = default_value(spec->params[i].dflt);
    require_arguments(spec->name, names, n, out);
}

// Calls a table method. Self arrives as args[0] whether the call came through a bound method or
// directly through the class, so one check covers both.
static PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* m = reinterpret_cast<MethodObject*>(callable);
    // Strips the flag bit that vectorcall may set in nargsf beside the count.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return guard_ref([&]() -> Ref {
        const MethodSpec* spec = m->spec;
        PyObject* self = nullptr;
        if (!spec->is_static) {
            if (nargs < 1 || !PyObject_TypeCheck(args[0], m->owner)) {
                PyErr_Format(PyExc_TypeError, "%s() needs a '%s' instance as its first argument", spec->name,
                             m->owner->tp_name);
                raise_pending();
            }
            self = args[0];
            // Pointer and count move together, so args + nargs still marks the first keyword
            // value. For obj.m(7, x=8) the array is obj, 7, 8 with nargs 2; afterwards it is 7, 8
            // with nargs 1, and x is read from args[1].
            ++args;
            --nargs;
        }
        PyObject* bound[kMaxParams] = {};
        bind_args(spec, args, nargs, kwnames, bound);
        return spec->impl(self, bound);
    });
}

// Awaiting a thread wrapper's call: func(*args, **kwargs) in a worker thread.
static Coro thread_call_body(Frame& f) {
    // The order must match the initialiser list that wrapper_vectorcall passes to make_coroutine.
    enum Slot { FUNC, ARGS, KWARGS, SLOT_COUNT };
    static_assert(SLOT_COUNT <= Frame::kSlots);
    // Borrowed from the frame's slots, which own the three objects.
    PyObject* func = f.slot[FUNC].get();
    PyObject* args = f.slot[ARGS].get();
    PyObject* kwargs = f.slot[KWARGS].get();
    // Declared outside the block so that it alone outlives it: the temporaries are released before
    // the coroutine suspends, and no reference is left in the C++ frame where the garbage
    // collector cannot see it.
    Ref running;
    {
        Ref functools = check(PyImport_ImportModule("functools"));
        Ref partial_type = check(PyObject_GetAttrString(functools.get(), "partial"));
        // Folds callable and arguments into one functools.partial, so to_thread needs a single
        // positional argument. A call f(1, k=2) becomes to_thread(partial(f, 1, k=2)).
        Ref pargs = check(PyTuple_New(PyTuple_GET_SIZE(args) + 1));
        PyTuple_SET_ITEM(pargs.get(), 0, Py_NewRef(func));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
            PyTuple_SET_ITEM(pargs.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
        Ref job = check(PyObject_Call(partial_type.get(), pargs.get(), kwargs));
        Ref to_thread = getattr(global(state->str.asyncio).get(), state->str.to_thread);
        // This only creates to_thread's coroutine; the worker thread gets its job once the
        // co_await below drives it.
        running = call(to_thread.get(), job.get());
    }
    co_return co_await std::move(running);
}

// Calls a thread wrapper. Nothing of func runs here; the result is a coroutine to be awaited.
static PyObject* wrapper_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* m = reinterpret_cast<MethodObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return guard_ref([&]() -> Ref {
        // The argument array is valid only during this call, while the coroutine runs later, so
        // positionals and keywords are copied into objects that own their references.
        Ref pos = check(PyTuple_New(nargs));
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(pos.get(), i, Py_NewRef(args[i]));
        Ref kw = check(PyDict_New());  // a fresh mapping for every call
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k)
            check(PyDict_SetItem(kw.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]));
        // Read on each call because the attribute can be replaced after creation, as
        // functools.wraps does; the coroutine then carries the current name. A value that is not a
        // str fails in PyUnicode_AsUTF8 and raises.
        Ref qualname = check(PyObject_GetAttrString(callable, "__qualname__"));
        const char* name = PyUnicode_AsUTF8(qualname.get());
        if (!name) raise_pending();
        return make_coroutine(thread_call_body, name, {m->func, pos.get(), kw.get()});
    });
}

// Resolves an annotation's name to the object itself, so inspect shows the class int rather than
// the string. An unknown name raises AttributeError.
static Ref builtin(const char* name) {
    if (strcmp(name, "None") == 0) return none();
    Ref builtins = check(PyImport_ImportModule("builtins"));
    return check(PyObject_GetAttrString(builtins.get(), name));
}

static Ref make_method(const MethodSpec* spec, PyTypeObject* owner) {
    auto* m = PyObject_GC_New(MethodObject, method_type);
    if (!m) raise_pending();
    // PyObject_GC_New leaves these fields uninitialised, so each is set before the object is
    // tracked or can be deallocated. From the steal below on, a throwing check releases a
    // half-built method through method_dealloc.
    m->vectorcall = method_vectorcall;
    m->spec = spec;
    m->owner = reinterpret_cast<PyTypeObject*>(Py_NewRef(owner));
    m->func = nullptr;
    m->signature = nullptr;
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(m));
    PyObject_GC_Track(self.get());

    PyObject* obj = self.get();
    Ref owner_name = check(PyType_GetQualName(owner));
    Ref qualname = check(PyUnicode_FromFormat("%U.%s", owner_name.get(), spec->name));
    Ref module = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(owner), "__module__"));
    // The metadata goes into the instance's managed dict, as ordinary attributes that Python code
    // can read and replace.
    check(PyObject_SetAttrString(obj, "__name__", check(PyUnicode_FromString(spec->name)).get()));
    check(PyObject_SetAttrString(obj, "__qualname__", qualname.get()));
    check(PyObject_SetAttrString(obj, "__module__", module.get()));
    check(PyObject_SetAttrString(obj, "__doc__", spec->doc ? check(PyUnicode_FromString(spec->doc)).get() : Py_None));
    Ref annotations = check(PyDict_New());
    for (int i = 0; i < spec->nparams; ++i)
        if (spec->params[i].annotation)
            check(PyDict_SetItemString(annotations.get(), spec->params[i].name,
                                       builtin(spec->params[i].annotation).get()));
    if (spec->return_annotation)
        check(PyDict_SetItemString(annotations.get(), "return", builtin(spec->return_annotation).get()));
    check(PyObject_SetAttrString(obj, "__annotations__", annotations.get()));
    if (spec->is_coroutine) {
        // What inspect.markcoroutinefunction sets: iscoroutinefunction() is true.
        Ref inspect = check(PyImport_ImportModule("inspect"));
        Ref mark = check(PyObject_GetAttrString(inspect.get(), "_is_coroutine_mark"));
        check(PyObject_SetAttrString(obj, "_is_coroutine_marker", mark.get()));
    }
    return self;
}

// The null spec makes method_get_signature raise AttributeError. The coroutine mark is set without
// condition, since calling a wrapper returns a coroutine.
Ref make_thread_wrapper(PyObject* func) {
    auto* m = PyObject_GC_New(MethodObject, method_type);
    if (!m) raise_pending();
    m->vectorcall = wrapper_vectorcall;
    m->spec = nullptr;
    m->owner = nullptr;
    m->func = Py_NewRef(func);
    m->signature = nullptr;
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(m));
    PyObject_GC_Track(self.get());
    Ref inspect = check(PyImport_ImportModule("inspect"));
    Ref mark = check(PyObject_GetAttrString(inspect.get(), "_is_coroutine_mark"));
    check(PyObject_SetAttrString(self.get(), "_is_coroutine_marker", mark.get()));
    check(PyObject_SetAttrString(self.get(), "__qualname__", check(PyUnicode_FromString("run_in_thread.<locals>.wrapper")).get()));
    return self;
}

// Requires a type whose tp_dict already exists. A spec whose name is already in that dict replaces
// the entry.
void add_methods(PyTypeObject* type, const MethodSpec* specs) {
    for (const MethodSpec* s = specs; s->name; ++s) {
        Ref m = make_method(s, type);
        // The staticmethod object keeps attribute access from binding an instance, which matches
        // method_vectorcall skipping the self check.
        if (s->is_static) m = check(PyStaticMethod_New(m.get()));
        check(PyDict_SetItemString(type->tp_dict, s->name, m.get()));
    }
    // Writing to tp_dict directly bypasses the type's attribute caches, so they have to be
    // invalidated by hand.
    PyType_Modified(type);
}

// inspect.Signature of a method, from its parameter table.
static Ref build_signature(MethodObject* m) {
    const MethodSpec* spec = m->spec;
    Ref inspect = check(PyImport_ImportModule("inspect"));
    Ref parameter = check(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature = check(PyObject_GetAttrString(inspect.get(), "Signature"));
    Ref empty = check(PyObject_GetAttrString(parameter.get(), "empty"));
    Ref pos_or_kw = check(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    Ref params = check(PyList_New(0));
    // Builds one inspect.Parameter and appends it. A row named count with Default::Zero and
    // annotation "int" becomes Parameter("count", POSITIONAL_OR_KEYWORD, default=0,
    // annotation=int).
    auto add = [&](const char* name, PyObject* dflt, PyObject* annotation) {
        Ref kwargs = check(Py_BuildValue("{sOsO}", "default", dflt, "annotation", annotation));
        Ref args = check(Py_BuildValue("(sO)", name, pos_or_kw.get()));
        Ref p = check(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
        check(PyList_Append(params.get(), p.get()));
    };
    // Self is listed for instance methods because inspect drops the first parameter when it
    // describes a bound method.
    if (!spec->is_static) add("self", empty.get(), empty.get());
    for (int i = 0; i < spec->nparams; ++i) {
        const Param& p = spec->params[i];
        // Parameter.empty stands for no default; the null from default_value cannot be passed on
        // as an object.
        Ref dflt = p.dflt == Default::Required ? empty : Ref::borrow(default_value(p.dflt));
        add(p.name, dflt.get(), p.annotation ? builtin(p.annotation).get() : empty.get());
    }
    Ref ret = spec->return_annotation ? builtin(spec->return_annotation) : empty;
    Ref kwargs = check(Py_BuildValue("{sO}", "return_annotation", ret.get()));
    Ref args = check(PyTuple_Pack(1, params.get()));
    return check(PyObject_Call(signature.get(), args.get(), kwargs.get()));
}

static PyObject* method_get_signature(PyObject* self, void*) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    if (!m->spec) {  // a wrapper: inspect follows __wrapped__ instead
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    // Built on first access and then kept for the object's life. A failed build stores nothing, so
    // the next access tries again.
    if (!m->signature) {
        PyObject* sig = guard_ref([&] { return build_signature(m); });
        if (!sig) return nullptr;
        m->signature = sig;
    }
    return Py_NewRef(m->signature);
}

// Access through the class yields the object itself, and access through an instance yields a bound
// method that puts the instance first in the arguments.
static PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// A method and its class refer to each other, through owner and the class dict, so the collector
// must see each reference held here. The type is visited because instances of a heap type own a
// reference to it.
static int method_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(m->owner);
    Py_VISIT(m->func);
    Py_VISIT(m->signature);
    PyObject_VisitManagedDict(self, visit, arg);
    return 0;
}

// Also the release step of method_dealloc, so it has to cope with fields that are already null;
// Py_CLEAR does.
static int method_clear(PyObject* self) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    Py_CLEAR(m->owner);
    Py_CLEAR(m->func);
    Py_CLEAR(m->signature);
    PyObject_ClearManagedDict(self);
    return 0;
}

static void method_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // Untracked first, so that a collection triggered by the releases below cannot traverse a
    // partly cleared object.
    PyObject_GC_UnTrack(self);
    method_clear(self);
    tp->tp_free(self);
    // The instance's reference to its type goes last, since tp_free is still read from the type
    // just before.
    Py_DECREF(tp);
}

static PyObject* method_repr(PyObject* self) {
    Ref q = Ref::steal(PyObject_GetAttrString(self, "__qualname__"));
    if (!q) return nullptr;
    return PyUnicode_FromFormat("<function %U>", q.get());
}

// PyType_FromModuleAndSpec reads this entry to set the type's vectorcall offset; without it the
// interpreter could not find the per-object function pointer.
static PyMemberDef method_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MethodObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The managed dict is not visible from Python by itself; the __dict__ entry exposes it.
static PyGetSetDef method_getset[] = {
    {"__signature__", method_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyType_Slot method_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
    {Py_tp_members, method_members},
    {Py_tp_getset, method_getset},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call obj.m(x) with obj as first argument and no bound
// method in between, so method_descr_get and method_vectorcall must keep agreeing on where self
// goes. Instantiation from Python is disallowed because such an object would lack its vectorcall
// pointer and fields.
static PyType_Spec method_spec = {
    .name = "pelora.pelora.function",
    .basicsize = sizeof(MethodObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
             Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = method_slots,
};

// Returns null with the Python error set on failure. The static keeps the reference, so the
// returned pointer is borrowed.
PyTypeObject* init_method_type(PyObject* module) {
    method_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &method_spec, nullptr));
    return method_type;
}

}  // namespace pelora
