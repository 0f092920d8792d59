// The Python side of C++ coroutines: a coroutine type whose send/throw/close
// drive a C++20 coroutine frame, delegating to the awaitable it is suspended
// on the way `yield from` does.
#include "coro.hpp"

#include <new>

#ifdef PELORA_CHECK_FRAMES
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#endif

namespace pelora {

// Allocated raw by PyObject_GC_New, so no constructor or default initialiser runs: make_coroutine
// builds each member in place. A new member must be added there, and one that can refer to other
// Python objects in coro_traverse as well.
struct CoroObject {
    PyObject_HEAD
    Coro::Handle handle;  // null once finished
    // Lives in the object rather than in the C++ frame so that the collector can visit what the
    // body keeps. The body uses it by reference for its whole life.
    Frame frame;
    // Set by await_suspend, emptied by step() when the awaitable ends; in between, each send or
    // throw goes to it and not to the body.
    Ref awaiting;         // iterator of the awaitable the frame is suspended on
    Ref qualname;
    // Tells a send that starts the body from one that goes to an awaitable, and at finalization a
    // coroutine never awaited from one to be closed.
    bool started = false;
    // True while step() or coro_close() is driving the coroutine; a nested call from the code it
    // runs is refused with ValueError.
    bool running = false;
    // Set as the first act of finish(), and never cleared afterwards.
    bool finished = false;
};

// Set only when init_coroutine_type has fully succeeded, so that must come before any
// make_coroutine call.
static PyTypeObject* coro_type = nullptr;

#ifdef PELORA_CHECK_FRAMES
namespace {

// The live coroutine frames, by start address, and the Refs inside each.
struct FrameRecord {
    // The frame's length in bytes, which turns its start address into the range frame_holding
    // tests.
    std::size_t size;
    std::vector<const Ref*> refs;
};
// Guards the map and the Ref lists inside it. frame_holding does not lock, so its callers must
// already hold this.
std::mutex frames_mutex;
using Frames = std::map<std::uintptr_t, FrameRecord>;
// Never destroyed: Refs outlive static destructors.
Frames& frames() {
    static auto* m = new Frames;
    return *m;
}

// The frame whose memory holds `p`, or frames().end().
Frames::iterator frame_holding(const void* p) {
    // upper_bound finds the first frame that starts after the address, so the one before it is the
    // only candidate, including when the address is exactly a start. With a frame at 0x1000 of
    // size 0x100, 0x1080 is inside and 0x1100 is not.
    auto a = reinterpret_cast<std::uintptr_t>(p);
    Frames& m = frames();
    auto it = m.upper_bound(a);
    if (it == m.begin()) return m.end();
    --it;
    return a < it->first + it->second.size ? it : m.end();
}

// What the checks found, until _frame_check_failures() takes it.
std::vector<std::string> failures;

// A suspended body must hold every reference in its slots: a Ref in the
// frame is one the collector never sees.
void require_no_refs_in_frame(CoroObject* c, const void* promise) {
    // The promise is stored inside the coroutine frame, so its address identifies the frame. Empty
    // Refs are not counted, but the awaiter's own would be, so await_suspend empties that before
    // calling this.
    int held = 0;
    long first_offset = -1;
    {
        // Held only while the records are read; the Python call and the output below run unlocked.
        std::lock_guard lock(frames_mutex);
        auto f = frame_holding(promise);
        if (f == frames().end()) return;
        for (const Ref* r : f->second.refs)
            if (r->get() && held++ == 0)
                first_offset = static_cast<long>(reinterpret_cast<std::uintptr_t>(r) - f->first);
    }
    if (!held) return;
    const char* name = PyUnicode_AsUTF8(c->qualname.get());
    if (!name) PyErr_Clear();
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s suspends holding %d reference(s) in C++ locals (first at frame offset %ld); "
                  "keep them in the frame's slots",
                  name ? name : "a C++ coroutine", held, first_offset);
    std::fprintf(stderr, "pelora frame check: %s\n", text);
    // Recorded instead of raised, because await_suspend is noexcept; the coroutine suspends as
    // usual.
    failures.emplace_back(text);
}

// _frame_check_failures(): the failures so far, as a list of texts; clears them.
PyObject* take_frame_check_failures(PyObject*, PyObject*) {
    return guard_ref([] {
        Ref list = check(PyList_New(0));
        for (const std::string& text : failures)
            check(PyList_Append(list.get(), check(PyUnicode_FromString(text.c_str())).get()));
        // Reached only when the list is complete, so an error while building it loses none of the
        // texts.
        failures.clear();
        return list;
    });
}

// The function object made from this keeps a pointer to it, so it needs static lifetime.
PyMethodDef frame_check_def = {"_frame_check_failures", take_frame_check_failures, METH_NOARGS,
                               "The suspended coroutine bodies found holding hidden references; clears them."};

}  // namespace

// Most likely places for a Ref, such as the stack, the heap or a Python object's record, lie in no
// coroutine frame and are passed over here.
void note_ref_born(const Ref* r) noexcept {
    std::lock_guard lock(frames_mutex);
    auto f = frame_holding(r);
    if (f != frames().end()) f->second.refs.push_back(r);
}

void note_ref_gone(const Ref* r) noexcept {
    std::lock_guard lock(frames_mutex);
    auto f = frame_holding(r);
    if (f == frames().end()) return;
    auto& refs = f->second.refs;
    for (auto& slot : refs)
        if (slot == r) {
            // The order of the list means nothing, so the last entry fills the gap: removing a
            // from [a, b, c] leaves [c, b].
            slot = refs.back();
            refs.pop_back();
            return;
        }
}

// Runs before the promise and the body's locals are constructed, so the Refs among them find their
// frame already registered. The size covers the whole frame, promise included.
void* Coro::promise_type::operator new(std::size_t size) {
    void* frame = ::operator new(size);
    std::lock_guard lock(frames_mutex);
    frames().emplace(reinterpret_cast<std::uintptr_t>(frame), FrameRecord{size, {}});
    return frame;
}

void Coro::promise_type::operator delete(void* frame, std::size_t size) noexcept {
    {
        // Erased before the memory is released: once freed, the address could be handed to a new
        // frame on another thread, and emplace does not replace an entry that is still there.
        std::lock_guard lock(frames_mutex);
        frames().erase(reinterpret_cast<std::uintptr_t>(frame));
    }
    ::operator delete(frame, size);
}
#endif

// Returning true leaves the body suspended and step() goes on to drive `awaiting`; returning false
// resumes the body at once, so the error surfaces at its co_await like any other.
bool Coro::Awaiter::await_suspend(Handle) noexcept {
    CoroObject* c = promise->owner;
    PyObject* o = awaitable.get();
    PyObject* it = nullptr;
    if (PyCoro_CheckExact(o)) {
        it = Py_NewRef(o);  // native coroutines are driven through am_send directly
    } else if (Py_TYPE(o)->tp_as_async && Py_TYPE(o)->tp_as_async->am_await) {
        // The generic path, which coroutines of this very type also take: coro_await returns the
        // object itself, and its tp_iternext satisfies the iterator check.
        it = Py_TYPE(o)->tp_as_async->am_await(o);
        // PyIter_Send falls back on tp_iternext, so a result without one has to be refused here.
        if (it && !PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Py_CLEAR(it);
        }
    } else {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", Py_TYPE(o)->tp_name);
    }
    if (!it) {
        // Moved out of the thread state into the promise, so that no Python error is pending while
        // C++ code runs.
        promise->thrown = Ref::steal(PyErr_GetRaisedException());
        return false;  // resume at once; await_resume raises
    }
    c->awaiting = Ref::steal(it);
    awaitable.reset();  // only `awaiting`, which the collector sees, holds it now
#ifdef PELORA_CHECK_FRAMES
    require_no_refs_in_frame(c, promise);
#endif
    return true;
}

Ref Coro::Awaiter::await_resume() {
    // Moving the exception out empties the field, so the next co_await does not raise it again.
    // `sent` is emptied the same way below.
    if (promise->thrown) throw PyError(std::move(promise->thrown));
    if (!promise->sent) return none();
    return std::move(promise->sent);
}

// Ends the frame and drops what it held.
static void finish(CoroObject* c) noexcept {
    // Comes first because the releases below can run Python code that calls back into this
    // coroutine, and it must then find it finished. Calling finish() twice is harmless; close,
    // clear and dealloc all rely on that.
    c->finished = true;
    c->awaiting.reset();
    if (c->handle) {
        // The handle is emptied before the frame is destroyed, so a nested finish() cannot destroy
        // it a second time.
        auto h = std::exchange(c->handle, {});
        h.destroy();  // runs the destructors of a suspended body's locals
    }
    // After the frame, since destructors of the body's locals may still use the slots.
    for (auto& s : c->frame.slot) s.reset();
}

// Result of a frame that has run to its end: its value or its exception.
static PySendResult completed(CoroObject* c, PyObject** result) {
    // The promise is part of the frame that finish() destroys, so both outcomes are taken out of
    // it first.
    auto& p = c->handle.promise();
    std::exception_ptr error = p.error;
    Ref value = std::move(p.result);
    finish(c);
    if (error) {
        try {
            // Rethrown only to let the catch block turn whatever C++ exception it was into a
            // pending Python error.
            std::rethrow_exception(error);
        } catch (...) {
            set_error_from_current_exception();
        }
        // To an awaiting caller a StopIteration means "returned this value", so one that escapes
        // the body becomes a RuntimeError with the original as its cause, as Python does for its
        // own coroutines.
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // A StopIteration must not end the coroutine silently.
            PyObject* cause = PyErr_GetRaisedException();
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyObject* exc = PyErr_GetRaisedException();
            // Takes over the reference to `cause`, so there is nothing left to release.
            PyException_SetCause(exc, cause);
            PyErr_SetRaisedException(exc);
        }
        return PYGEN_ERROR;
    }
    *result = value ? value.release() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// awaiting.throw(exc), with a StopIteration turned into a return value.
static PySendResult throw_into(PyObject* it, PyObject* exc, PyObject** out) {
    // A lookup result below 0 is an error; a missing method is no error and just leaves meth null.
    PyObject* meth = nullptr;
    if (PyObject_GetOptionalAttrString(it, "throw", &meth) < 0) return PYGEN_ERROR;
    if (!meth) {
        // A plain iterator has no throw(), so the exception counts as raised at the await itself
        // and goes on into the body.
        PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (r) {
        *out = r;
        // The delegate caught the exception and yielded again, so it is still the one being
        // awaited.
        return PYGEN_NEXT;
    }
    // The delegate caught the exception and returned. If it returned 7, this is StopIteration(7),
    // and the 7 becomes the value of the body's co_await.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* stop = PyErr_GetRaisedException();
        *out = PyObject_GetAttrString(stop, "value");
        Py_DECREF(stop);
        return *out ? PYGEN_RETURN : PYGEN_ERROR;
    }
    return PYGEN_ERROR;
}

// One step: send `value` (or throw `exc`) into the coroutine and run it to
// its next suspension or its end.
static PySendResult step(CoroObject* c, PyObject* value, PyObject* exc, PyObject** result) {
    *result = nullptr;
    // Tested before the other states, since a call made from inside the running body or its
    // delegate must be refused whatever else holds.
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->finished) {
        if (exc) {  // like a finished generator: the exception just propagates
            PyErr_SetRaisedException(Py_NewRef(exc));
            return PYGEN_ERROR;
        }
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!c->started) {
        // Nothing has run yet, so there is no handler to offer the exception to: the frame is
        // discarded and the exception goes straight back to the caller.
        if (exc) {
            finish(c);
            PyErr_SetRaisedException(Py_NewRef(exc));
            return PYGEN_ERROR;
        }
        // The coroutine is left untouched, so a later send(None) can still start it.
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
    }
    c->running = true;
    auto& p = c->handle.promise();
    // Owned for the whole step, because the code run below may drop the caller's objects. `in_exc`
    // stays empty when nothing is thrown.
    Ref in_value = Ref::borrow(value);
    Ref in_exc = Ref::borrow(exc);
    // One step can make several passes. If the body awaits A, which returns without yielding, and
    // then B, which yields, the first pass reaches A, the second takes A's result and reaches B,
    // and the third hands B's value to the caller.
    for (;;) {
        // On the first pass there is no delegate to feed; resuming simply enters the body.
        if (!c->started) {
            c->started = true;
        } else if (c->awaiting) {
            PyObject* out = nullptr;
            Ref awaiting = c->awaiting;  // held: the delegate runs arbitrary code
            PySendResult r = in_exc ? throw_into(awaiting.get(), in_exc.get(), &out)
                                    : PyIter_Send(awaiting.get(), in_value.get(), &out);
            // An exception is delivered once; later passes in this step go back to sending.
            in_exc.reset();
            // The yielded object goes up to the caller unchanged. `awaiting` is kept, so the next
            // step continues with the same delegate.
            if (r == PYGEN_NEXT) {
                c->running = false;
                *result = out;
                return PYGEN_NEXT;
            }
            // Emptied before the body resumes, because its next co_await will put another
            // awaitable here.
            c->awaiting.reset();
            if (r == PYGEN_RETURN)
                p.sent = Ref::steal(out);
            else
                p.thrown = Ref::steal(PyErr_GetRaisedException());
        } else if (in_exc) {
            // With no delegate to take it, the exception is raised in the body where it is
            // suspended.
            p.thrown = std::move(in_exc);
        }
        // Runs the body until it suspends on another awaitable or ends; await_resume first hands
        // it `sent` or throws `thrown`.
        c->handle.resume();
        if (c->handle.done()) {
            // Cleared before completed(), whose clean-up can call back into this object and should
            // find it finished rather than running.
            c->running = false;
            return completed(c, result);
        }
        in_value = none();  // a new awaitable starts with None
    }
}

static PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return step(reinterpret_cast<CoroObject*>(self), arg ? arg : Py_None, nullptr, result);
}

// send/__next__/throw results as Python sees them: a return is StopIteration.
static PyObject* as_iter_result(PySendResult r, PyObject* result, bool iternext) {
    // Consumes the reference to `result` on each path.
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_RETURN) {
        // Only tp_iternext may return null with no exception set to mean the end. send() and
        // throw() are ordinary methods, where that would be a SystemError, so they raise a real
        // StopIteration.
        if (result == Py_None && iternext) {
            Py_DECREF(result);
            return nullptr;  // StopIteration without a value
        }
        // The instance is built by hand because setting the error from a type and a value would
        // unpack a tuple: a returned (1, 2) would become StopIteration(1, 2), with the value 1.
        PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
        Py_DECREF(result);
        if (stop) PyErr_SetRaisedException(stop);
    }
    return nullptr;
}

static PyObject* coro_send(PyObject* self, PyObject* arg) {
    // May start uninitialised, since step() stores null in it before anything else.
    PyObject* result;
    PySendResult r = coro_am_send(self, arg, &result);
    return as_iter_result(r, result, false);
}

static PyObject* coro_iternext(PyObject* self) {
    PyObject* result;
    PySendResult r = coro_am_send(self, Py_None, &result);
    return as_iter_result(r, result, true);
}

// Accepts an instance, or a class with an optional value: throw(ValueError) makes ValueError() and
// throw(ValueError, "x") makes ValueError("x").
static PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* typ = args[0];
    Ref exc;
    if (PyExceptionInstance_Check(typ)) {
        exc = Ref::borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyObject* val = nargs > 1 ? args[1] : Py_None;
        if (PyExceptionInstance_Check(val))
            exc = Ref::borrow(val);
        else
            exc = Ref::steal(val == Py_None ? PyObject_CallNoArgs(typ) : PyObject_CallOneArg(typ, val));
        // The exception's constructor failed; its own error is already pending and nothing was
        // thrown into the coroutine.
        if (!exc) return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        return nullptr;
    }
    PyObject* result;
    PySendResult r = step(reinterpret_cast<CoroObject*>(self), Py_None, exc.get(), &result);
    return as_iter_result(r, result, false);
}

static PyObject* coro_close(PyObject* self, PyObject*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    // A coroutine that never started is ended without running any of its body, and it then counts
    // as finished, so no "never awaited" warning follows.
    if (!c->started || c->finished) {
        finish(c);
        Py_RETURN_NONE;
    }
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    auto& p = c->handle.promise();
    if (c->awaiting) {  // close the delegate first; its error replaces GeneratorExit
        // Running while the delegate closes: it may call back into this
        // coroutine, which must then refuse, as a generator does.
        c->running = true;
        // Moved out, so the body has no delegate left when it resumes.
        Ref awaiting = std::move(c->awaiting);
        PyObject* meth = nullptr;
        if (PyObject_GetOptionalAttrString(awaiting.get(), "close", &meth) < 0) {
            p.thrown = Ref::steal(PyErr_GetRaisedException());
        } else if (meth) {
            PyObject* r = PyObject_CallNoArgs(meth);
            Py_DECREF(meth);
            if (r) Py_DECREF(r); else p.thrown = Ref::steal(PyErr_GetRaisedException());
        }
        c->running = false;
    }
    // The body normally sees GeneratorExit; if closing the delegate failed, it sees that error
    // instead.
    if (!p.thrown) p.thrown = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!p.thrown) return nullptr;
    c->running = true;
    c->handle.resume();
    c->running = false;
    // The body caught the exception and awaited something else. Its frame is destroyed where it
    // stands and the caller gets a RuntimeError.
    if (!c->handle.done()) {
        finish(c);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    PyObject* result = nullptr;
    if (completed(c, &result) == PYGEN_RETURN) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    // GeneratorExit leaving the body is the ordinary result of a close, so it counts as success;
    // other errors go to the caller.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// The object is its own iterator, which works because it also has am_send and tp_iternext.
static PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// A coroutine dropped before it ran says so, as CPython's own do (a missing
// await is otherwise silent); one that ran is closed, one closed says nothing.
static void coro_finalize(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->finished) return;
    // A finalizer can run while another exception is pending, and both the warning and the close
    // would disturb it, so it is set aside and put back at the end.
    PyObject* saved = PyErr_GetRaisedException();
    if (!c->started) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", c->qualname.get()) < 0)
            PyErr_WriteUnraisable(self);  // the warning was made an error
    } else {
        PyObject* r = coro_close(self, nullptr);
        if (r) Py_DECREF(r); else PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

// Locals in the C++ frame cannot be visited, which is why bodies keep their references in the
// slots. The name is a string and cannot be part of a cycle, so it is left out.
static int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    Py_VISIT(Py_TYPE(self));
    for (auto& s : c->frame.slot) Py_VISIT(s.get());
    Py_VISIT(c->awaiting.get());
    return 0;
}

// Destroys the frame without resuming it: destructors of the body's locals run, its exception
// handlers do not.
static int coro_clear(PyObject* self) {
    finish(reinterpret_cast<CoroObject*>(self));
    return 0;
}

static void coro_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // Runs coro_finalize unless the collector has already done so. A negative result means
    // something took a new reference, so the object must not be freed.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    auto* c = reinterpret_cast<CoroObject*>(self);
    // Explicit, because the frame has to go before the slots it may use; the destructor below then
    // finds those members empty.
    finish(c);
    c->~CoroObject();
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

static PyObject* coro_get_qualname(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    return c->qualname.new_ref();
}

// Splits once from the right and takes the last part: "Pelora._dummy_callback" gives
// "_dummy_callback", and a name without a dot is returned whole.
static PyObject* coro_get_name(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    Ref dot = Ref::steal(PyUnicode_FromString("."));
    if (!dot) return nullptr;
    Ref parts = Ref::steal(PyUnicode_RSplit(c->qualname.get(), dot.get(), 1));
    if (!parts) return nullptr;
    return Py_NewRef(PyList_GET_ITEM(parts.get(), PyList_GET_SIZE(parts.get()) - 1));
}

static PyObject* coro_get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->running);
}

// None while the coroutine is not suspended on anything, as for a native coroutine.
static PyObject* coro_get_await(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    return c->awaiting ? c->awaiting.new_ref() : Py_NewRef(Py_None);
}

// coro_throw has the fast-call signature, so it is cast by way of a neutral function pointer type,
// as METH_FASTCALL requires it in a PyCFunction field.
static PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nraise exception in coroutine, return next yielded value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

// asyncio reads __qualname__ and cr_running when it describes a task whose coroutine has no code
// object.
static PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_am_send lets PyIter_Send take a return value directly, without a StopIteration being made and
// caught; send(), throw() and iteration serve callers that use the Python protocol.
static PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_doc, const_cast<char*>("A coroutine whose body is C++.")},
    {0, nullptr},
};

// Instantiation from Python is barred because only make_coroutine constructs the members; an
// object made any other way would hold raw memory as its handle and Refs.
static PyType_Spec coro_spec = {
    .name = "pelora.pelora.coroutine",
    .basicsize = sizeof(CoroObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = coro_slots,
};

void add_frame_check(PyObject* module) {
#ifdef PELORA_CHECK_FRAMES
    Ref fn = check(PyCFunction_NewEx(&frame_check_def, nullptr, nullptr));
    check(PyModule_AddObjectRef(module, frame_check_def.ml_name, fn.get()));
#else
    (void)module;
#endif
}

// Reports failure by null with a Python error pending, not by throwing as init_pelora_type does.
PyTypeObject* init_coroutine_type(PyObject* module) {
    auto* tp = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &coro_spec, nullptr));
    if (!tp) return nullptr;
    // asyncio accepts it as a coroutine (iscoroutine, create_task).
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref coroutine_abc = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Coroutine")) : Ref();
    Ref r = coroutine_abc ? Ref::steal(PyObject_CallMethod(coroutine_abc.get(), "register", "O", tp)) : Ref();
    // Each step above is skipped once an earlier one has failed, so this one test covers the
    // import, the lookup and the registration.
    if (!r) {
        Py_DECREF(tp);
        return nullptr;
    }
    coro_type = tp;
    return tp;
}

// The body's code does not run here: its frame is created suspended, and the first send starts it.
// Arguments fill the slots from 0 in the order given, which is the order a body's slot enum must
// follow.
Ref make_coroutine(CoroBody body, const char* qualname, std::initializer_list<PyObject*> args) {
    if (args.size() > static_cast<size_t>(Frame::kSlots))
        raise(PyExc_SystemError, "make_coroutine: more arguments than frame slots");
    // Made before the allocation, so a failure here leaves no half-built object behind.
    Ref name = check(PyUnicode_FromString(qualname));
    // Neither zeroes the members nor tracks the object for the collector; both are done by hand
    // below.
    auto* obj = PyObject_GC_New(CoroObject, coro_type);
    if (!obj) raise_pending();
    // Members first, before anything can traverse the object.
    new (&obj->handle) Coro::Handle();
    new (&obj->frame) Frame();
    new (&obj->awaiting) Ref();
    new (&obj->qualname) Ref(std::move(name));
    obj->started = obj->running = obj->finished = false;
    // From here this Ref owns the object, so an exception while the frame is created ends in
    // coro_dealloc. That needs each member constructed already, and it accepts a null handle.
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(obj));
    int i = 0;
    for (PyObject* a : args) obj->frame.slot[i++] = Ref::borrow(a);
    // release() passes ownership of the C++ frame to the object, whose finish() will destroy it.
    obj->handle = body(obj->frame).release();
    // await_suspend finds the object through this pointer, so it must be set before the first
    // resume. It is not a counted reference, because the object owns the promise.
    obj->handle.promise().owner = obj;
    // Last, so the collector sees the object only when it is complete.
    PyObject_GC_Track(self.get());
    return self;
}

}  // namespace pelora
