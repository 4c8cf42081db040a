// bridge: the texts and numbers that the literals `_n` and `_i` stand for, made once and kept.
#pragma once

#include "bridge/detail/state.h"

#include <cstddef>

namespace bridge {

// Defined with the errors in bridge.h, the only includer of this file.
[[noreturn]] inline void raise_pending();

namespace detail {

template <std::size_t N> struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};
/// An interned text of UTF-8 `text`, kept for the life of the process.
BRIDGE_API PyObject* constant_text(const char* text, Py_ssize_t size);
/// Where the text of the literal `L` is kept once made.
template <Literal L> inline PyObject* literal_text = nullptr;
/// Makes the text of `L` at its first use, apart from the uses, which only read it.
template <Literal L> [[gnu::noinline, gnu::cold]] PyObject* make_literal_text() {
    return literal_text<L> = constant_text(L.text, sizeof(L.text) - 1);
}
/// The same for the whole number `V`.
template <long V> inline PyObject* literal_int = nullptr;
template <long V> [[gnu::noinline, gnu::cold]] PyObject* make_literal_int() {
    PyObject* number = PyLong_FromLong(V);
    if (!number) raise_pending();
    return literal_int<V> = number;
}
template <char... Digits> constexpr long decimal() {
    static_assert(((Digits >= '0' && Digits <= '9') && ...), "a decimal whole number");
    long v = 0;
    ((v = v * 10 + (Digits - '0')), ...);
    return v;
}

}  // namespace detail

}  // namespace bridge
