// Module initialisation of pelora.pelora: multi-phase, once per process.
#include "client.hpp"
#include "coro.hpp"
#include "docstrings.hpp"
#include "methods.hpp"
#include "state.hpp"

#include <atomic>

namespace pelora {

State* state = nullptr;

// The state lives for the rest of the process, not in the module object: the
// module loads once per process, and objects of its types can outlive the
// module object at interpreter exit (their dealloc still reads the state).
static State process_state;

// The one interpreter the module belongs to. Interpreters with a GIL of their
// own may import at the same time, hence the atomic claim.
static std::atomic<PyInterpreterState*> loaded_interpreter{nullptr};

static PyObject* module_create(PyObject* spec, PyModuleDef* def) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    PyInterpreterState* owner = nullptr;
    if (!loaded_interpreter.compare_exchange_strong(owner, interp) && owner != interp) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (state) {
        PyErr_SetString(PyExc_ImportError,
                        "Module 'pelora' has already been imported. Re-initialisation is not supported.");
        return nullptr;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name.get());
    if (!module) return nullptr;
    // The state is not the module's: module_exec fills process_state.
    (void)def;
    return module;
}

static void intern_all(State* s) {
#define PELORA_INTERN(n) s->str.n = check(PyUnicode_InternFromString(#n)).release();
    PELORA_NAMES(PELORA_INTERN)
#undef PELORA_INTERN
#define PELORA_KEY(n, name, kind) s->quote.keys[(n) - 1] = check(PyUnicode_InternFromString(#name)).release();
    QF_PRICING_FIELDS(PELORA_KEY)
#undef PELORA_KEY
    s->close_reason_default = check(PyUnicode_InternFromString("Connection closed by the user.")).release();
    s->socket_opened = check(PyUnicode_InternFromString("Socket opened.")).release();
    s->socket_closed = check(PyUnicode_InternFromString("Socket closed.")).release();
    s->empty_bytes = check(PyBytes_FromStringAndSize("", 0)).release();
}

static void set_attr(PyObject* module, const char* name, Ref value) {
    check(PyModule_AddObjectRef(module, name, value.get()));
}

static Ref import_from(const char* module, const char* name) {
    Ref m = check(PyImport_ImportModule(module));
    return check(PyObject_GetAttrString(m.get(), name));
}

static void module_exec_body(PyObject* module) {
    State* s = &process_state;
    *s = State{};
    s->globals = Py_NewRef(PyModule_GetDict(module));  // kept: see process_state
    intern_all(s);
    state = s;

    // The classes, with the library types they build on.
    Ref picows_core = check(PyImport_ImportModule("picows.picows"));
    Ref ws_listener = check(PyObject_GetAttrString(picows_core.get(), "WSListener"));
    for (const char* n : {"WSCloseInfo", "WSCloseHandshake", "MemoryBuffer"})
        Ref probe = check(PyObject_GetAttrString(picows_core.get(), n));
    Ref frame_type = check(PyObject_GetAttrString(picows_core.get(), "WSFrame"));
    Ref transport_type = check(PyObject_GetAttrString(picows_core.get(), "WSTransport"));
    if (!PyType_Check(frame_type.get()) || !PyType_Check(transport_type.get()) || !PyType_Check(ws_listener.get()))
        raise(PyExc_ImportError, "picows.picows does not provide the expected types");
    s->frame_type = reinterpret_cast<PyTypeObject*>(frame_type.release());
    s->transport_type = reinterpret_cast<PyTypeObject*>(transport_type.release());
    if (!init_coroutine_type(module) || !init_method_type(module)) raise_pending();
    add_frame_check(module);
    s->pelora_type = init_pelora_type(module);
    s->listener_type = init_listener_type(module, ws_listener.get());

    // Module-level statements.
    set_attr(module, "__author__", check(PyUnicode_FromString("The pelora developers")));
    for (const char* n : {"ssl", "time", "random", "signal", "orjson", "logging", "asyncio"})
        set_attr(module, n, check(PyImport_ImportModule(n)));
    set_attr(module, "wraps", import_from("functools", "wraps"));
    for (const char* n : {"ws_connect", "WSMsgType", "WSCloseCode", "WSError", "WSAutoPingStrategy"})
        set_attr(module, n, import_from("picows", n));
    Ref module_name = check(PyObject_GetAttrString(module, "__name__"));
    Ref logging = global(s->str.logging);
    set_attr(module, "logger", call_method(logging.get(), s->str.getLogger, module_name.get()));

    // The methods: the client's first, then the listener's.
    add_pelora_methods(s->pelora_type);
    add_listener_methods(s->listener_type);
    set_attr(module, "Pelora", Ref::borrow(reinterpret_cast<PyObject*>(s->pelora_type)));
    set_attr(module, "PeloraListener", Ref::borrow(reinterpret_cast<PyObject*>(s->listener_type)));
    // The message path defines decode_frame; its docstring, like every other
    // of the module, is the stub's.
    static PyMethodDef decode_frame_documented = decode_frame_def;
    decode_frame_documented.ml_doc = doc::decode_frame;
    set_attr(module, "decode_frame", check(PyCFunction_NewEx(&decode_frame_documented, nullptr, module_name.get())));
}

static int module_exec(PyObject* module) {
    int rc = guard([&] { module_exec_body(module); return 0; }, -1);
    if (rc < 0) state = nullptr;  // a failed import may be retried
    return rc;
}

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // Any interpreter may try: every one but the first is refused in
    // module_create with the module's own message, before anything is shared.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

static PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "pelora",
    .m_doc = doc::module_doc,
    .m_size = 0,  // no per-module state: see process_state
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace pelora

PyMODINIT_FUNC PyInit_pelora(void) { return PyModuleDef_Init(&pelora::module_def); }
