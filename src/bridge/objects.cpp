// bridge: errors, text forms, module globals, logging, classes, enums, "with"-blocks.
#include "bridge/bridge.h"
#include "bridge/internal.h"

#include <datetime.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

namespace bridge {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

PyObject* fetch_error() noexcept { return compat::take_raised(); }

// Takes over the caller's reference to exc, so a caller that wants to keep the exception passes a
// new reference, as Outcome::raise does.
void restore_error(PyObject* exc) noexcept { compat::set_raised(exc); }

nb::str error_text(const nb::python_error& e) { return str(e.value()); }

void raise(PyObject* type, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The text is made first: where it cannot be, the MemoryError is what is raised (3.10's
    // PyErr_FormatV would raise `type` without a message instead).
    PyObject* message = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    if (message) {
        // PyErr_SetObject takes its own reference to the message, so the one made here is dropped
        // right after.
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    // The exception object picks up the pending Python error, so one must be set on both paths:
    // `type` with its message, or the failure of making the message.
    throw nb::python_error();
}

// The error gets a new reference because restore_error consumes one. The Outcome keeps its own and
// stays usable after the throw.
void Outcome::raise() const {
    restore_error(Py_NewRef(error.ptr()));
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

nb::str format(nb::handle obj) {
    // Only an exact str is returned as is. A subclass may define its own __format__, so it takes
    // the general path below.
    if (PyUnicode_CheckExact(obj.ptr())) return nb::borrow<nb::str>(obj);
    // float.__format__ with an empty format gives str(), so an exact float skips the method call.
    if (PyFloat_CheckExact(obj.ptr())) return str(obj);
    // Made on the first call that gets this far and never released, so later calls reuse the same
    // object.
    static PyObject* empty = intern("");
    return nb::steal<nb::str>(check(PyObject_Format(obj.ptr(), empty)).release());
}

// ---------------------------------------------------------------------------
// Module globals and logging
// ---------------------------------------------------------------------------

std::pair<nb::object, nb::object> unpack2(nb::handle pair) {
    // An exact tuple comes back as itself, while any other iterable is run to its end first. The
    // items are therefore already consumed when a wrong count is reported.
    nb::object t = check(PySequence_Tuple(pair.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    // Both items get references of their own, since `t` may hold the last ones and goes away on
    // return.
    return {nb::borrow(PyTuple_GET_ITEM(t.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(t.ptr(), 1))};
}

namespace detail {
PyObject* constant_text(const char* text, Py_ssize_t size) {
    // The size is passed explicitly, so the text may contain NUL characters. The null error mode
    // means strict decoding: malformed UTF-8 raises instead of being replaced.
    PyObject* s = PyUnicode_DecodeUTF8(text, size, nullptr);
    if (!s) raise_pending();
    // May swap `s` for an equal string interned earlier, so the pointer must be read again
    // afterwards. The caller receives an owned reference.
    PyUnicode_InternInPlace(&s);
    return s;
}
}  // namespace detail

// Returns an owned reference. The callers in this file store it in a function-level static, so
// each name is looked up in the intern table once.
PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) raise_pending();
    return s;
}

// Calls section.get(key, default). A null default_value stands for a new empty dict on each call,
// so that a caller who changes the result does not change another caller's default.
nb::object detail::get_or_other(nb::handle section, PyObject* key, PyObject* default_value) {
    static PyObject* get_name = intern("get");
    nb::object d = default_value ? nb::borrow(default_value) : nb::object(new_dict());
    PyObject* args[] = {section.ptr(), key, d.ptr()};
    // The count of 3 includes the section itself as args[0]. The offset flag lets the callee
    // overwrite that slot for the duration of the call, which is fine for a local array.
    return check(PyObject_VectorcallMethod(get_name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void log(PyObject* level, nb::handle message) {
    using namespace literals;
    // The level is itself the name of the method to call: a level of "warning" calls
    // logger.warning(message). The module must have bound its global `logger` before.
    call_method(global("logger"_n), level, message);
}

// Logs the prefix pieces followed by the error's text as one message. Pieces that are not exact
// str objects go through str() first, because join_pieces refuses anything that is not a str.
LoggedError::LoggedError(nb::handle error, std::initializer_list<Piece> prefix) : handling(error) {
    SmallVector<Piece, 8> pieces;
    SmallVector<nb::object, 8> made;  // the texts of the pieces that were none
    for (const Piece& p : prefix) {
        if (p.text && !PyUnicode_CheckExact(p.text)) {
            // `made` owns the converted text until the join is done; the piece only points at it.
            made.push_back(str(p.text));
            pieces.push_back(Piece(made[made.size() - 1]));
        } else {
            pieces.push_back(p);
        }
    }
    text = str(error);
    pieces.push_back(Piece(text));
    log_error(detail::join_pieces(pieces.data(), pieces.size()));
}

nb::object detail::dict_item(PyObject* d, PyObject* key) {
    // Null means either an absent key or a failed lookup, such as an unhashable key. Only the
    // pending error tells them apart, and a failed lookup keeps its own exception.
    PyObject* v = PyDict_GetItemWithError(d, key);  // borrowed
    if (v) return nb::borrow(v);
    if (!PyErr_Occurred()) {
        // The exception is built here because PyErr_SetObject would spread a tuple key over the
        // arguments: a missing (1, 2) would give KeyError(1, 2) instead of KeyError((1, 2)).
        PyObject* exc = PyObject_CallOneArg(PyExc_KeyError, key);
        if (exc) {
            PyErr_SetObject(PyExc_KeyError, exc);
            Py_DECREF(exc);
        }
    }
    raise_pending();
}

nb::object import_module(nb::module_& m, const char* name, const char* bind_as) {
    // For a dotted name this gives the innermost module, not the top package that a plain import
    // statement would bind.
    nb::object mod = check(PyImport_ImportModule(name));
    m.attr(bind_as) = mod;
    return mod;
}

void import_from(nb::module_& m, const char* name, int level, std::initializer_list<const char*> names) {
    // Resolve a relative name against the module's own dotted name, as the import
    // statement does for a module inside a package.
    std::string base = module_name();
    // Each level drops one trailing component. From "a.b.c", level 1 leaves "a.b" and level 2
    // leaves "a"; level 3 finds no dot and raises. With level 1, the name "x" then becomes
    // "a.b.x".
    for (int i = 0; i < level; ++i) {
        std::size_t dot = base.rfind('.');
        if (dot == std::string::npos) raise(PyExc_ImportError, "attempted relative import beyond top-level package");
        base.erase(dot);
    }
    std::string full = level ? base + "." + name : std::string(name);
    // A non-empty fromlist makes the import return the named module itself rather than its top
    // package, and also loads listed names that are submodules. The level passed is 0 because the
    // name is absolute by now.
    nb::list fromlist = new_list();
    for (const char* n : names) fromlist.append(n);
    nb::object mod = check(PyImport_ImportModuleLevel(full.c_str(), nullptr, nullptr, fromlist.ptr(), 0));
    for (const char* n : names) {
        PyObject* v = PyObject_GetAttrString(mod.ptr(), n);
        if (!v) {
            // Only a missing attribute turns into ImportError; an error raised by the module's own
            // attribute lookup passes through unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
            PyErr_Clear();
            PyObject* file = PyModule_GetFilenameObject(mod.ptr());
            if (!file) PyErr_Clear();
            nb::object where = file ? nb::steal(file) : nb::object(new_str("unknown location"));
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%S)", n, full.c_str(), where.ptr());
            raise_pending();
        }
        // Names are bound one at a time, so those before a failing name are already set on the
        // module when the error leaves.
        m.attr(n) = nb::steal(v);
    }
}

nb::object get_logger(const char* name) { return nb::module_::import_("logging").attr("getLogger")(name); }

// ---------------------------------------------------------------------------
// Classes and enumerations
// ---------------------------------------------------------------------------

Class::Class(const char* name, const char* doc, nb::tuple bases)
    : name_(name), bases_(std::move(bases)), ns_(new_dict()) {
    // type() would otherwise take __module__ from the Python frame that happens to be running, as
    // C++ code has no frame of its own.
    ns_["__module__"] = module_name();
    ns_["__qualname__"] = name;
    ns_["__doc__"] = doc ? nb::object(new_str(doc)) : nb::none();
}

nb::object Class::finish(nb::module_& m) {
    // type() picks the most derived metaclass of the bases, as a class statement does.
    nb::object cls = nb::borrow((PyObject*)&PyType_Type)(new_str(name_), bases_, ns_);
    // Has to follow the creation of the class, which it passes on. It visits every entry of the
    // namespace, the __module__ and __doc__ values included, so set_owner must accept objects that
    // are not functions.
    for (auto [key, value] : ns_) set_owner(value, cls);
    m.attr(name_) = cls;
    return cls;
}

nb::object make_enum(nb::module_& m, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members, const char* doc) {
    nb::list items = new_list();
    for (auto& [k, v] : members) items.append(nb::make_tuple(k, v));
    nb::object Enum = nb::module_::import_("enum").attr("Enum");
    // The functional form of Enum keeps the order of the pairs, makes a repeated value an alias of
    // the first member and rejects a repeated name. The module is passed because Enum would
    // otherwise guess it from the calling frame, and pickling relies on it.
    nb::object cls = Enum(name, items, nb::arg("module") = module_name(), nb::arg("qualname") = name);
    if (doc) cls.attr("__doc__") = doc;
    m.attr(name) = cls;
    return cls;
}

// ---------------------------------------------------------------------------
// "with"-blocks
// ---------------------------------------------------------------------------

namespace {
[[noreturn]] void not_a_context_manager(nb::handle manager, const char* missing) {
#if BRIDGE_WITH_TYPE_ERROR
    // Tells "__enter__" from "__exit__" by the fourth character: both have 'e' at index 2, then
    // 'n' or 'x' at index 3.
    if (missing[2] == 'e' && missing[3] == 'n')
        raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
              Py_TYPE(manager.ptr())->tp_name);
    raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
          Py_TYPE(manager.ptr())->tp_name);
#else
    (void)manager;
    PyErr_SetString(PyExc_AttributeError, missing);
    throw nb::python_error();
#endif
}

// The special-method lookup of the with statement: on the type, not the instance.
nb::object lookup_special(nb::handle manager, const char* name) {
    // Looking on the type yields an unbound function, which is why With passes the manager
    // explicitly as the first argument.
    PyObject* attr = PyObject_GetAttrString((PyObject*)Py_TYPE(manager.ptr()), name);
    if (!attr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
        not_a_context_manager(manager, name);
    }
    return nb::steal(attr);
}
}  // namespace

// Both methods are looked up before __enter__ runs, so a manager without __exit__ fails before
// anything has been entered. If __enter__ throws, so does the constructor, and __exit__ is not
// called.
With::With(nb::handle manager) : manager_(nb::borrow(manager)) {
    nb::object enter = lookup_special(manager, "__enter__");
    exit_ = lookup_special(manager, "__exit__");
    value = enter(manager_);
}

// The result is ignored, since without an exception there is nothing to suppress.
void With::exit_ok() { exit_(manager_, nb::none(), nb::none(), nb::none()); }

// Returns true when __exit__ suppressed the exception. On false the caller has to raise it again
// itself.
bool With::exit_error(nb::handle exc) {
    nb::object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
    nb::object handled = exit_(manager_, nb::handle((PyObject*)Py_TYPE(exc.ptr())), exc, tb.is_valid() ? tb : nb::none());
    // The truth test can run Python code and fail; -1 then means that a new exception is pending.
    int truth = PyObject_IsTrue(handled.ptr());
    if (truth < 0) raise_pending();
    return truth != 0;
}

// ---------------------------------------------------------------------------
// Keyword arguments
// ---------------------------------------------------------------------------

namespace detail {
// Null entries stand for keywords left out and are skipped: {a, null, b} gives (a, b). With no
// names left the result is null, which a vectorcall takes as no keywords. Otherwise the caller
// owns the tuple.
PyObject* keyword_names(std::initializer_list<PyObject*> names) {
    Py_ssize_t n = 0;
    for (PyObject* name : names) n += name != nullptr;
    if (n == 0) return nullptr;
    PyObject* tuple = PyTuple_New(n);
    if (!tuple) raise_pending();
    Py_ssize_t i = 0;
    for (PyObject* name : names)
        if (name) PyTuple_SET_ITEM(tuple, i++, Py_NewRef(name));
    return tuple;
}
}  // namespace detail

}  // namespace bridge

// ---------------------------------------------------------------------------
// Loops, displays, builtins and texts made in one pass
// ---------------------------------------------------------------------------

namespace bridge {

namespace {

// The copies of join_pieces. Pieces are mostly short (colour sequences, separators, a few
// characters of fill), where a call of memcpy or memset costs more than the copy: runs
// below 16 bytes are moved as two overlapping words instead.

// The n bytes (from one to two words' worth) as their first and their last word, which overlap.
template <class Word> inline void copy_two_words(unsigned char* out, const unsigned char* in, Py_ssize_t n) {
    // For 11 bytes and an 8-byte word, head covers bytes 0 to 7 and tail bytes 3 to 10. Fewer
    // bytes than one word would reach outside the buffers, and more than two would leave a gap.
    Word head, tail;
    std::memcpy(&head, in, sizeof(Word));
    std::memcpy(&tail, in + n - sizeof(Word), sizeof(Word));
    std::memcpy(out, &head, sizeof(Word));
    std::memcpy(out + n - sizeof(Word), &tail, sizeof(Word));
}

inline void copy_bytes(unsigned char* out, const unsigned char* in, Py_ssize_t n) {
    // The ranges are 16 and up, 8 to 15, 4 to 7 and 0 to 3, which keeps each two-word copy within
    // its limits. A length of 0 copies nothing.
    if (n >= 16) std::memcpy(out, in, (std::size_t)n);
    else if (n >= 8) copy_two_words<uint64_t>(out, in, n);
    else if (n >= 4) copy_two_words<uint32_t>(out, in, n);
    else
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = in[i];
}

// vector_size counts bytes, not elements, so Chars4 takes 8 bytes and Chars8 takes 16. The memcpy
// sizes below depend on this.
typedef Py_UCS1 Bytes4 __attribute__((vector_size(4)));
typedef Py_UCS1 Bytes8 __attribute__((vector_size(8)));
typedef Py_UCS2 Chars4 __attribute__((vector_size(8)));
typedef Py_UCS2 Chars8 __attribute__((vector_size(16)));

// One-byte characters into a two-byte text, eight or four at a time.
inline void widen_bytes(Py_UCS2* out, const Py_UCS1* in, Py_ssize_t n) {
    if (n >= 8) {
        auto eight = [&](Py_ssize_t at) {
            Bytes8 narrow;
            std::memcpy(&narrow, in + at, 8);
            Chars8 wide = __builtin_convertvector(narrow, Chars8);
            std::memcpy(out + at, &wide, 16);
        };
        Py_ssize_t at = 0;
        for (; at + 8 <= n; at += 8) eight(at);
        // The rest is done as one full block ending at n: for 13 characters the loop writes 0 to 7
        // and this call 5 to 12, writing 5 to 7 again with the same values. Nothing past either
        // end is touched.
        if (at < n) eight(n - 8);
    } else if (n >= 4) {
        Bytes4 head, tail;
        std::memcpy(&head, in, 4);
        std::memcpy(&tail, in + n - 4, 4);
        Chars4 wide_head = __builtin_convertvector(head, Chars4), wide_tail = __builtin_convertvector(tail, Chars4);
        std::memcpy(out, &wide_head, 8);
        std::memcpy(out + n - 4, &wide_tail, 8);
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = in[i];
    }
}

inline void fill_bytes(Py_UCS1* out, Py_UCS1 c, Py_ssize_t n) {
    if (n >= 16) {
        std::memset(out, c, (std::size_t)n);
        return;
    }
    // The product repeats c in all eight bytes, 0x20 giving 0x2020202020202020. As the bytes are
    // equal, byte order does not matter and the first four serve the shorter case.
    uint64_t pattern = 0x0101010101010101ull * c;
    if (n >= 8) {
        std::memcpy(out, &pattern, 8);
        std::memcpy(out + n - 8, &pattern, 8);
    } else if (n >= 4) {
        std::memcpy(out, &pattern, 4);
        std::memcpy(out + n - 4, &pattern, 4);
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = c;
    }
}

inline void fill_chars(Py_UCS2* out, Py_UCS2 c, Py_ssize_t n) {
    if (n >= 8) {
        Chars8 pattern = {c, c, c, c, c, c, c, c};
        Py_ssize_t at = 0;
        for (; at + 8 <= n; at += 8) std::memcpy(out + at, &pattern, 16);
        // Covers the remainder with a block that ends at n: for 11 characters the loop fills 0 to
        // 7 and this fills 3 to 10.
        if (at < n) std::memcpy(out + n - 8, &pattern, 16);
    } else if (n >= 4) {
        Chars4 pattern = {c, c, c, c};
        std::memcpy(out, &pattern, 8);
        std::memcpy(out + n - 4, &pattern, 8);
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = c;
    }
}

inline void fill_chars(Py_UCS1* out, Py_UCS4 c, Py_ssize_t n) { fill_bytes(out, (Py_UCS1)c, n); }
// The cast selects the overload above that takes a Py_UCS2 character; without it this function
// would call itself. No character is cut short, as join_pieces chooses the width from the widest
// one.
inline void fill_chars(Py_UCS2* out, Py_UCS4 c, Py_ssize_t n) { fill_chars(out, (Py_UCS2)c, n); }
inline void fill_chars(Py_UCS4* out, Py_UCS4 c, Py_ssize_t n) { std::fill_n(out, n, c); }

template <class From, class To> void widen(To* out, const void* in, Py_ssize_t n) {
    const From* chars = (const From*)in;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = chars[i];
}

// Writes the pieces into a text of kind To, which is at least as wide as every piece.
template <class To> void write_pieces(To* out, const Piece* pieces, std::size_t n) {
    for (const Piece* p = pieces; p != pieces + n; ++p) {
        if (!p->text) {
            // Runs with a zero or negative count write nothing, just as join_pieces left them out
            // of the size. The two must agree or the text would be overrun or left partly unset.
            if (p->run.count > 0) {
                fill_chars(out, p->run.character, p->run.count);
                out += p->run.count;
            }
            continue;
        }
        Py_ssize_t length = PyUnicode_GET_LENGTH(p->text);
        const void* data = PyUnicode_DATA(p->text);
        int kind = PyUnicode_KIND(p->text);
        // Equal widths are a plain byte copy, with the length scaled to bytes. Otherwise the piece
        // is narrower: a two-byte text can only receive one-byte pieces, and a one-byte text has
        // no narrower kind to handle.
        if (kind == (int)sizeof(To))
            copy_bytes((unsigned char*)out, (const unsigned char*)data, length * (Py_ssize_t)sizeof(To));
        else if constexpr (sizeof(To) == 2)
            widen_bytes(out, (const Py_UCS1*)data, length);
        else if constexpr (sizeof(To) == 4) {
            if (kind == PyUnicode_1BYTE_KIND) widen<Py_UCS1>(out, data, length);
            else widen<Py_UCS2>(out, data, length);
        }
        out += length;
    }
}

}  // namespace

// Works in two passes: the first checks the pieces and finds the total length and widest
// character, the second fills a string allocated once. "ab", a run of three '-' and "é" give 6
// characters in a one-byte text.
nb::str detail::join_pieces(const Piece* pieces, std::size_t n) {
    Py_ssize_t size = 0;
    Py_UCS4 widest = 0;
    bool compact_ascii = true;  // every text piece keeps its ASCII characters right behind its header
    for (std::size_t i = 0; i < n; ++i) {
        const Piece& p = pieces[i];
        Py_ssize_t length;
        if (p.text) {
            if (!PyUnicode_Check(p.text))
                raise(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", (Py_ssize_t)i,
                      Py_TYPE(p.text)->tp_name);
            length = PyUnicode_GET_LENGTH(p.text);
            if (!PyUnicode_IS_COMPACT_ASCII(p.text)) {
                compact_ascii = false;
                // This is the upper bound of the piece's storage kind, such as 0xFF or 0xFFFF, not
                // its actual largest character. That is enough to choose the kind of the result.
                widest = std::max<Py_UCS4>(widest, PyUnicode_MAX_CHAR_VALUE(p.text));
            }
        } else {
            length = p.run.count;
            // An empty run is passed over before its character counts, so it cannot make the
            // result wider.
            if (length <= 0) continue;
            widest = std::max(widest, p.run.character);
        }
        // Compared by subtraction, because size + length could itself overflow.
        if (length > PY_SSIZE_T_MAX - size) raise(PyExc_OverflowError, "join() result is too long for a Python string");
        size += length;
    }
    nb::object out = check(PyUnicode_New(size, widest));
    // Both tests are needed: a run of a non-ASCII character leaves compact_ascii true, and a str
    // subclass clears it even when its text is ASCII, since its characters are stored elsewhere.
    if (compact_ascii && widest < 128) {
        // The common case: every piece is ASCII, so the result is too.
        auto* at = (unsigned char*)(((PyASCIIObject*)out.ptr()) + 1);
        for (const Piece* p = pieces; p != pieces + n; ++p) {
            if (p->text) {
                Py_ssize_t length = PyUnicode_GET_LENGTH(p->text);
                copy_bytes(at, (const unsigned char*)(((PyASCIIObject*)p->text) + 1), length);
                at += length;
            } else if (p->run.count > 0) {
                fill_chars((Py_UCS1*)at, p->run.character, p->run.count);
                at += p->run.count;
            }
        }
        return nb::steal<nb::str>(out.release());
    }
    void* data = PyUnicode_DATA(out.ptr());
    switch (PyUnicode_KIND(out.ptr())) {
        case PyUnicode_1BYTE_KIND: write_pieces((Py_UCS1*)data, pieces, n); break;
        case PyUnicode_2BYTE_KIND: write_pieces((Py_UCS2*)data, pieces, n); break;
        default: write_pieces((Py_UCS4*)data, pieces, n); break;
    }
    return nb::steal<nb::str>(out.release());
}

// The list owns a reference to each text piece and gives it up here; runs of a character have
// none.
void Joined::clear() {
    for (const Piece& p : pieces_)
        if (p.text) Py_DECREF(p.text);
    pieces_.clear();
    items_ = 0;
}

}  // namespace bridge

namespace bridge::detail {

bool compare_other(PyObject* x, PyObject* y, int op) {
    double d;
    if (PyFloat_CheckExact(x) && exact_double(y, d)) return compare_doubles(PyFloat_AS_DOUBLE(x), d, op);
    // (Objects of object's own comparison were answered in line, by compare.)
    if ((op == Py_EQ || op == Py_NE) && PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y))
        return text_equal(x, y) == (op == Py_EQ);
    // A rich comparison may return an object that is not a bool, so its truth value is taken
    // separately.
    return truth(check(PyObject_RichCompare(x, y, op)));
}

bool exact_double_of_long(PyObject* o, double& x) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // Every integer up to 2^53 in magnitude has an exact double. 2^53 + 1 would round to 2^53 and
    // compare equal to it, so larger values return false and leave x unset.
    constexpr long long exact = 1LL << 53;
    if (overflow || v < -exact || v > exact) {
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        return false;
    }
    x = (double)v;
    return true;
}

}  // namespace bridge::detail

namespace bridge {

namespace {
/// A datetime whose `isoformat()` is fixed by the object: of the exact type, naive or with an
/// exact `datetime.timezone`.
bool fixed_datetime(PyObject* timestamp) {
    // Runs once, on first use. If the import throws, the static stays uninitialised and the next
    // call tries again.
    static PyTypeObject* const datetime_type = [] {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) raise_pending();
        return PyDateTimeAPI->DateTimeType;
    }();
    // Must come after the line above, which fills in PyDateTimeAPI. The type is taken from the UTC
    // object, an instance of it.
    static PyTypeObject* const timezone_type = Py_TYPE(PyDateTimeAPI->TimeZone_UTC);
    if (Py_TYPE(timestamp) != datetime_type) return false;
    PyObject* tz = PyDateTime_DATE_GET_TZINFO(timestamp);  // borrowed
    // Any other tzinfo computes its offset in code of its own, which may answer differently from
    // one call to the next.
    return tz == Py_None || Py_TYPE(tz) == timezone_type;
}
}  // namespace

nb::object Isoformat::operator()(nb::handle timestamp) {
    using namespace literals;
    // The match is by identity, not equality. kept_ holds a reference, so the object's address
    // cannot pass to a new datetime while its text is remembered.
    if (kept_.is_valid() && timestamp.is(kept_)) return text_;
    nb::object text = call_method(timestamp, "isoformat"_n);
    // Other timestamps are formatted anew at each call and leave the remembered pair in place.
    if (fixed_datetime(timestamp.ptr())) {
        kept_ = nb::borrow(timestamp);
        text_ = text;
    }
    return text;
}

}  // namespace bridge
