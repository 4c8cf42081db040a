// bridge: the out-of-line halves of bridge.h's object operations (objects.cpp), and the
// number tests its comparison makes in line.
#pragma once

#include "bridge/compat.h"
#include "bridge/detail/state.h"

#include <nanobind/nanobind.h>

#include <cstddef>

namespace bridge {

namespace nb = nanobind;

struct Piece;  // a piece of a join (bridge.h)

namespace detail {

BRIDGE_API bool exact_double_of_long(PyObject* o, double& x);

/// An exact float, or an exact whole number that a C double holds exactly, as that double.
inline bool exact_double(PyObject* o, double& x) {
    if (PyFloat_CheckExact(o)) {
        x = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!PyLong_CheckExact(o)) return false;
    long small;
    if (compat::small_int(o, small)) {
        x = (double)small;
        return true;
    }
    return exact_double_of_long(o, x);
}

/// `compare` past its in-line tests (object's own equality; a float against a number a double holds).
BRIDGE_API bool compare_other(PyObject* a, PyObject* b, int op);

inline bool compare_doubles(double x, double y, int op) {
    switch (op) {
        case Py_LT: return x < y;
        case Py_LE: return x <= y;
        case Py_EQ: return x == y;
        case Py_NE: return x != y;
        case Py_GT: return x > y;
        default: return x >= y;
    }
}

/// The pieces joined in one pass: measured, allocated once, copied in the result's kind.
BRIDGE_API nb::str join_pieces(const Piece* pieces, std::size_t n);

/// `get_or` for a section that is no dict of the exact type: its own `get`.
BRIDGE_API nb::object get_or_other(nb::handle section, PyObject* key, PyObject* default_value);

/// `d[key]` of an exact dict (KeyError when absent), without the operator's dispatch.
BRIDGE_API nb::object dict_item(PyObject* d, PyObject* key);

}  // namespace detail

}  // namespace bridge
