// Small C++ layer over the CPython C API: an owning reference, a C++
// exception that carries a Python exception, and the one place where C++
// errors become Python errors (`guard`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace pelora {

class Ref;

#ifdef PELORA_CHECK_FRAMES
// Debug builds note every Ref that lives inside a C++ coroutine frame, so
// that a suspension can check that the frame holds no reference the garbage
// collector cannot see (coro.cpp).
void note_ref_born(const Ref* r) noexcept;
void note_ref_gone(const Ref* r) noexcept;
#else
inline void note_ref_born(const Ref*) noexcept {}
inline void note_ref_gone(const Ref*) noexcept {}
#endif

// Owns one strong reference (or none).
class Ref {
public:
    Ref() noexcept { note_ref_born(this); }
    Ref(std::nullptr_t) noexcept { note_ref_born(this); }
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return Ref(p); }

    Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) { note_ref_born(this); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; note_ref_born(this); }
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { note_ref_gone(this); Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    PyObject* new_ref() const noexcept { return Py_XNewRef(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) { note_ref_born(this); }
    PyObject* p_ = nullptr;
};

// A Python exception travelling through C++ frames (above all through the
// bodies of the C++ coroutines). Made from the pending error indicator.
class PyError : public std::exception {
public:
    // Takes the pending exception; there must be one.
    static PyError fetch() noexcept { return PyError(Ref::steal(PyErr_GetRaisedException())); }
    explicit PyError(Ref exc) noexcept : exc_(std::move(exc)) {}

    bool matches(PyObject* type) const noexcept {
        return exc_ && PyErr_GivenExceptionMatches(exc_.get(), type);
    }
    PyObject* value() const noexcept { return exc_.get(); }
    void restore() noexcept { PyErr_SetRaisedException(exc_.release()); }
    const char* what() const noexcept override { return "Python exception"; }

private:
    Ref exc_;
};

// Throws the pending Python error as a PyError.
[[noreturn]] inline void raise_pending() { throw PyError::fetch(); }

// Checked results of C API calls: a new reference or a pending error.
inline Ref check(PyObject* p) {
    if (!p) raise_pending();
    return Ref::steal(p);
}
inline int check(int rc) {
    if (rc < 0) raise_pending();
    return rc;
}

// Raises `type(message)` as a PyError.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    raise_pending();
}

// Turns whatever the C++ code threw into the pending Python error.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (PyError& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Runs `body` in a slot function: C++ exceptions never leave it. Returns
// `failed` when the body threw, with the Python error set.
template <class F, class R = std::invoke_result_t<F>>
inline R guard(F&& body, R failed) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return failed;
    }
}

// For slots returning a new reference: the body returns a Ref.
template <class F>
inline PyObject* guard_ref(F&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Calls with positional arguments; every argument is a borrowed PyObject*,
// which the caller keeps alive. The callable, and a method's receiver, are
// held through the call: it may run code that drops their last other
// reference (a field of ours reassigned, say).
template <class... A>
inline Ref call(PyObject* callable, A... args) {
    Ref held = Ref::borrow(callable);
    PyObject* argv[] = {nullptr, args...};  // argv[0]: scratch the callee may use
    return check(PyObject_Vectorcall(callable, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(*args), with `name` an (interned) str.
template <class... A>
inline Ref call_method(PyObject* obj, PyObject* name, A... args) {
    Ref held = Ref::borrow(obj);
    PyObject* argv[] = {nullptr, obj, args...};  // argv[0]: scratch the callee may use
    return check(PyObject_VectorcallMethod(name, argv + 1, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref getattr(PyObject* obj, PyObject* name) { return check(PyObject_GetAttr(obj, name)); }

inline bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }

inline Ref none() { return Ref::borrow(Py_None); }

}  // namespace pelora
