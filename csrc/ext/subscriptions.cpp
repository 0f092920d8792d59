// Subscriptions and outgoing payloads: subscribe/unsubscribe (encoded in a
// worker thread, applied and sent on the loop), requests withheld while the
// peer does not read, resubscription on every new connection, and
// run_in_thread, the worker-thread decorator they are built with.
#include "client_internal.hpp"
#include "fragments.hpp"

#include "methods.hpp"

namespace pelora {

namespace {

void require_exact_list(PyObject* v, const char* name, bool allow_none) {
    if (PyList_CheckExact(v) || (allow_none && v == Py_None)) return;
    PyErr_Format(PyExc_TypeError, "%s must be a list%s, not %.200s", name, allow_none ? " or None" : "",
                 Py_TYPE(v)->tp_name);
    raise_pending();
}

void require_bytes(PyObject* v, const char* name) {
    if (PyBytes_Check(v) || v == Py_None) return;
    PyErr_Format(PyExc_TypeError, "%s must be bytes or None, not %.200s", name, Py_TYPE(v)->tp_name);
    raise_pending();
}

// The feed closes the connection on a member that is no symbol text, and
// the set goes out again on every reconnection: one such member would keep
// the client offline for good. Refused here, naming its place.
void require_symbol(PyObject* member, Py_ssize_t i) {
    if (!PyUnicode_Check(member)) {
        PyErr_Format(PyExc_TypeError, "instruments[%zd] must be a str, not %.200s", i, Py_TYPE(member)->tp_name);
        raise_pending();
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(member);
    if (n == 0) {
        PyErr_Format(PyExc_ValueError, "instruments[%zd] must be a symbol, not an empty string", i);
        raise_pending();
    }
    const int kind = PyUnicode_KIND(member);
    const void* data = PyUnicode_DATA(member);
    for (Py_ssize_t k = 0; k < n; ++k) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, k);
        if (ch < 0x20 || (ch >= 0x7f && ch <= 0x9f) || Py_UNICODE_ISSPACE(ch)) {
            PyErr_Format(PyExc_ValueError, "instruments[%zd] must be a symbol without whitespace or control characters, not %R",
                         i, member);
            raise_pending();
        }
    }
}

// subscribe's and unsubscribe's argument: exactly a list of symbols; its copy.
Ref symbols_of(PyObject* instruments) {
    require_exact_list(instruments, "instruments", false);
    Ref copy = check(PyList_GetSlice(instruments, 0, PY_SSIZE_T_MAX));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i) require_symbol(PyList_GET_ITEM(copy.get(), i), i);
    return copy;
}

Ref _encode(PyObject* value) { return call_method(global(S().orjson).get(), S().dumps, value); }

Ref request(PyObject* member, PyObject* instruments) {
    Ref mapping = check(PyDict_New());
    check(PyDict_SetItem(mapping.get(), member, instruments));
    return _encode(mapping.get());
}

// The largest request sent: picows's default max_frame_size, the bound the
// client keeps for messages too (and the local feed's). A larger frame is
// refused with close 1009, and a set that large, resent on every
// reconnection, would keep the client offline.
constexpr Py_ssize_t kMaxRequestBytes = static_cast<Py_ssize_t>(MAX_TEXT_MESSAGE);

// In the worker thread: encode, refuse what could never be delivered, then
// hand the set update and send to the loop.
void blocking_request(PeloraObject* c, PyObject* member, PyObject* apply_name, PyObject* instruments) {
    Ref payload = request(member, instruments);
    const Py_ssize_t size = PyBytes_GET_SIZE(payload.get());
    if (size > kMaxRequestBytes) {
        PyErr_Format(PyExc_ValueError, "%U request of %zd bytes exceeds the %zd-byte limit of one frame", member,
                     size, kMaxRequestBytes);
        raise_pending();
    }
    Ref apply = getattr(self_obj(c), apply_name);
    Ref loop = c->_loop;
    call_method(loop.get(), S().call_soon_threadsafe, apply.get(), instruments, payload.get());
}

void _subscribe_blocking(PeloraObject* c, PyObject* instruments) {
    blocking_request(c, S().subscribe, S()._apply_subscribe, instruments);
}

void _unsubscribe_blocking(PeloraObject* c, PyObject* instruments) {
    blocking_request(c, S().unsubscribe, S()._apply_unsubscribe, instruments);
}

// While writing is paused a request is not queued behind the others: its
// symbols are noted, the last request per symbol winning, and go out when
// the pause ends (or with the whole set on the next connection). What
// waits is bounded by the number of symbols, not of requests.
void withhold(PeloraObject* c, PyObject* instruments, bool subscribing) {
    Ref wanted = subscribing ? c->_withheld_subscribe : c->_withheld_unsubscribe;
    Ref unwanted = subscribing ? c->_withheld_unsubscribe : c->_withheld_subscribe;
    call_method(wanted.get(), S().update, instruments);
    call_method(unwanted.get(), S().difference_update, instruments);
}

Ref apply_request(PyObject* self, PyObject* const* args, bool subscribing) {
    require_exact_list(args[0], "instruments", true);
    require_bytes(args[1], "p");
    PeloraObject* c = as_client(self);
    Ref subscriptions = c->_subscriptions;
    // None fails here: nothing is sent.
    call_method(subscriptions.get(), subscribing ? S().update : S().difference_update, args[0]);
    if (c->_writing_paused && args[1] != Py_None) {
        withhold(c, args[0], subscribing);
        return none();
    }
    call_method(self, S()._send_payload, args[1]);
    return none();
}

// Sends `symbols` (a list) as one request, or as several when one would be
// larger than a frame may be: a set grown past the limit through smaller
// requests, resent whole, would be refused on every reconnection. Each
// request on its own was within the limit, so halving always ends.
void send_in_frames(PeloraObject* c, PyObject* member, PyObject* symbols) {
    Ref payload = request(member, symbols);
    const Py_ssize_t n = PyList_GET_SIZE(symbols);
    if (PyBytes_GET_SIZE(payload.get()) <= kMaxRequestBytes || n < 2) {
        call_method(self_obj(c), S()._send_payload, payload.get());
        return;
    }
    payload = Ref();
    Ref first = check(PyList_GetSlice(symbols, 0, n / 2));
    Ref rest = check(PyList_GetSlice(symbols, n / 2, n));
    send_in_frames(c, member, first.get());
    send_in_frames(c, member, rest.get());
}

// The request(s) for the symbols in `withheld`, which it empties.
void send_withheld(PeloraObject* c, PyObject* member, const Ref& withheld) {
    if (check(PyObject_Length(withheld.get())) == 0) return;
    Ref symbols = check(PySequence_List(withheld.get()));
    check(PySet_Clear(withheld.get()));
    send_in_frames(c, member, symbols.get());
}

PyObject* thread_decorator(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard_ref([&]() -> Ref {
        static const char* kwlist[] = {"func", nullptr};
        PyObject* func;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:decorator", const_cast<char**>(kwlist), &func))
            raise_pending();
        Ref wrapper = make_thread_wrapper(func);
        Ref wraps = global(S().wraps);
        Ref decorate = call(wraps.get(), func);
        return call(decorate.get(), wrapper.get());
    });
}

PyMethodDef thread_decorator_def = {"decorator", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(thread_decorator)),
                                    METH_VARARGS | METH_KEYWORDS,
                                    "decorator(func)\n--\n\nWraps func into a coroutine function run in a worker thread."};

}  // namespace

Ref m_subscribe(PyObject* self, PyObject* const* args) {
    Ref copy = symbols_of(args[0]);
    _subscribe_blocking(as_client(self), copy.get());
    return none();
}

Ref m_unsubscribe(PyObject* self, PyObject* const* args) {
    Ref copy = symbols_of(args[0]);
    _unsubscribe_blocking(as_client(self), copy.get());
    return none();
}

Ref m_apply_subscribe(PyObject* self, PyObject* const* args) { return apply_request(self, args, true); }
Ref m_apply_unsubscribe(PyObject* self, PyObject* const* args) { return apply_request(self, args, false); }

Ref m_send_payload(PyObject* self, PyObject* const* args) {
    require_bytes(args[0], "payload");
    Ref transport = as_client(self)->_transport;
    if (transport.get() == Py_None || !transport) return none();
    Ref text = getattr(global(S().WSMsgType).get(), S().TEXT);
    call_method(transport.get(), S().send, text.get(), args[0]);
    return none();
}

Ref m_run_in_thread(PyObject*, PyObject* const*) {
    return check(PyCFunction_New(&thread_decorator_def, nullptr));
}

void _pause_writing(PeloraObject* c) {
    if (c->_writing_paused) return;
    c->_writing_paused = 1;
    log(S().warning, "Writing paused: the peer is not reading; requests wait until it does");
}

void _resume_writing(PeloraObject* c) {
    if (!c->_writing_paused) return;
    c->_writing_paused = 0;
    log(S().info, "Writing resumed: sending the requests that waited");
    Ref unsubscribe = c->_withheld_unsubscribe, subscribe = c->_withheld_subscribe;
    send_withheld(c, S().unsubscribe, unsubscribe);
    if (!c->_writing_paused) send_withheld(c, S().subscribe, subscribe);  // the first may pause again
}

void _resubscribe(PeloraObject* c) {
    // A new connection: nothing is paused, and the set has all that waited.
    c->_writing_paused = 0;
    for (const Ref& withheld : {c->_withheld_subscribe, c->_withheld_unsubscribe})
        if (PySet_Check(withheld.get())) check(PySet_Clear(withheld.get()));
    Ref subscriptions = c->_subscriptions;
    if (subscriptions.get() == Py_None || !subscriptions || check(PyObject_Length(subscriptions.get())) == 0) return;
    Ref symbols = check(PySequence_List(subscriptions.get()));
    send_in_frames(c, S().subscribe, symbols.get());
}

}  // namespace pelora
