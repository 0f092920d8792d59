// PeloraListener: the picows listener of one connection. A heap subtype of
// the Cython WSListener whose overrides picows calls through its override
// check; its fields live past the base's (negative basicsize).
#include "client.hpp"
#include "docstrings.hpp"
#include "feed_text.hpp"
#include "fragments.hpp"
#include "methods.hpp"
#include "state.hpp"

namespace pelora {

namespace {

struct ListenerData {
    Ref _parent;    // the client, or None
    Ref _loop;
    Ref _ping_msg;  // the empty payload of every ping
    TextFragments fragments;  // this connection's fragmented text message, if any
    bool _adopted;  // its connection is the client's current one
    bool _orphaned;  // its cycle gave up on the attempt: a connection made now is closed
};

ListenerData* data_of(PyObject* self) {
    return static_cast<ListenerData*>(PyObject_GetTypeData(self, state->listener_type));
}

// The fields of a listener whose __init__ has run (picows's base __new__ alone
// leaves them empty).
ListenerData* initialised(PyObject* self) {
    ListenerData* d = data_of(self);
    if (!d->_loop) raise(PyExc_RuntimeError, "PeloraListener.__init__() was not called");
    return d;
}

// The client behind a reference to the listener's parent, held by the caller.
PeloraObject* client_of(const Ref& parent) {
    PyObject* p = parent.get();
    return p && p != Py_None ? as_client(p) : nullptr;
}

void require_type(PyObject* v, PyTypeObject* type, const char* name) {
    if (PyObject_TypeCheck(v, type)) return;
    PyErr_Format(PyExc_TypeError, "%s must be a %s, not %.200s", name, type->tp_name, Py_TYPE(v)->tp_name);
    raise_pending();
}

// The WSMsgType members a frame is tested against, kept in module state. The
// module's WSMsgType is looked up at each frame; each member is fetched when
// the dispatch first reaches it, and again only once that object changes
// (enum members cannot be rebound).
FrameTypes& frame_types(PyObject* cls) {
    FrameTypes& cached = state->frame_types;
    if (cls != cached.owner) {
        Py_XSETREF(cached.owner, Py_NewRef(cls));
        for (PyObject** member : {&cached.text, &cached.pong, &cached.close, &cached.continuation, &cached.binary})
            Py_CLEAR(*member);
    }
    return cached;
}

PyObject* member(FrameTypes& types, PyObject* FrameTypes::*slot, PyObject* name) {
    PyObject*& cached = types.*slot;
    if (!cached) cached = getattr(types.owner, name).release();
    return cached;
}

// Frame types are enum members; compare by identity first, then by value.
// An __eq__ may run anything, a frame that refills the cache included: the
// member is held through the comparison.
bool is_type(PyObject* msg_type, PyObject* member) {
    if (msg_type == member) return true;
    Ref held = Ref::borrow(member);
    return check(PyObject_RichCompareBool(msg_type, held.get(), Py_EQ));
}

PyObject* send_user_specific_ping(PyObject* self, PyObject* transport) {
    return guard_ref([&] {
        require_type(transport, state->transport_type, "transport");
        Ref ping = initialised(self)->_ping_msg;  // refused before anything is logged
        log(S().debug, "sending ping");
        call_method(transport, S().send_ping, ping.get());
        return none();
    });
}

PyObject* on_ws_connected(PyObject* self, PyObject* transport) {
    return guard_ref([&]() -> Ref {
        require_type(transport, state->transport_type, "transport");
        // Every call below may run Python code, __init__ called again
        // included: what is used across them is held here, not borrowed.
        ListenerData* d = initialised(self);
        Ref parent = d->_parent, loop = d->_loop;
        PeloraObject* c = client_of(parent);
        if (!c) return none();
        if (c->_close_requested || d->_orphaned) {  // closed while this connection was being made
            send_user_close(c, transport);
            // No cycle waits on an orphan's connection to end it.
            if (d->_orphaned) call_method(transport, S().disconnect);
            return none();
        }
        c->_transport = Ref::borrow(transport);
        d->_adopted = true;
        call_method(c->IS_CONNECTED.get(), S().set);
        _resubscribe(c);
        Ref callback = c->_open_callback;
        fire(loop.get(), callback.get(), state->socket_opened);
        return none();
    });
}

// Logs "Pelora disconnected with code :: <code>, message :: <reason> " (the
// trailing space included: log filters match the line byte for byte),
// answers the close frame unless the client sent one first, disconnects.
void on_close_frame(PyObject* transport, PyObject* frame) {
    Ref reason = call_method(frame, S().get_close_message);
    Ref code = call_method(frame, S().get_close_code);
    Ref code_int = check(PyNumber_Long(code.get()));
    Ref text_reason = reason;
    if (truthy(reason.get())) {
        if (!PyBytes_Check(reason.get())) raise(PyExc_TypeError, "close message must be bytes");
        text_reason = check(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(reason.get()), PyBytes_GET_SIZE(reason.get()),
                                                 "strict"));
    }
    const bool empty = reason.get() == Py_None || !truthy(text_reason.get());
    int overflow = 0;
    const long code_value = PyLong_AsLongAndOverflow(code_int.get(), &overflow);
    if (code_value == -1 && PyErr_Occurred()) raise_pending();
    if (empty && !overflow && code_value == 1000) text_reason = Ref::borrow(state->close_reason_default);
    if (PyUnicode_Check(text_reason.get())) text_reason = log_safe(text_reason.get());
    Ref line = check(PyUnicode_FromFormat("Pelora disconnected with code :: %S, message :: %S ", code_int.get(),
                                          text_reason.get()));
    log(S().info, line.get());
    // The closing handshake: echo the code (picows reads a frame without one
    // as NO_INFO, 0; none goes back then), unless this frame answers ours.
    if (!truthy(getattr(transport, S().is_close_frame_sent).get())) {
        if (code_value == 0) {
            Ref cls = global(S().WSMsgType);
            PyObject* close = member(frame_types(cls.get()), &FrameTypes::close, S().CLOSE);
            call_method(transport, S().send, close, state->empty_bytes);
        } else {
            call_method(transport, S().send_close, code.get(), state->empty_bytes);
        }
    }
    call_method(transport, S().disconnect);
}

// An attribute of a frame. On picows's own frames through the attribute's
// getter: on the path of every text frame, the generic attribute lookup
// would cost as much again as the rest of the dispatch.
Ref frame_attr(PyObject* frame, PyGetSetDef*& getset, PyObject* name) {
    if (!getset) {
        Ref descr = getattr(reinterpret_cast<PyObject*>(state->frame_type), name);
        if (Py_IS_TYPE(descr.get(), &PyGetSetDescr_Type))
            getset = reinterpret_cast<PyGetSetDescrObject*>(descr.get())->d_getset;  // the type keeps it
    }
    return getset && Py_IS_TYPE(frame, state->frame_type) && getset->get ? check(getset->get(frame, getset->closure))
                                                                         : getattr(frame, name);
}

bool fin_of(PyObject* frame) { return truthy(frame_attr(frame, state->frame_fin, S().fin).get()); }

Ref fragment_error(FragmentStep::Error error) {
    switch (error) {
        case FragmentStep::too_big: {
            Ref text = check(PyUnicode_FromFormat("fragmented text message larger than %zu bytes",
                                                  MAX_TEXT_MESSAGE));
            return check(PyObject_CallOneArg(PyExc_ValueError, text.get()));
        }
        case FragmentStep::stray:
            return check(PyObject_CallFunction(PyExc_ValueError, "s",
                                               "continuation frame without a text message to continue"));
        case FragmentStep::interrupted:
            return check(PyObject_CallFunction(PyExc_ValueError, "s",
                                               "fragmented text message cut short by a new message"));
        case FragmentStep::no_memory:
        case FragmentStep::none:
            break;
    }
    return check(PyObject_CallNoArgs(PyExc_MemoryError));
}

// A data frame that is part of a fragmented message, or arrives while one is
// open: errors go to the error callback, a completed message takes the text path.
void on_fragment(ListenerData* d, PyObject* frame, DataFrame kind, bool fin) {
    FragmentStep step;
    if (kind == DataFrame::binary) {
        step = d->fragments.step(kind, fin, nullptr, 0);
    } else {
        Ref view = call_method(frame, S().get_payload_as_memoryview);
        Py_buffer payload;
        check(PyObject_GetBuffer(view.get(), &payload, PyBUF_SIMPLE));
        step = d->fragments.step(kind, fin, static_cast<const uint8_t*>(payload.buf),
                                 static_cast<size_t>(payload.len));
        PyBuffer_Release(&payload);
    }
    Ref parent = d->_parent;
    PeloraObject* c = client_of(parent);
    if (!c) return;
    // The finished message is copied out before any callback runs: a callback
    // may re-enter the listener and release or reuse the reassembly buffer.
    Ref message;
    if (step.deliver == FragmentStep::message)
        message = check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d->fragments.message()),
                                                  static_cast<Py_ssize_t>(d->fragments.size())));
    if (step.error != FragmentStep::none) {
        Ref loop = c->_loop, callback = c->_error_callback;
        Ref exc = fragment_error(step.error);
        fire(loop.get(), callback.get(), exc.get());
    }
    if (step.deliver == FragmentStep::frame) {
        Ref whole = call_method(frame, S().get_payload_as_bytes);
        if (!PyBytes_Check(whole.get())) raise(PyExc_TypeError, "frame payload must be bytes");
        on_data_callback(c, whole.get());
    } else if (message) {
        on_data_callback(c, message.get());
    }
}

// Out of line: make bench's profile and make perf-check count a frame's
// instructions from this function's entry.
[[gnu::noinline]] PyObject* on_ws_frame(PyObject* self, PyObject* transport, PyObject* frame) {
    return guard_ref([&]() -> Ref {
        require_type(transport, state->transport_type, "transport");
        require_type(frame, state->frame_type, "frame");
        Ref msg_type = frame_attr(frame, state->frame_msg_type, S().msg_type);
        Ref cls = global(S().WSMsgType);
        FrameTypes& types = frame_types(cls.get());
        if (is_type(msg_type.get(), member(types, &FrameTypes::text, S().TEXT))) {
            ListenerData* d = initialised(self);
            const bool fin = fin_of(frame);
            if (!fin || d->fragments.open()) {
                on_fragment(d, frame, DataFrame::text, fin);
                return none();
            }
            Ref parent = d->_parent;
            Ref payload = call_method(frame, S().get_payload_as_bytes);
            if (!PyBytes_Check(payload.get())) raise(PyExc_TypeError, "frame payload must be bytes");
            if (PeloraObject* c = client_of(parent)) on_data_callback(c, payload.get());
        } else if (is_type(msg_type.get(), member(types, &FrameTypes::pong, S().PONG))) {
            call_method(transport, S().notify_user_specific_pong_received);
        } else if (is_type(msg_type.get(), member(types, &FrameTypes::close, S().CLOSE))) {
            on_close_frame(transport, frame);
        } else if (is_type(msg_type.get(), member(types, &FrameTypes::continuation, S().CONTINUATION))) {
            on_fragment(initialised(self), frame, DataFrame::continuation, fin_of(frame));
        } else if (is_type(msg_type.get(), member(types, &FrameTypes::binary, S().BINARY))) {
            ListenerData* d = initialised(self);
            const bool fin = fin_of(frame);
            if (!fin || d->fragments.open()) on_fragment(d, frame, DataFrame::binary, fin);
        }
        return none();
    });
}

PyObject* on_ws_disconnected(PyObject* self, PyObject* transport) {
    return guard_ref([&]() -> Ref {
        require_type(transport, state->transport_type, "transport");
        ListenerData* d = initialised(self);
        d->fragments.release();  // a message left open ends with its connection
        Ref parent = d->_parent, loop = d->_loop;  // held across the calls below
        PeloraObject* c = client_of(parent);
        d->_adopted = false;
        if (!c) return none();
        if (c->_transport.get() == transport) {
            c->_transport = none();
            call_method(c->IS_CONNECTED.get(), S().clear);
        }
        Ref callback = c->_close_callback;
        fire(loop.get(), callback.get(), state->socket_closed);
        return none();
    });
}

// The transport's buffer crossed its high (pause) or low (resume) mark.
PyObject* on_write_pause(PyObject* self, bool paused) {
    return guard_ref([&]() -> Ref {
        ListenerData* d = initialised(self);
        Ref parent = d->_parent;
        PeloraObject* c = client_of(parent);
        if (!c || !d->_adopted) return none();
        if (paused)
            _pause_writing(c);
        else
            _resume_writing(c);
        return none();
    });
}

PyObject* pause_writing(PyObject* self, PyObject*) { return on_write_pause(self, true); }
PyObject* resume_writing(PyObject* self, PyObject*) { return on_write_pause(self, false); }

// The entry points: picows passes the arguments by position; host code may
// name them, as it may for the WSListener methods these override.
constexpr const char* kTransport[] = {"transport"};
constexpr const char* kTransportAndFrame[] = {"transport", "frame"};
constexpr char kOnWsConnected[] = "on_ws_connected";
constexpr char kOnWsDisconnected[] = "on_ws_disconnected";
constexpr char kSendPing[] = "send_user_specific_ping";

template <int N>
bool bind(const char* fname, const char* const (&names)[N], PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, PyObject* (&out)[N]) {
    if (!kwnames) {
        if (nargs == N) {
            for (int i = 0; i < N; ++i) out[i] = args[i];
            return true;
        }
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %d argument%s (%zd given)", fname, N, N == 1 ? "" : "s",
                     nargs);
        return false;
    }
    return guard([&] {
        bind_arguments(fname, names, N, args, nargs, kwnames, out);
        require_arguments(fname, names, N, out);
        return true;
    }, false);
}

template <PyObject* (*body)(PyObject*, PyObject*), const char* name>
PyObject* transport_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1];
    return bind(name, kTransport, args, nargs, kwnames, bound) ? body(self, bound[0]) : nullptr;
}

PyObject* frame_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[2];
    return bind("on_ws_frame", kTransportAndFrame, args, nargs, kwnames, bound) ? on_ws_frame(self, bound[0], bound[1])
                                                                                : nullptr;
}

template <class F>
PyCFunction fastcall(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef listener_methods[] = {
    {"on_ws_connected", fastcall(transport_entry<on_ws_connected, kOnWsConnected>), METH_FASTCALL | METH_KEYWORDS,
     doc::PeloraListener::on_ws_connected},
    {"on_ws_frame", fastcall(frame_entry), METH_FASTCALL | METH_KEYWORDS,
     doc::PeloraListener::on_ws_frame},
    {"on_ws_disconnected", fastcall(transport_entry<on_ws_disconnected, kOnWsDisconnected>),
     METH_FASTCALL | METH_KEYWORDS,
     doc::PeloraListener::on_ws_disconnected},
    {"send_user_specific_ping", fastcall(transport_entry<send_user_specific_ping, kSendPing>),
     METH_FASTCALL | METH_KEYWORDS,
     doc::PeloraListener::send_user_specific_ping},
    {"pause_writing", pause_writing, METH_NOARGS,
     doc::PeloraListener::pause_writing},
    {"resume_writing", resume_writing, METH_NOARGS,
     doc::PeloraListener::resume_writing},
    {nullptr, nullptr, 0, nullptr},
};

int listener_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* kwlist[] = {"parent", "loop", nullptr};
        PyObject *parent, *loop;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:PeloraListener", const_cast<char**>(kwlist), &parent,
                                         &loop))
            raise_pending();
        if (parent != Py_None && !PyObject_TypeCheck(parent, state->pelora_type)) {
            PyErr_Format(PyExc_TypeError, "parent must be a Pelora client or None, not %.200s",
                         Py_TYPE(parent)->tp_name);
            raise_pending();
        }
        PyTypeObject* base = state->listener_type->tp_base;
        if (base->tp_init && base->tp_init != PyBaseObject_Type.tp_init) {
            Ref empty = check(PyTuple_New(0));
            check(base->tp_init(self, empty.get(), nullptr));
        }
        ListenerData* d = data_of(self);
        d->_loop = Ref::borrow(loop);
        d->_adopted = false;
        d->_orphaned = false;
        d->_parent = Ref::borrow(parent);
        d->_ping_msg = Ref::borrow(state->empty_bytes);
        return 0;
    }, -1);
}

int listener_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    ListenerData* d = data_of(self);
    Py_VISIT(d->_parent.get());
    Py_VISIT(d->_loop.get());
    return 0;
}

int listener_clear(PyObject* self) {
    ListenerData* d = data_of(self);
    d->_parent.reset();
    d->_loop.reset();
    d->_ping_msg.reset();
    d->fragments.release();
    return 0;
}

void listener_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    listener_clear(self);
    PyTypeObject* base = state->listener_type->tp_base;
    base->tp_dealloc(self);  // clears weak references and frees
    if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE)) Py_DECREF(tp);
}

PyType_Slot listener_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(listener_init)},
    {Py_tp_traverse, reinterpret_cast<void*>(listener_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(listener_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(listener_dealloc)},
    {Py_tp_doc, const_cast<char*>(doc::PeloraListener::class_doc)},
    {0, nullptr},
};

PyType_Spec listener_spec = {
    .name = "pelora.pelora.PeloraListener",
    .basicsize = -static_cast<int>(sizeof(ListenerData)),  // negative: fields past the base's
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = listener_slots,
};

}  // namespace

void orphan_listener(PyObject* listener) {
    if (PyObject_TypeCheck(listener, state->listener_type)) data_of(listener)->_orphaned = true;
}

PyTypeObject* init_listener_type(PyObject* module, PyObject* ws_listener_base) {
    return reinterpret_cast<PyTypeObject*>(
        check(PyType_FromMetaclass(nullptr, module, &listener_spec, ws_listener_base)).release());
}

void add_listener_methods(PyTypeObject* type) {
    for (PyMethodDef* def = listener_methods; def->ml_name; ++def) {
        Ref descr = check(PyDescr_NewMethod(type, def));
        check(PyDict_SetItemString(type->tp_dict, def->ml_name, descr.get()));
    }
    PyType_Modified(type);
}

}  // namespace pelora
