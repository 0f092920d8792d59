/*
 * Rewrites control characters in a str as visible escapes. A first scan stops at the first such
 * character, and text without one needs no writer. Otherwise the clean prefix is copied whole and
 * the rest goes through the writer one character at a time.
 */
#include "feed_text.hpp"

namespace pelora {

namespace {

bool is_control(Py_UCS4 ch) { return ch < 0x20 || (ch >= 0x7F && ch <= 0x9F) || ch == 0x2028 || ch == 0x2029; }

// The escape of one control character, as Python's repr writes it.
void write_escape(PyUnicodeWriter* w, Py_UCS4 ch) {
    static const char hex[] = "0123456789abcdef";
    char buf[7];
    Py_ssize_t n;
    if (ch == '\t' || ch == '\n' || ch == '\r') {
        buf[0] = '\\';
        buf[1] = ch == '\t' ? 't' : ch == '\n' ? 'n' : 'r';
        n = 2;
    } else if (ch < 0x100) {
        // 0x1B gives hex[1] and hex[11]: \x1b.
        buf[0] = '\\', buf[1] = 'x', buf[2] = hex[ch >> 4], buf[3] = hex[ch & 15];
        n = 4;
    } else {
        buf[0] = '\\', buf[1] = 'u';
        // Highest digit first: shifts of 12, 8, 4 and 0 turn 0x2028 into 2, 0, 2, 8.
        for (int i = 0; i < 4; ++i) buf[2 + i] = hex[(ch >> (12 - 4 * i)) & 15];
        n = 6;
    }
    check(PyUnicodeWriter_WriteASCII(w, buf, n));
}

// Owns a PyUnicodeWriter until it is finished.
struct Writer {
    PyUnicodeWriter* w;
    explicit Writer(Py_ssize_t size) : w(PyUnicodeWriter_Create(size)) {
        if (!w) raise_pending();
    }
    ~Writer() { PyUnicodeWriter_Discard(w); }
    // Finish frees the writer even on failure, so w is nulled first; the destructor's Discard then
    // does nothing.
    Ref finish() { return check(PyUnicodeWriter_Finish(std::exchange(w, nullptr))); }
};

}  // namespace

Ref log_safe(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t i = 0;
    while (i < n && !is_control(PyUnicode_READ(kind, data, i))) ++i;
    if (i == n) return Ref::borrow(text);
    // Only a starting size: \n adds one character, \x1b three, and the writer grows past it.
    Writer out(n + 8);
    check(PyUnicodeWriter_WriteSubstring(out.w, text, 0, i));
    for (; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (is_control(ch)) {
            write_escape(out.w, ch);
        } else {
            check(PyUnicodeWriter_WriteChar(out.w, ch));
        }
    }
    return out.finish();
}

}  // namespace pelora
