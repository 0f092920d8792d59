// C++20 coroutines as Python awaitables.
//
// A body is a C++ coroutine returning `Coro`; `make_coroutine` wraps it in a
// Python object that speaks the coroutine protocol (am_send, send, throw,
// close, __await__), so asyncio can run it as a task. Inside the body,
// `co_await obj` awaits any Python awaitable: like `yield from`, whatever the
// awaited iterator yields goes straight to the task, and throw/close are
// delegated to it. A Python exception raised by the awaited object comes out
// of the `co_await` as a PyError. `co_return ref` is the coroutine's result.
//
// Objects the body holds across a suspension must be visible to the garbage
// collector: keep them in the frame's slots (`Frame::slot`), which the Python
// object traverses, not in C++ locals; a local that lives across a co_await
// makes whatever it reaches look referenced from outside, so cycles through
// it are never collected. Hand the awaitable itself to co_await as a
// temporary. Debug builds (PELORA_CHECK_FRAMES, on in the sanitizer build)
// check this at every suspension; what they find is reported on stderr and
// by the module's _frame_check_failures(), which the tests consult.
#pragma once

#include "py.hpp"

#include <coroutine>
#include <exception>

namespace pelora {

struct CoroObject;

// The GC-visible storage of one coroutine object, handed to its body. A body
// names its slots in a local enum ending in SLOT_COUNT and checks it fits:
//     enum Slot { SELF, LISTENER, SLOT_COUNT };
//     static_assert(SLOT_COUNT <= Frame::kSlots);
// then uses f.slot[LISTENER]. Its arguments come first, in order.
struct Frame {
    static constexpr int kSlots = 6;
    Ref slot[kSlots];
};

class Coro {
public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    // Awaits one Python awaitable from inside a body.
    struct Awaiter {
        promise_type* promise;
        Ref awaitable;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(Handle h) noexcept;
        Ref await_resume();
    };

    struct promise_type {
        CoroObject* owner = nullptr;  // set by make_coroutine; outlives the frame
        Ref result;
        std::exception_ptr error;
        // What the awaited iterator finished with: its value, or its exception.
        Ref sent;
        Ref thrown;

        Coro get_return_object() noexcept { return Coro(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Ref value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept { error = std::current_exception(); }
        Awaiter await_transform(Ref awaitable) noexcept { return Awaiter{this, std::move(awaitable)}; }
#ifdef PELORA_CHECK_FRAMES
        // Frames are recorded so that the Refs living in them can be found.
        static void* operator new(std::size_t size);
        static void operator delete(void* frame, std::size_t size) noexcept;
#endif
    };

    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro(const Coro&) = delete;
    ~Coro() { if (h_) h_.destroy(); }
    Handle release() noexcept { return std::exchange(h_, {}); }

private:
    explicit Coro(Handle h) noexcept : h_(h) {}
    Handle h_;
};

// A body: gets the coroutine object's frame storage, whose slots the caller
// has filled with the arguments.
using CoroBody = Coro (*)(Frame&);

// Makes a coroutine object: slots 0.. hold `args` (borrowed here, owned by
// the object; at most Frame::kSlots), then `body(frame)` is created, not yet
// started. `qualname` names it in reprs.
Ref make_coroutine(CoroBody body, const char* qualname, std::initializer_list<PyObject*> args);

// Module init: the coroutine type, registered as a collections.abc.Coroutine.
PyTypeObject* init_coroutine_type(PyObject* module);

// Module init: _frame_check_failures() in builds with PELORA_CHECK_FRAMES.
void add_frame_check(PyObject* module);

}  // namespace pelora
