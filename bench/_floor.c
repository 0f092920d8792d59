/* The floor of the decode benchmark: the least work that hands a fresh dict of
 * the same keys and values to Python. build() inserts ready-made objects;
 * build_fresh() makes each value anew from its C form, as any decoder must. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static int check_pairs(PyObject *pairs) {
    if (!PyTuple_CheckExact(pairs)) {
        PyErr_SetString(PyExc_TypeError, "pairs must be a tuple of (key, value) tuples");
        return -1;
    }
    return 0;
}

static PyObject *build(PyObject *self, PyObject *pairs) {
    if (check_pairs(pairs) < 0) return NULL;
    Py_ssize_t n = PyTuple_GET_SIZE(pairs);
    /* Room for n entries is asked for up front, so the inserts need not grow the table step by
       step. */
    PyObject *d = _PyDict_NewPresized(n);
    if (!d) return NULL;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *kv = PyTuple_GET_ITEM(pairs, i);
        /* The dict takes its own references, so the items borrowed from the tuple need no count
           here. A repeated key keeps its last value. */
        if (PyDict_SetItem(d, PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1)) < 0) {
            Py_DECREF(d);
            return NULL;
        }
    }
    return d;
}

static PyObject *fresh_str(PyObject *s) {
    Py_ssize_t len;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s, &len);
    return utf8 ? PyUnicode_DecodeUTF8(utf8, len, "replace") : NULL;
}

/* Dispatches on the exact type: a bool is not taken as an int and ends in the TypeError, as None
   does. The items of a list must be strings. */
static PyObject *fresh(PyObject *v) {
    if (PyFloat_CheckExact(v)) return PyFloat_FromDouble(PyFloat_AS_DOUBLE(v));
    if (PyLong_CheckExact(v)) {
        long long x = PyLong_AsLongLong(v);
        /* -1 is also a valid value, so the pending exception is what tells an int outside 64 bits
           from a real -1. */
        if (x == -1 && PyErr_Occurred()) return NULL;
        /* CPython shares its small ints (-5 to 256), so for those no new object is made. */
        return PyLong_FromLongLong(x);
    }
    if (PyUnicode_CheckExact(v)) return fresh_str(v);
    if (PyList_CheckExact(v)) {
        Py_ssize_t n = PyList_GET_SIZE(v);
        PyObject *out = PyList_New(n);
        if (!out) return NULL;
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *s = fresh_str(PyList_GET_ITEM(v, i));
            if (!s) {
                Py_DECREF(out);
                return NULL;
            }
            /* The list takes over the reference to s. Slots not yet filled are NULL, so out can be
               released midway. */
            PyList_SET_ITEM(out, i, s);
        }
        return out;
    }
    PyErr_Format(PyExc_TypeError, "no fresh copy of %.100s", Py_TYPE(v)->tp_name);
    return NULL;
}

static PyObject *build_fresh(PyObject *self, PyObject *pairs) {
    if (check_pairs(pairs) < 0) return NULL;
    Py_ssize_t n = PyTuple_GET_SIZE(pairs);
    PyObject *d = _PyDict_NewPresized(n);
    if (!d) return NULL;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *kv = PyTuple_GET_ITEM(pairs, i);
        PyObject *v = fresh(PyTuple_GET_ITEM(kv, 1));
        int rc = v ? PyDict_SetItem(d, PyTuple_GET_ITEM(kv, 0), v) : -1;
        /* PyDict_SetItem does not take over v, so the reference from fresh() is dropped on success
           and failure alike. v is NULL when fresh() failed. */
        Py_XDECREF(v);
        if (rc < 0) {
            Py_DECREF(d);
            return NULL;
        }
    }
    return d;
}

static PyMethodDef methods[] = {
    {"build", build, METH_O, "build(pairs) -> a new dict of the ready-made (key, value) tuples"},
    {"build_fresh", build_fresh, METH_O, "build_fresh(pairs) -> the same dict with every value made anew"},
    {NULL, NULL, 0, NULL},
};

/* Both slots declare that the module needs no shared GIL; it keeps no mutable state of its own. */
static PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_floor", NULL, 0, methods, slots};

PyMODINIT_FUNC PyInit__floor(void) { return PyModuleDef_Init(&module); }
