// bridge: the support library compiled into every quenda extension module.
//
// It lets a C++ module present itself to Python exactly as a Python module would:
// plain Python classes whose methods are C++ functions, real `enum.Enum` types,
// Python-style argument binding and type checks, logging through the module's
// `logger`, "with"-blocks, and coroutines / async generators whose bodies are
// C++20 coroutines (see coroutine.cpp).
#pragma once

#include "bridge/detail/literals.h"
#include "bridge/detail/module.h"
#include "bridge/detail/objects.h"
#include "bridge/detail/reads.h"
#include "bridge/detail/state.h"

#include <nanobind/nanobind.h>

#include <coroutine>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace bridge {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

/// Takes the pending Python error as an exception instance (traceback attached)
/// and clears the error indicator. Returns a new reference.
BRIDGE_API PyObject* fetch_error() noexcept;

/// Makes `exc` (an exception instance) the pending Python error.
BRIDGE_API void restore_error(PyObject* exc) noexcept;

/// True for instances of `Exception` (what a bare `except Exception` catches);
/// false for CancelledError, KeyboardInterrupt, SystemExit, GeneratorExit.
inline bool is_ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

/// The same test for an exception instance.
inline bool is_ordinary(nb::handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) != 0; }

/// `str(exc)` of the error, as a Python text.
BRIDGE_API nb::str error_text(const nb::python_error& e);

/// Raises a Python exception of `type` with the printf-style message, as a C++
/// `nb::python_error`.
[[noreturn]] BRIDGE_API void raise(PyObject* type, const char* fmt, ...);

/// Throws the pending Python error as `nb::python_error`.
[[noreturn]] inline void raise_pending() { throw nb::python_error(); }

/// While alive, `e` is the exception being handled (what `sys.exc_info()` gives), so
/// an exception raised meanwhile gets it as its `__context__`, as inside a Python
/// `except` block. Use it in a C++ catch block that calls back into Python, or, with
/// the exception instance, where the handling goes on after the catch block has ended
/// (an await may not stand inside one).
class Handling {
public:
    explicit Handling(const nb::python_error& e) : Handling(e.value()) {}
    explicit Handling(nb::handle exc) {
        PyErr_GetExcInfo(&type_, &value_, &traceback_);
        PyErr_SetExcInfo(Py_NewRef((PyObject*)Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()),
                         PyException_GetTraceback(exc.ptr()));
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() { PyErr_SetExcInfo(type_, value_, traceback_); }

private:
    PyObject *type_, *value_, *traceback_;
};

/// Owns `p` (a new reference from the C API) or throws the pending error if it is null.
inline nb::object check(PyObject* p) {
    if (!p) raise_pending();
    return nb::steal(p);
}

/// `raise type(message)` for a message that is already a Python text (`"..."_n`).
[[noreturn]] inline void raise(PyObject* type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    raise_pending();
}

// ---------------------------------------------------------------------------
// Names and constant texts
// ---------------------------------------------------------------------------

/// An interned text, made once and kept for the life of the process: for the fixed
/// names and keys a module reads on hot paths. (Texts are immutable and never patched,
/// so keeping them is not the caching of globals that the modules avoid.)
BRIDGE_API PyObject* intern(const char* text);

/// A kept text (see `_n`): a handle that also goes where the C API wants a PyObject*.
struct Constant : nb::handle {
    explicit Constant(PyObject* p) : nb::handle(p) {}
    operator PyObject*() const { return ptr(); }
};

namespace literals {
/// `"cpu"_n`: the interned Python text of the literal, made on first use and kept, as
/// the names and constants of a code object are. For names (globals, attributes, keys)
/// and fixed texts; as an interned name it also hits CPython's attribute caches.
template <detail::Literal L> [[gnu::always_inline]] inline Constant operator""_n() {
    PyObject* text = detail::literal_text<L>;
    return Constant(__builtin_expect(text != nullptr, 1) ? text : detail::make_literal_text<L>());
}
/// `100_i`: the Python int of the literal, made on first use and kept, as the number
/// constants of a code object are.
template <char... Digits> [[gnu::always_inline]] inline Constant operator""_i() {
    constexpr long value = detail::decimal<Digits...>();
    PyObject* number = detail::literal_int<value>;
    return Constant(__builtin_expect(number != nullptr, 1) ? number : detail::make_literal_int<value>());
}
}  // namespace literals

// ---------------------------------------------------------------------------
// Module globals, attribute and item reads and writes
// ---------------------------------------------------------------------------
// The reads below (`global`, `getattr`, `item`, `dict_of`) each take a type naming the place in
// the code they stand at; by default a fresh one at each place they are written. A helper that
// stands for an expression written out at each place it is used takes such a type and passes it
// on, so that each use is a site of its own: `template <class At = decltype([] {})> nb::object
// member(...) { return bridge::getattr<At>(...); }`.

/// The `N`th read of the expression at the place `At`, where it reads more than once.
template <class At, int N> struct Part {};

// Module globals and logging.
//
// Every loaded module object has its own state (its namespace, its builtins, the memories of
// its read sites); the functions it made read that state whenever they run, as a Python
// function reads its own `__globals__`. Loading a module twice gives two independent modules.

/// The global `name` (an interned name, `"logger"_n`) of the running module, read at the
/// moment of use as Python reads a global: the module's namespace, then its builtins;
/// NameError where neither has it. Tests and applications patch globals, so nothing else
/// may keep what a global was. Each place in the code that reads one remembers what it
/// found while both dicts stay unchanged.
template <class Where = decltype([] {})> nb::object global(PyObject* name) {
    return detail::read_global(detail::site<detail::SiteKind::Global, Where>, name);
}

/// The same for a name given as C text, for reads while the module loads.
BRIDGE_API nb::object global(const char* name);

/// The running module's dotted name.
inline const char* module_name() { return detail::state().name.c_str(); }

/// Logs `message` through the module's `logger` at the given level (`"info"_n`,
/// `"warning"_n`, `"error"_n`), as `logger.<level>(message)` with no arguments, so a `%`
/// in the message is never taken for a placeholder.
BRIDGE_API void log(PyObject* level, nb::handle message);
inline void log_info(nb::handle m) { using namespace literals; log("info"_n, m); }
inline void log_warning(nb::handle m) { using namespace literals; log("warning"_n, m); }
inline void log_error(nb::handle m) { using namespace literals; log("error"_n, m); }

/// `import name`: binds the module as the module attribute `bind_as` and returns it.
BRIDGE_API nb::object import_module(nb::module_& m, const char* name, const char* bind_as);

/// `from <dots><name> import a, b, ...`: `level` 0 is absolute, 1 is the module's own
/// package, 2 its parent, as in a relative import. Binds each name in `m`; a missing
/// name is the ImportError "cannot import name ..." of the host.
BRIDGE_API void import_from(nb::module_& m, const char* name, int level, std::initializer_list<const char*> names);

/// `logging.getLogger(name)`.
BRIDGE_API nb::object get_logger(const char* name);

// Attribute and item reads, remembered per read site.
//
// `getattr` and `item` read as the host reads. Each place in the code that reads keeps, in the
// running module's state, what it found where nothing but an unchanged namespace can answer:
// a class's own attribute (the class and its metaclass keep their version tags), an object's
// attribute kept in its namespace dict (its class keeps its tag and leaves the name to the
// namespace), an enumeration member's `value` (its `_value_`), an item of a dict whose keys are
// all exact texts. A namespace is proven unchanged by its version tag (3.10, 3.11) or by being
// watched (3.12+: the memory is dropped at its first change). Values are borrowed, held by the
// unchanged namespaces they were found in.

/// `getattr(obj, name)` for an interned name (`"value"_n`).
template <class Where = decltype([] {})> [[gnu::always_inline]] inline nb::object getattr(nb::handle obj, PyObject* name) {
    detail::State& s = detail::state();
    unsigned site = detail::site<detail::SiteKind::Attr, Where>;
    if (PyObject* v = detail::recall_at(s.attrs, site, obj.ptr(), name)) return nb::borrow(v);
    return detail::look_up_attr(s, site, obj.ptr(), name);
}

/// `container[key]`. An exact dict answers as its own subscript does (KeyError when absent),
/// without the operator's dispatch.
template <class Where = decltype([] {})> nb::object item(nb::handle container, nb::handle key) {
    if (!PyDict_CheckExact(container.ptr())) return check(PyObject_GetItem(container.ptr(), key.ptr()));
    detail::State& s = detail::state();
    unsigned site = detail::site<detail::SiteKind::Item, Where>;
    if (PyObject* v = detail::recall_at(s.items, site, container.ptr(), key.ptr())) return nb::borrow(v);
    return detail::look_up_item(s, site, container.ptr(), key.ptr());
}

/// `obj.name = value` for an interned name.
inline void setattr(nb::handle obj, PyObject* name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) raise_pending();
}

/// The same for a name given as C text, for writes while the module loads.
inline void setattr(nb::handle obj, const char* name, nb::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) raise_pending();
}

/// `d[key] = value` for an exact dict `d`.
inline void set_item(nb::handle d, PyObject* key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) raise_pending();
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

/// `fn(args...)`.
template <class... A> nb::object call(nb::handle fn, A&&... args) {
    PyObject* argv[] = {nullptr, nb::handle(args).ptr()...};
    return check(PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `obj.name(args...)` for an interned name (`"lower"_n`), without a bound method.
template <class... A> nb::object call_method(nb::handle obj, PyObject* name, A&&... args) {
    PyObject* argv[] = {nullptr, obj.ptr(), nb::handle(args).ptr()...};
    return check(PyObject_VectorcallMethod(name, argv + 1, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// A function read now and called later, as a call `f(...)` reads `f` before it evaluates
/// its arguments: `bridge::Function(bridge::global("f"_n))(args...)` (C++ sequences the callee of a
/// call before its arguments too, so the arguments are made after the read).
class Function {
public:
    explicit Function(nb::object fn) : fn_(std::move(fn)) {}
    template <class... A> nb::object operator()(A&&... args) const { return call(fn_, std::forward<A>(args)...); }

private:
    nb::object fn_;
};

/// `obj.name`, read now and called later, as a call `obj.name(...)` reads it before it
/// evaluates the arguments. Where the read finds a plain method of the class, no bound
/// method is made: the call passes `obj` first, as the interpreter's own method call does.
class Method {
public:
    Method(nb::handle obj, PyObject* name) {
#if BRIDGE_GET_METHOD
        PyObject* found = nullptr;
        bool unbound = _PyObject_GetMethod(obj.ptr(), name, &found) == 1;
        function_ = check(found);
        if (unbound) self_ = nb::borrow(obj);
#else
        function_ = getattr(obj, name);
#endif
    }
    template <class... A> nb::object operator()(A&&... args) const {
        PyObject* argv[] = {nullptr, self_.ptr(), nb::handle(args).ptr()...};
        PyObject** first = self_.is_valid() ? argv + 1 : argv + 2;
        std::size_t n = sizeof...(A) + (self_.is_valid() ? 1 : 0);
        return check(PyObject_Vectorcall(function_.ptr(), first, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

private:
    nb::object function_;
    nb::object self_;  // null when the read gave a callable of its own
};

// Kept here rather than in a detail header: a keyword's name is made by `_n` above.
namespace detail {
/// One keyword argument of `call_kw`: its name is part of the type, so the names of a
/// call are known when it is compiled.
template <Literal L> struct Keyword {
    explicit Keyword(nb::handle v) : value(v) {}
    nb::handle value;
};
template <Literal L> struct KeywordName {
    Keyword<L> operator=(nb::handle value) const { return Keyword<L>(value); }
};
template <class T> struct keyword_traits {
    static constexpr bool is_keyword = false;
    static PyObject* name() { return nullptr; }
    static PyObject* value(const T& a) { return nb::handle(a).ptr(); }
};
template <Literal L> struct keyword_traits<Keyword<L>> {
    static constexpr bool is_keyword = true;
    static PyObject* name() { return literals::operator""_n<L>(); }
    static PyObject* value(const Keyword<L>& a) { return a.value.ptr(); }
};
template <class... A> constexpr bool keywords_last() {
    bool flags[] = {keyword_traits<A>::is_keyword..., true};
    for (std::size_t i = 1; i < sizeof...(A); ++i)
        if (flags[i - 1] && !flags[i]) return false;
    return true;
}
/// The tuple of the non-null names, a call's `kwnames`; made once per kind of call and kept.
BRIDGE_API PyObject* keyword_names(std::initializer_list<PyObject*> names);
#if BRIDGE_RECORD_SHORTCUT
/// `cls(**fields)` for a record class that the running module made, where calling it can do
/// nothing but set the fields: a new object; null otherwise (with an error where one arose).
BRIDGE_API PyObject* construct_record(State& s, PyObject* cls, PyObject* const* values, PyObject* kwnames);
#endif
}  // namespace detail

namespace literals {
/// `"exist_ok"_kw = value`: a keyword argument of `call_kw`, as `exist_ok=value`. The value
/// is borrowed, so it must outlive the call (a temporary of the same expression does).
template <detail::Literal L> detail::KeywordName<L> operator""_kw() { return {}; }
}  // namespace literals

/// `fn(args..., name=value, ...)`: positional arguments first, then `"name"_kw = value`
/// ones. The tuple of keyword names is made once for each set of names, as a code
/// object keeps it among its constants.
template <class... A> nb::object call_kw(nb::handle fn, const A&... args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments come after the positional ones");
    constexpr std::size_t keywords = (std::size_t(detail::keyword_traits<A>::is_keyword) + ... + 0);
    static PyObject* const kwnames = detail::keyword_names({detail::keyword_traits<A>::name()...});
    PyObject* argv[] = {nullptr, detail::keyword_traits<A>::value(args)...};
#if BRIDGE_RECORD_SHORTCUT
    if constexpr (keywords == sizeof...(A) && keywords > 0) {
        // A record class the module made, called as Python would: its fields set in order.
        detail::State& s = detail::state();
        if (!s.records.empty() && PyType_Check(fn.ptr())) {
            if (PyObject* made = detail::construct_record(s, fn.ptr(), argv + 1, kwnames)) return nb::steal(made);
            if (PyErr_Occurred()) raise_pending();
        }
    }
#endif
    return check(PyObject_Vectorcall(fn.ptr(), argv + 1, (sizeof...(A) - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames));
}

// ---------------------------------------------------------------------------
// Containers and loops
// ---------------------------------------------------------------------------
// They come before the texts, since a Joined keeps its pieces in a SmallVector.
//
// Checked construction: nanobind's default constructors of dict, list, set and tuple do not check the
// allocation (a failure leaves a null object and a pending MemoryError behind), and
// its text from a C string turns a failure into a RuntimeError. These raise what the
// host raised, as nb::python_error, so that a MemoryError reaches the caller as it
// would from Python code.

/// `{}`.
inline nb::dict new_dict() { return nb::steal<nb::dict>(check(PyDict_New()).release()); }

/// `[]`.
inline nb::list new_list() { return nb::steal<nb::list>(check(PyList_New(0)).release()); }

/// `set()`.
inline nb::set new_set() { return nb::steal<nb::set>(check(PySet_New(nullptr)).release()); }

/// `()`.
inline nb::tuple new_tuple() { return nb::steal<nb::tuple>(check(PyTuple_New(0)).release()); }

/// The text of a UTF-8 C string.
inline nb::str new_str(const char* text) { return nb::steal<nb::str>(check(PyUnicode_FromString(text)).release()); }

/// `key in container`.
inline bool contains(nb::handle container, nb::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) raise_pending();
    return found != 0;
}

/// `iter(obj)`.
inline nb::object iterate(nb::handle obj) { return check(PyObject_GetIter(obj.ptr())); }

/// `next(it)`; an invalid (null) object once the iterator is exhausted.
inline nb::object next_item(nb::handle it) {
    PyObject* item = PyIter_Next(it.ptr());
    if (!item && PyErr_Occurred()) raise_pending();
    return nb::steal(item);
}

/// `len(obj)`.
inline Py_ssize_t length(nb::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return PyUnicode_GET_LENGTH(obj.ptr());
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) raise_pending();
    return n;
}

/// `a, b = pair`, with the unpacking errors of the host.
BRIDGE_API std::pair<nb::object, nb::object> unpack2(nb::handle pair);

/// `section.get(key, default)`. An exact dict answers as `dict.get` does, without the
/// method call. A null `default_value` stands for a fresh empty dictionary, and a null
/// `section` (such a dictionary that no Python code has seen) reads as empty.
inline nb::object get_or(nb::handle section, PyObject* key, PyObject* default_value) {
    if (!section.is_valid()) return nb::borrow(default_value);
    if (PyDict_CheckExact(section.ptr())) {
        // An empty dict holds no key: nothing to look up, no key's __eq__ to run.
        PyObject* v = PyDict_GET_SIZE(section.ptr()) ? PyDict_GetItemWithError(section.ptr(), key) : nullptr;
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_pending();
        return default_value ? nb::borrow(default_value) : nb::object();
    }
    return detail::get_or_other(section, key, default_value);
}

/// `[a, b, ...]`: a new list of the items in their order.
inline nb::list list_of(std::initializer_list<nb::handle> items) {
    nb::list l = nb::steal<nb::list>(check(PyList_New((Py_ssize_t)items.size())).release());
    Py_ssize_t i = 0;
    for (nb::handle item : items) PyList_SET_ITEM(l.ptr(), i++, Py_NewRef(item.ptr()));
    return l;
}

/// `lst.append(value)` for an exact list.
inline void append(nb::handle lst, nb::handle value) {
    if (PyList_Append(lst.ptr(), value.ptr()) < 0) raise_pending();
}

// Kept here rather than in a detail header: a display is built with new_dict and check above.
namespace detail {
using Entries = std::initializer_list<std::pair<PyObject*, nb::handle>>;

/// The dict of the entries, inserted one by one.
inline nb::dict insert_entries(Entries entries) {
    nb::dict d = new_dict();
    for (auto& [key, value] : entries)
        if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) raise_pending();
    return d;
}

/// The first dict of a display site, which the site keeps where it can.
BRIDGE_API nb::dict first_display(DisplaySeen* seen, Entries entries);

/// A later dict of the site: a copy of the kept one in which the values that are not the very
/// same objects are replaced, which gives the same keys in the same order, the same table size
/// and the GC tracking that inserting the entries gives, at less cost than inserting them.
inline nb::dict display(unsigned site, Entries entries) {
    State& s = state();
    DisplaySeen* memory = s.displays.at(site);
    if (!memory) return insert_entries(entries);
    DisplaySeen& seen = *memory;
    if (!seen.kept || entries.size() != seen.size) return first_display(&seen, entries);
    nb::dict d = nb::steal<nb::dict>(check(PyDict_Copy(seen.kept)).release());
    const std::pair<PyObject*, nb::handle>* entry = entries.begin();
    for (std::size_t i = 0; i < seen.size; ++i, ++entry) {
        if (entry->first != seen.keys[i]) return insert_entries(entries);
        if (entry->second.ptr() != seen.values[i] && PyDict_SetItem(d.ptr(), entry->first, entry->second.ptr()) < 0)
            raise_pending();
    }
    return d;
}
}  // namespace detail

/// `{key: value, ...}`: a new dict with the entries in their order, keys such as `"type"_n`.
/// The values are computed in order (the elements of a braced list are), as a display's are.
/// Each place in the code that makes one keeps its first dict (the keys, and the values that
/// keeping changes nothing for) and makes the later ones from it.
template <class Where = decltype([] {})> nb::dict dict_of(detail::Entries entries) {
    return detail::display(detail::site<detail::SiteKind::Display, Where>, entries);
}

/// `for item in iterable:` as a C++ range: `for (nb::handle item : bridge::each(iterable))`.
/// `iter()` is taken at once and `next()` at each step, as the statement takes them; the
/// item stays alive until the next step. An error of the iteration is raised. An exact list
/// or tuple is walked by position, as its own iterator walks it (the length read at each
/// step, so items added meanwhile are reached), without making the iterator.
class Each {
public:
    explicit Each(nb::handle iterable) {
        if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr())) sequence_ = nb::borrow(iterable);
        else it_ = iterate(iterable);
    }
    class iterator {
    public:
        explicit iterator(const Each& loop) : it_(loop.it_), sequence_(loop.sequence_) { ++*this; }
        nb::handle operator*() const { return item_; }
        iterator& operator++() {
            if (!sequence_.is_valid()) {
                item_ = next_item(it_);
            } else if (PyList_CheckExact(sequence_.ptr())) {
                item_ = index_ < PyList_GET_SIZE(sequence_.ptr()) ? nb::borrow(PyList_GET_ITEM(sequence_.ptr(), index_++))
                                                                   : nb::object();
            } else {
                item_ = index_ < PyTuple_GET_SIZE(sequence_.ptr())
                            ? nb::borrow(PyTuple_GET_ITEM(sequence_.ptr(), index_++))
                            : nb::object();
            }
            return *this;
        }
        bool operator==(std::default_sentinel_t) const { return !item_.is_valid(); }

    private:
        nb::handle it_, sequence_;
        Py_ssize_t index_ = 0;
        nb::object item_;
    };
    iterator begin() const { return iterator(*this); }
    std::default_sentinel_t end() const { return {}; }

private:
    nb::object it_;        // the iterator, or
    nb::object sequence_;  // the exact list or tuple walked by position
};
inline Each each(nb::handle iterable) { return Each(iterable); }

/// A vector whose first N elements live in place, for the few items that one call collects
/// (a table's column widths, the pieces of a line), so that the common case allocates nothing.
template <class T, std::size_t N> class SmallVector {
public:
    SmallVector() = default;
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
    ~SmallVector() {
        clear();
        if (data_ != in_place()) ::operator delete(data_);
    }
    template <class... A> T& emplace_back(A&&... args) {
        if (size_ == capacity_) grow();
        return *::new (data_ + size_++) T(std::forward<A>(args)...);
    }
    void push_back(T value) { emplace_back(std::move(value)); }
    void clear() {
        for (T& x : *this) x.~T();
        size_ = 0;
    }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

private:
    T* in_place() { return reinterpret_cast<T*>(storage_); }
    void grow() {
        T* bigger = static_cast<T*>(::operator new(2 * capacity_ * sizeof(T)));
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (bigger + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (data_ != in_place()) ::operator delete(data_);
        data_ = bigger;
        capacity_ *= 2;
    }
    alignas(T) unsigned char storage_[N * sizeof(T)];
    T* data_ = in_place();
    std::size_t size_ = 0, capacity_ = N;
};

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

/// `str(obj)`.
inline nb::str str(nb::handle obj) { return nb::steal<nb::str>(check(PyObject_Str(obj.ptr())).release()); }

/// `a == b` for two exact texts, as str's own equality decides it.
inline bool text_equal(nb::handle a, nb::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (x == y) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(x);
    if (n != PyUnicode_GET_LENGTH(y) || PyUnicode_KIND(x) != PyUnicode_KIND(y)) return false;
    return std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), (std::size_t)n * PyUnicode_KIND(x)) == 0;
}

/// `format(obj, "")`, which is what an f-string placeholder `{obj}` produces.
BRIDGE_API nb::str format(nb::handle obj);

/// A run of one character among the pieces of a `join`, as `"─" * count` would give it,
/// without a text of its own; a count below 1 gives nothing.
struct Fill {
    Py_UCS4 character;
    Py_ssize_t count;
};
inline Fill fill(Py_UCS4 character, Py_ssize_t count) { return Fill{character, count}; }

/// One piece of a `join`: a text (borrowed) or a fill.
struct Piece {
    Piece(nb::handle t) : text(t.ptr()) {}
    Piece(PyObject* t) : text(t) {}
    Piece(Fill f) : run(f) {}
    PyObject* text = nullptr;
    Fill run{0, 0};
};

/// The pieces, texts and fills, joined with nothing between them:
/// `bridge::join({"┌─"_n, title, bridge::fill(U'─', n), "┐"_n})`. A piece that is no text
/// raises str.join's TypeError.
inline nb::str join(std::initializer_list<Piece> parts) { return detail::join_pieces(parts.begin(), parts.size()); }

/// `separator.join(items)` for items that are made one by one, in one pass when the text
/// is taken, without a list of the items. An item may be a text filled out with spaces on
/// the right to a width, `f"{text:<{width}}"` of a text, without a text of its own.
class BRIDGE_API Joined {
public:
    explicit Joined(nb::handle separator) : separator_(nb::borrow(separator)) {}
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    ~Joined() { clear(); }
    /// Adds the text as the next item.
    void add(nb::handle text) {
        if (items_++) keep(separator_);
        keep(text);
    }
    /// Adds the text filled out with spaces on the right to `width` characters (never cut).
    void add(nb::handle text, Py_ssize_t width) {
        add(text);
        pieces_.push_back(fill(' ', width - length(text)));
    }
    /// The joined text; "" for no items.
    nb::str text() const { return detail::join_pieces(pieces_.data(), pieces_.size()); }
    /// Drops the items, to make another text.
    void clear();

private:
    void keep(nb::handle text) {
        pieces_.push_back(Piece(text));
        Py_INCREF(text.ptr());
    }
    nb::object separator_;
    SmallVector<Piece, 16> pieces_;
    std::size_t items_ = 0;
};

/// The texts `format(obj)` gave for the objects one call formats, to give again where the call
/// formats the very same object a second time (a table's cells, measured, then written out):
/// reused only for an exact int, float or text, whose text form is fixed by its value.
class Formatted {
public:
    /// `format(obj)`, kept as the next text.
    nb::str first(nb::handle obj) {
        nb::str text = format(obj);
        seen_.emplace_back(nb::borrow(obj), text);
        return text;
    }
    /// `format(obj)`, the text kept `at`th where that was of this very object.
    nb::str again(std::size_t at, nb::handle obj) {
        PyObject* o = obj.ptr();
        if (at < seen_.size() && seen_[at].first.is(obj) &&
            (PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o)))
            return seen_[at].second;
        return format(obj);
    }

private:
    SmallVector<std::pair<nb::object, nb::str>, 32> seen_;
};

/// `timestamp.isoformat()` for the timestamps of one operation that sends the same one again
/// and again: the text of a datetime of the exact built-in type that is naive or carries an
/// exact `datetime.timezone` (immutable, with a fixed offset) is kept and given again while
/// the very same object comes; any other timestamp is asked each time.
class BRIDGE_API Isoformat {
public:
    nb::object operator()(nb::handle timestamp);

private:
    nb::object kept_, text_;
};

/// The start of an `except Exception as e:` block that logs the line `f"{prefix}{e}"` as an
/// error, the prefix given as the pieces of a `join` (`{"Error hooking model "_n, name, ": "_n}`)
/// and the error's text last. A piece that is no text is made one with `str()` in its place, as
/// the f-string does, once the error is handled. While alive, `error` is the exception being
/// handled (the context of anything raised meanwhile, the logging call included); `text` is `str(e)`.
struct BRIDGE_API LoggedError {
    LoggedError(nb::handle error, std::initializer_list<Piece> prefix);
    Handling handling;  // made first, so that making and logging the texts see the error handled
    nb::str text;
};

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------

/// `bool(obj)`.
inline bool truth(nb::handle obj) {
    if (obj.ptr() == Py_True) return true;
    if (obj.ptr() == Py_False || obj.is_none()) return false;
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) raise_pending();
    return t != 0;
}

/// `a <op> b` taken as a truth value (op: Py_EQ, Py_NE, Py_LT, Py_GT, ...), as the
/// operator does it: no identity shortcut, so NaN == NaN stays false. Where the host's answer
/// cannot differ, it is had without the operator's dispatch: an exact float against an exact
/// float or whole number that a double holds (C's comparison of the doubles, NaN included),
/// two exact texts for equality, and two objects whose types both keep object's own
/// comparison (enumeration members, None), whose equality is their identity.
inline bool compare(nb::handle a, nb::handle b, int op) {
    if (op == Py_EQ || op == Py_NE) {
        richcmpfunc object_compare = PyBaseObject_Type.tp_richcompare;
        if (Py_TYPE(a.ptr())->tp_richcompare == object_compare && Py_TYPE(b.ptr())->tp_richcompare == object_compare)
            return (a.ptr() == b.ptr()) == (op == Py_EQ);
    }
    double x;
    if (PyFloat_CheckExact(b.ptr()) && detail::exact_double(a.ptr(), x))
        return detail::compare_doubles(x, PyFloat_AS_DOUBLE(b.ptr()), op);
    return detail::compare_other(a.ptr(), b.ptr(), op);
}

// ---------------------------------------------------------------------------
// Functions and classes
// ---------------------------------------------------------------------------

/// The most parameters a bridge function declares (its **kwargs aside).
constexpr std::size_t max_params = 16;

/// What a parameter accepts. Declared types are checked exactly (a subclass is
/// rejected, a bool is not an int); `Real` goes through `float()`.
enum class Kind : unsigned char { Any, Str, Int, List, Dict, Real };

/// One declared parameter: its name, what it accepts, and its default.
struct Param {
    const char* name;
    Kind kind = Kind::Any;
    PyObject* default_value = nullptr;  // owned; null: required
};

/// A required parameter.
inline Param arg(const char* name, Kind kind = Kind::Any) { return Param{name, kind, nullptr}; }
/// An optional parameter with its default; a default of None also lets None pass the type check.
BRIDGE_API Param opt(const char* name, Kind kind, nb::handle default_value);
/// The same for a parameter of any type.
inline Param opt(const char* name, nb::handle default_value) { return opt(name, Kind::Any, default_value); }

/// A function's parameters in order, and whether it takes **kwargs.
struct Signature {
    std::vector<Param> params;
    bool var_keywords = false;  // accepts **kwargs
};

// Marker parameter type: the extra keyword arguments, as a new dict in call order.
using Kwargs = nb::dict;

/// What a bridge function runs: its C++ body, given the bound arguments and the extra keywords.
struct FunctionObject;
using Impl = PyObject* (*)(FunctionObject* f, PyObject* const* args, PyObject* kwargs);

/// What make_function makes a bridge function of.
struct FunctionSpec {
    const char* name;
    const char* qualname;  // null: same as name
    const char* doc;       // null: no docstring
    Signature sig;
    Impl impl;
    bool coroutine;        // calling it gives a coroutine
    bool async_gen = false;  // calling it gives an async generator
    // Where it is defined, for its code object (what tracebacks and inspect show).
    std::source_location where = std::source_location::current();
};

/// Creates a Python callable that binds like a Python function (it is a descriptor, so
/// placed in a class it becomes a method taking `self` first), of the module now loading.
BRIDGE_API nb::object make_function(FunctionSpec spec);

/// Gives `fn` the annotations a Python function with these parameter and return
/// types would carry (`__annotations__`, which inspect.signature and
/// typing.get_type_hints read); "return" names the return type.
BRIDGE_API void annotate(nb::handle fn, std::initializer_list<std::pair<const char*, nb::handle>> types);

/// The C++ implementation of a bridge function, or null for any other object.
BRIDGE_API Impl function_impl(nb::handle fn);

/// True when the bridge function `fn` belongs to the running module (the same module
/// object, not another copy of it).
BRIDGE_API bool same_module(nb::handle fn);

/// The class whose namespace defined the C++ method now running (Python's `__class__`
/// cell, which a bare `super()` uses); valid during the synchronous part of a call.
BRIDGE_API nb::handle defining_class();

/// The Python coroutine or async generator that runs a body a call of `f` made.
class Coroutine;
class AsyncGen;
BRIDGE_API PyObject* wrap_coroutine(Coroutine&& c, FunctionObject* f);
BRIDGE_API PyObject* wrap_async_gen(AsyncGen&& c, FunctionObject* f);

// Kept here rather than in a detail header: the call of a C++ function uses Signature,
// FunctionSpec, Kwargs and the coroutine types above.
namespace detail {

/// Turns a C++ exception in flight into the pending Python error.
BRIDGE_API void translate_exception() noexcept;

template <class T> struct fn_traits;
template <class R, class... A> struct fn_traits<R (*)(A...)> {
    using result = R;
    static constexpr std::size_t arity = sizeof...(A);
};

template <class T> T cast_arg(PyObject* o) {
    if constexpr (std::is_same_v<T, nb::handle>) return nb::handle(o);
    else return nb::borrow<T>(o);
}

template <class R> PyObject* to_python(R&& r, FunctionObject* f) {
    using T = std::decay_t<R>;
    if constexpr (std::is_same_v<T, Coroutine>) return wrap_coroutine(std::move(r), f);
    else if constexpr (std::is_same_v<T, AsyncGen>) return wrap_async_gen(std::move(r), f);
    else if constexpr (std::is_same_v<T, bool>) return Py_NewRef(r ? Py_True : Py_False);
    else return r.release().ptr();
}

template <auto F, class... A, std::size_t... I>
PyObject* invoke(FunctionObject* f, PyObject* const* args, PyObject* kwargs, std::index_sequence<I...>,
                 void (*)(A...)) {
    using R = typename fn_traits<decltype(F)>::result;
    auto pick = [&](auto index, auto tag) {
        using T = typename decltype(tag)::type;
        constexpr std::size_t i = decltype(index)::value;
        if constexpr (std::is_same_v<T, Kwargs> && i + 1 == sizeof...(A)) return nb::borrow<nb::dict>(kwargs);
        else return cast_arg<T>(args[i]);
    };
    if constexpr (std::is_void_v<R>) {
        F(pick(std::integral_constant<std::size_t, I>{}, std::type_identity<A>{})...);
        return Py_NewRef(Py_None);
    } else {
        return to_python(F(pick(std::integral_constant<std::size_t, I>{}, std::type_identity<A>{})...), f);
    }
}

template <class R, class... A> constexpr auto signature_tag(R (*)(A...)) { return static_cast<void (*)(A...)>(nullptr); }

template <auto F> PyObject* impl(FunctionObject* f, PyObject* const* args, PyObject* kwargs) noexcept {
    try {
        constexpr std::size_t n = fn_traits<decltype(F)>::arity;
        return invoke<F>(f, args, kwargs, std::make_index_sequence<n>{}, signature_tag(F));
    } catch (...) {
        translate_exception();
        return nullptr;
    }
}

/// The C++ function must take one parameter per declared one (plus Kwargs).
BRIDGE_API void arity_mismatch(const Signature& sig);
template <auto F> void check_arity(const Signature& sig) {
    if (fn_traits<decltype(F)>::arity != sig.params.size() + (sig.var_keywords ? 1 : 0)) arity_mismatch(sig);
}

template <auto F> constexpr bool returns(auto tag) {
    return std::is_same_v<typename fn_traits<decltype(F)>::result, typename decltype(tag)::type>;
}
template <auto F> FunctionSpec spec(const char* name, const char* qualname, const char* doc, Signature sig,
                                    std::source_location where) {
    check_arity<F>(sig);
    return {name, qualname, doc, std::move(sig), &impl<F>, returns<F>(std::type_identity<Coroutine>{}),
            returns<F>(std::type_identity<AsyncGen>{}), where};
}

}  // namespace detail

/// True when calling `fn` runs the C++ function `F` (e.g. a module global that is
/// still the function the module defined), so a caller that already holds checked
/// arguments may call `F` itself with the same result.
template <auto F> bool runs(nb::handle fn) { return function_impl(fn) == &detail::impl<F> && same_module(fn); }

/// Defines the module-level function `name` with C++ implementation `F`. Each of
/// F's parameters receives one parameter of `sig` (nb::handle, nb::object or a
/// nanobind wrapper type); a last parameter of type `Kwargs` receives **kwargs.
/// F may return void, bool, a nanobind object, `Coroutine` or `AsyncGen`.
template <auto F>
nb::object def(nb::module_& m, const char* name, Signature sig, const char* doc = nullptr,
               std::source_location where = std::source_location::current()) {
    nb::object fn = make_function(detail::spec<F>(name, nullptr, doc, std::move(sig), where));
    m.attr(name) = fn;
    return fn;
}

/// A function object of `F`, which takes no parameters, bound to no name: what a nested `def`
/// makes, for a callback handed on. The qualified name defaults to the name.
template <auto F>
nb::object function(const char* name, const char* qualname = nullptr, const char* doc = nullptr,
                    std::source_location where = std::source_location::current()) {
    return make_function(detail::spec<F>(name, qualname, doc, {}, where));
}

/// The same for an `F` with parameters.
template <auto F>
nb::object function(const char* name, Signature sig, const char* doc = nullptr,
                    std::source_location where = std::source_location::current()) {
    return make_function(detail::spec<F>(name, nullptr, doc, std::move(sig), where));
}

/// Builds a plain Python class: `type(name, bases, namespace)` with `__module__`,
/// `__qualname__`, `__doc__` and C++ functions as its methods.
class BRIDGE_API Class {
public:
    Class(const char* name, const char* doc = nullptr, nb::tuple bases = nb::tuple());

    template <auto F>
    Class& def(const char* name, Signature sig, const char* doc = nullptr,
               std::source_location where = std::source_location::current()) {
        std::string qual = std::string(name_) + "." + name;
        ns_[name] = make_function(detail::spec<F>(name, qual.c_str(), doc, std::move(sig), where));
        return *this;
    }
    Class& attr(const char* name, nb::handle value) {
        ns_[name] = value;
        return *this;
    }
    /// Creates the class and binds it as a module attribute.
    nb::object finish(nb::module_& m);

private:
    const char* name_;
    nb::tuple bases_;
    nb::dict ns_;
};

/// `@dataclass class <name>` with the annotated fields in order, made with
/// `dataclasses.make_dataclass` and bound as a module attribute. Calling it with the fields as
/// keywords (`call_kw`) may set them without the call of its generated __init__ where nothing
/// can tell the difference.
BRIDGE_API nb::object make_dataclass(nb::module_& m, const char* name,
                                     std::initializer_list<std::pair<const char*, nb::handle>> fields);

/// `enum.Enum(name, [(member, value), ...])` with the module's name as its module
/// and `doc` (when given) as its docstring; bound as a module attribute.
BRIDGE_API nb::object make_enum(nb::module_& m, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members,
                     const char* doc = nullptr);

/// `super().<name>` inside a method of a `bridge::Class`, for an interned name (`"get"_n`).
inline nb::object super_attr(nb::handle self, PyObject* name) {
    return getattr(call((PyObject*)&PySuper_Type, defining_class(), self), name);
}

// ---------------------------------------------------------------------------
// "with"-blocks
// ---------------------------------------------------------------------------

/// The context-manager protocol as the `with` statement runs it: `__enter__` and
/// `__exit__` looked up on the type, `__enter__` called at construction.
class BRIDGE_API With {
public:
    explicit With(nb::handle manager);
    With(const With&) = delete;
    With& operator=(const With&) = delete;
    /// What `__enter__` returned (the `as` target).
    nb::object value;
    /// Calls `__exit__(None, None, None)`.
    void exit_ok();
    /// Calls `__exit__` with the exception; true when it reports it handled.
    bool exit_error(nb::handle exc);

private:
    nb::object manager_;
    nb::object exit_;
};

// ---------------------------------------------------------------------------
// Coroutines
// ---------------------------------------------------------------------------

/// What a `try_await` gives: the awaited value, or the exception it raised.
struct BRIDGE_API Outcome {
    nb::object value;
    nb::object error;  // exception instance, traceback attached; null on success
    explicit operator bool() const { return !error.is_valid(); }
    /// Raises the error as `nb::python_error` (only when there is one).
    [[noreturn]] void raise() const;
};

/// What a guarded step gives: its value, or the ordinary exception (an `Exception`) that
/// ended it, as an `except Exception` block would catch it. Anything else propagates.
template <class F> Outcome attempt(F&& step) {
    try {
        return Outcome{nb::object(step()), nb::object()};
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return Outcome{nb::object(), nb::borrow(e.value())};
    }
}

/// What the promise of every bridge coroutine and async generator holds and does.
struct BRIDGE_API PromiseBase {
    // Python references the frame holds; the owning object reports them to the GC.
    // The frame's own parameter copies (every parameter of a function, and its **kwargs).
    const nb::handle* params[max_params + 1];
    unsigned char nparams = 0;
    PyObject* delegate = nullptr;   // the iterator being awaited (owned)
    PyObject* outbound = nullptr;   // the value leaving a suspension (owned)
    PyObject* inbound = nullptr;    // the value the body resumes with (owned)
    PyObject* inbound_error = nullptr;  // the exception the body resumes with (owned)
    PyObject* result = nullptr;     // co_return value (owned)
    PyObject* error = nullptr;      // exception that ended the body (owned)
    bool at_yield = false;          // suspended at co_yield (async generators)

    PromiseBase() = default;
    template <class... A> explicit PromiseBase(A&... a) {
        static_assert(sizeof...(A) <= max_params + 1, "more parameters than a bridge function takes");
        (collect(a), ...);
    }
    ~PromiseBase();

    // Frames come from Python's small-object allocator (always under the GIL), a freed
    // one kept for the next frame of its size.
    static void* operator new(std::size_t size) {
        void* p = take_frame(size);
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void operator delete(void* p, std::size_t size) noexcept { give_frame(p, size); }
    static void* take_frame(std::size_t size) noexcept;
    static void give_frame(void* p, std::size_t size) noexcept;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept;

    /// Starts awaiting `awaitable`; false when it finished at once (no suspension).
    bool begin_await(PyObject* awaitable) noexcept;
    nb::object take_inbound();
    Outcome take_outcome() noexcept;

private:
    template <class T> void collect(T& a) {
        if constexpr (std::is_base_of_v<nb::handle, T>) {
            params[nparams++] = &a;
        }
    }
};

/// What a C++ function that is a Python coroutine returns: its body co_awaits and co_returns.
class Coroutine {
public:
    struct promise_type : PromiseBase {
        using PromiseBase::PromiseBase;
        promise_type() = default;
        Coroutine get_return_object() { return Coroutine(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_value(nb::handle v) { result = Py_NewRef(v.ptr()); }
    };
    explicit Coroutine(std::coroutine_handle<promise_type> h) : h_(h) {}
    Coroutine(Coroutine&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coroutine(const Coroutine&) = delete;
    ~Coroutine() {
        if (h_) h_.destroy();
    }
    std::coroutine_handle<promise_type> release() { return std::exchange(h_, {}); }

private:
    std::coroutine_handle<promise_type> h_;
};

/// What a C++ function that is a Python async generator returns: its body co_awaits and co_yields.
class AsyncGen {
public:
    struct promise_type : PromiseBase {
        using PromiseBase::PromiseBase;
        promise_type() = default;
        AsyncGen get_return_object() { return AsyncGen(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_void() {}
        struct YieldAwaiter {
            explicit YieldAwaiter(promise_type* p) : p_(p) {}
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<>) const noexcept {}
            /// The consumer's next request resumes here; a thrown-in exception is raised.
            void await_resume() const {
                p_->at_yield = false;
                p_->take_inbound();
            }

        private:
            promise_type* p_;
        };
        YieldAwaiter yield_value(nb::handle v) {
            outbound = Py_NewRef(v.ptr());
            at_yield = true;
            return YieldAwaiter(this);
        }
    };
    explicit AsyncGen(std::coroutine_handle<promise_type> h) : h_(h) {}
    AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    AsyncGen(const AsyncGen&) = delete;
    ~AsyncGen() {
        if (h_) h_.destroy();
    }
    std::coroutine_handle<promise_type> release() { return std::exchange(h_, {}); }

private:
    std::coroutine_handle<promise_type> h_;
};

// Kept here rather than in a detail header: an awaiter uses PromiseBase and Outcome above.
namespace detail {

// Every awaiter type has a user-declared constructor: g++ 12 destroys the members
// of an aggregate awaiter built in a co_await expression twice.
// What an await gives: the value (raising), an Outcome, or an Outcome of ordinary errors only.
// (Plain numbers, not an enum: an enum argument would change the awaiters' visibility.)
namespace await_mode {
constexpr int value = 0, outcome = 1, ordinary = 2;
}

template <int Mode> class Awaiter {
public:
    explicit Awaiter(nb::object awaitable) : awaitable_(std::move(awaitable)) {}
    bool await_ready() const noexcept { return false; }
    template <class P> bool await_suspend(std::coroutine_handle<P> h) noexcept {
        p_ = &h.promise();
        bool suspended = p_->begin_await(awaitable_.ptr());
        // While suspended the promise holds the inner iterator, where the GC sees it.
        awaitable_.reset();
        return suspended;
    }
    auto await_resume() noexcept(Mode == await_mode::outcome) {
        if constexpr (Mode == await_mode::value) return p_->take_inbound();
        else if constexpr (Mode == await_mode::outcome) return p_->take_outcome();
        else {
            Outcome o = p_->take_outcome();
            if (!o && !is_ordinary(o.error)) o.raise();
            return o;
        }
    }

private:
    nb::object awaitable_;
    PromiseBase* p_ = nullptr;
};
using AwaitValue = Awaiter<await_mode::value>;
using AwaitOutcome = Awaiter<await_mode::outcome>;
using AwaitOrdinary = Awaiter<await_mode::ordinary>;

/// Takes the iterator a body is suspended on, with the value it first yielded, out of
/// the promise as one awaitable that goes on from there. Null (and the promise's error
/// set) when that fails.
BRIDGE_API PyObject* take_started(PromiseBase& p) noexcept;

template <class Limit> class LimitedAwaiter {
public:
    LimitedAwaiter(nb::object awaitable, Limit limit) : awaitable_(std::move(awaitable)), limit_(std::move(limit)) {}
    bool await_ready() const noexcept { return false; }
    template <class P> bool await_suspend(std::coroutine_handle<P> h) noexcept {
        p_ = &h.promise();
        bool suspended = p_->begin_await(awaitable_.ptr());
        awaitable_.reset();
        if (!suspended) return false;
        PyObject* started = take_started(*p_);
        if (!started) return false;
        try {
            nb::object limited = limit_(nb::steal(started));
            return p_->begin_await(limited.ptr());
        } catch (...) {
            translate_exception();
            p_->inbound_error = fetch_error();
            return false;
        }
    }
    Outcome await_resume() noexcept { return p_->take_outcome(); }

private:
    nb::object awaitable_;
    Limit limit_;
    PromiseBase* p_ = nullptr;
};

}  // namespace detail

/// `co_await bridge::await(x)` is Python's `await x`: it delegates to
/// `x.__await__()` and gives its result, or throws what it raised as nb::python_error.
inline detail::AwaitValue await(nb::object awaitable) { return detail::AwaitValue(std::move(awaitable)); }

/// Like `await`, but gives an Outcome instead of throwing: for awaits whose
/// failure is an expected path, where a C++ throw would cost more than the await.
inline detail::AwaitOutcome try_await(nb::object awaitable) { return detail::AwaitOutcome(std::move(awaitable)); }

/// `attempt` for an await: the value, or the ordinary exception it raised, as
/// `try: v = await x` / `except Exception as e:` sees them; anything else propagates.
inline detail::AwaitOrdinary attempt_await(nb::object awaitable) { return detail::AwaitOrdinary(std::move(awaitable)); }

/// `try_await(limit(x))` where `x` suspends, `try_await(x)` where it finishes at once:
/// `limit` (e.g. a time limit) receives an awaitable that goes on with `x` from its
/// first suspension, so it costs nothing for an `x` that never waits.
template <class Limit> detail::LimitedAwaiter<Limit> try_await_limited(nb::object awaitable, Limit limit) {
    return detail::LimitedAwaiter<Limit>(std::move(awaitable), std::move(limit));
}

/// True when `fn` is asyncio's own `wait_for`.
BRIDGE_API bool is_asyncio_wait_for(nb::handle fn);

/// `asyncio.wait_for(started, timeout)` for an await under way (what try_await_limited hands
/// its limit), as wait_for means it from 3.12 on, on every interpreter: the await ends with a
/// TimeoutError from its CancelledError when `timeout` seconds of the running loop have passed,
/// and a cancellation of the running task is never taken for that, nor lost, at any step.
BRIDGE_API nb::object time_limit(nb::object started, nb::handle timeout);

// ---------------------------------------------------------------------------
// Module definition
// ---------------------------------------------------------------------------

/// Creates the coroutine, async-generator and function types once (BRIDGE_MODULE calls it).
BRIDGE_API void init(nb::module_& m);

}  // namespace bridge

/// Defines the extension module `name`, whose body `variable` (the module, an nb::module_)
/// fills as the module loads. nanobind is set up for the module first, through its public
/// interface for modules created by other means.
#define BRIDGE_MODULE(name, variable)                                                       \
    static void bridge_##name##_body(nanobind::module_);                                    \
    static int bridge_##name##_exec(PyObject* m) {                                          \
        if (!nanobind::register_module(m)) return -1;                                       \
        return bridge::detail::exec_module(m, bridge_##name##_body, bridge::detail::library_sites); \
    }                                                                                       \
    static bridge::detail::ModuleDefinition bridge_##name##_definition(#name, bridge_##name##_exec); \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                    \
    extern "C" PyObject* PyInit_##name(void) { return bridge_##name##_definition.init(); }  \
    void bridge_##name##_body(nanobind::module_ variable)
