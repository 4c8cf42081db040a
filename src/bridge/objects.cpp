// bridge: errors, text forms, module globals, logging, classes, enums, "with"-blocks.
#include "bridge/bridge.h"
#include "bridge/internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

namespace bridge {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

PyObject* fetch_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) {
        // Without this, the traceback of an error fetched on 3.10/3.11 is lost.
        if (PyException_SetTraceback(value, tb) < 0) PyErr_Clear();
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return value;
#endif
}

void restore_error(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

nb::str error_text(const nb::python_error& e) { return str(e.value()); }

void raise(PyObject* type, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The text is made first: where it cannot be, the MemoryError is what is raised (3.10's
    // PyErr_FormatV would raise `type` without a message instead).
    PyObject* message = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    if (message) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    throw nb::python_error();
}

void Outcome::raise() const {
    restore_error(Py_NewRef(error.ptr()));
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

nb::str format(nb::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return nb::borrow<nb::str>(obj);
    static PyObject* empty = intern("");
    return nb::steal<nb::str>(check(PyObject_Format(obj.ptr(), empty)).release());
}

namespace {
// Copies n characters of a narrower kind into a wider text at `at`.
template <class From, class To> void widen(const void* src, char* data, Py_ssize_t at, Py_ssize_t n) {
    const From* in = (const From*)src;
    To* out = (To*)data + at;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = in[i];
}
}  // namespace

nb::str join(std::initializer_list<nb::handle> parts) {
    // One pass over texts: measure, allocate once, copy. Anything else takes str.join's
    // way, which gives its TypeError.
    Py_ssize_t size = 0;
    Py_UCS4 widest = 127;
    bool texts = true;
    for (nb::handle h : parts) {
        if (!PyUnicode_Check(h.ptr())) {
            texts = false;
            break;
        }
        size += PyUnicode_GET_LENGTH(h.ptr());
        widest = std::max<Py_UCS4>(widest, PyUnicode_MAX_CHAR_VALUE(h.ptr()));
    }
    if (!texts) {
        nb::object tuple = check(PyTuple_New((Py_ssize_t)parts.size()));
        Py_ssize_t i = 0;
        for (nb::handle h : parts) PyTuple_SET_ITEM(tuple.ptr(), i++, Py_NewRef(h.ptr()));
        static PyObject* empty = intern("");
        return nb::steal<nb::str>(check(PyUnicode_Join(empty, tuple.ptr())).release());
    }
    nb::object out = check(PyUnicode_New(size, widest));
    int kind = PyUnicode_KIND(out.ptr());
    char* data = (char*)PyUnicode_DATA(out.ptr());
    Py_ssize_t at = 0;
    for (nb::handle h : parts) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(h.ptr());
        int from = PyUnicode_KIND(h.ptr());
        const void* src = PyUnicode_DATA(h.ptr());
        if (from == kind) std::memcpy(data + at * kind, src, n * kind);
        else if (from == PyUnicode_1BYTE_KIND && kind == PyUnicode_2BYTE_KIND) widen<Py_UCS1, Py_UCS2>(src, data, at, n);
        else if (from == PyUnicode_1BYTE_KIND) widen<Py_UCS1, Py_UCS4>(src, data, at, n);
        else widen<Py_UCS2, Py_UCS4>(src, data, at, n);
        at += n;
    }
    return nb::steal<nb::str>(out.release());
}

// ---------------------------------------------------------------------------
// Module globals and logging
// ---------------------------------------------------------------------------

void Globals::bind(nb::module_& m) {
    const char* name = PyModule_GetName(m.ptr());
    if (!name) raise_pending();
    name_ = name;
    dict_ = PyModule_GetDict(m.ptr());
}

nb::object Globals::get(const char* name) const {
    nb::object v = dict_find(dict_, name);
    if (!v.is_valid()) raise(PyExc_NameError, "name '%s' is not defined", name);
    return v;
}

nb::object Globals::get(PyObject* name) const {
    PyObject* v = PyDict_GetItemWithError(dict_, name);  // borrowed
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        raise_pending();
    }
    return nb::borrow(v);
}

std::pair<nb::object, nb::object> unpack2(nb::handle pair) {
    nb::object t = check(PySequence_Tuple(pair.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    return {nb::borrow(PyTuple_GET_ITEM(t.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(t.ptr(), 1))};
}

namespace detail {
PyObject* constant_text(const char* text, Py_ssize_t size) {
    PyObject* s = PyUnicode_DecodeUTF8(text, size, nullptr);
    if (!s) raise_pending();
    PyUnicode_InternInPlace(&s);
    return s;
}
}  // namespace detail

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) raise_pending();
    return s;
}

nb::object get_or(nb::handle section, PyObject* key, PyObject* default_value) {
    if (!section.is_valid()) return nb::borrow(default_value);
    if (PyDict_CheckExact(section.ptr())) {
        PyObject* v = PyDict_GetItemWithError(section.ptr(), key);  // borrowed
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_pending();
        return default_value ? nb::borrow(default_value) : nb::object();
    }
    static PyObject* get_name = intern("get");
    nb::object d = default_value ? nb::borrow(default_value) : nb::object(new_dict());
    PyObject* args[] = {section.ptr(), key, d.ptr()};
    return check(PyObject_VectorcallMethod(get_name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object class_attr(nb::handle cls, PyObject* name) {
    static PyObject* getattribute = intern("__getattribute__");
    static PyObject* type_getattribute = _PyType_Lookup(&PyType_Type, getattribute);  // borrowed, lives in type
    if (PyType_Check(cls.ptr())) {
        PyTypeObject* meta = Py_TYPE(cls.ptr());
        if (_PyType_Lookup(meta, getattribute) == type_getattribute && !_PyType_Lookup(meta, name)) {
            PyObject* v = _PyType_Lookup((PyTypeObject*)cls.ptr(), name);  // borrowed
            if (v && !Py_TYPE(v)->tp_descr_get) return nb::borrow(v);
        }
    }
    return getattr(cls, name);
}

nb::object enum_value(nb::handle member) {
    static PyObject* value = intern("value");
    static PyObject* value_ = intern("_value_");
    static PyObject* enum_property = [] {
        nb::object e = nb::module_::import_("enum").attr("Enum");
        return _PyType_Lookup((PyTypeObject*)e.ptr(), value);  // borrowed, lives in Enum
    }();
    if (enum_property && _PyType_Lookup(Py_TYPE(member.ptr()), value) == enum_property) {
        PyObject** dict = _PyObject_GetDictPtr(member.ptr());
        if (dict && *dict) {
            PyObject* v = PyDict_GetItemWithError(*dict, value_);  // borrowed
            if (v) return nb::borrow(v);
            if (PyErr_Occurred()) raise_pending();
        }
    }
    return getattr(member, value);
}

void log(const Globals& g, const char* level, nb::handle message) {
    g.get("logger").attr(level)(message);
}

void log(const Globals& g, PyObject* level, nb::handle message) {
    using namespace literals;
    call_method(g.get("logger"_n), level, message);
}

nb::object import_module(nb::module_& m, const char* name, const char* bind_as) {
    nb::object mod = check(PyImport_ImportModule(name));
    m.attr(bind_as) = mod;
    return mod;
}

void import_from(nb::module_& m, const Globals& g, const char* name, int level,
                 std::initializer_list<const char*> names) {
    // Resolve a relative name against the module's own dotted name, as the import
    // statement does for a module inside a package.
    std::string base = g.module_name();
    for (int i = 0; i < level; ++i) {
        std::size_t dot = base.rfind('.');
        if (dot == std::string::npos) raise(PyExc_ImportError, "attempted relative import beyond top-level package");
        base.erase(dot);
    }
    std::string full = level ? base + "." + name : std::string(name);
    nb::list fromlist = new_list();
    for (const char* n : names) fromlist.append(n);
    nb::object mod = check(PyImport_ImportModuleLevel(full.c_str(), nullptr, nullptr, fromlist.ptr(), 0));
    for (const char* n : names) {
        PyObject* v = PyObject_GetAttrString(mod.ptr(), n);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
            PyErr_Clear();
            PyObject* file = PyModule_GetFilenameObject(mod.ptr());
            if (!file) PyErr_Clear();
            nb::object where = file ? nb::steal(file) : nb::object(new_str("unknown location"));
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%S)", n, full.c_str(), where.ptr());
            raise_pending();
        }
        m.attr(n) = nb::steal(v);
    }
}

nb::object get_logger(const char* name) { return nb::module_::import_("logging").attr("getLogger")(name); }

// ---------------------------------------------------------------------------
// Classes and enumerations
// ---------------------------------------------------------------------------

Class::Class(const Globals& g, const char* name, const char* doc, nb::tuple bases)
    : g_(&g), name_(name), bases_(std::move(bases)), ns_(new_dict()) {
    ns_["__module__"] = g.module_name();
    ns_["__qualname__"] = name;
    ns_["__doc__"] = doc ? nb::object(new_str(doc)) : nb::none();
}

nb::object Class::finish(nb::module_& m) {
    // type() picks the most derived metaclass of the bases, as a class statement does.
    nb::object cls = nb::borrow((PyObject*)&PyType_Type)(new_str(name_), bases_, ns_);
    for (auto [key, value] : ns_) set_owner(value, cls);
    m.attr(name_) = cls;
    return cls;
}

nb::object make_enum(nb::module_& m, const Globals& g, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members, const char* doc) {
    nb::list items = new_list();
    for (auto& [k, v] : members) items.append(nb::make_tuple(k, v));
    nb::object Enum = nb::module_::import_("enum").attr("Enum");
    nb::object cls = Enum(name, items, nb::arg("module") = g.module_name(), nb::arg("qualname") = name);
    if (doc) cls.attr("__doc__") = doc;
    m.attr(name) = cls;
    return cls;
}

// ---------------------------------------------------------------------------
// "with"-blocks
// ---------------------------------------------------------------------------

namespace {
[[noreturn]] void not_a_context_manager(nb::handle manager, const char* missing) {
#if PY_VERSION_HEX >= 0x030B0000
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
    PyObject* attr = PyObject_GetAttrString((PyObject*)Py_TYPE(manager.ptr()), name);
    if (!attr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
        not_a_context_manager(manager, name);
    }
    return nb::steal(attr);
}
}  // namespace

With::With(nb::handle manager) : manager_(nb::borrow(manager)) {
    nb::object enter = lookup_special(manager, "__enter__");
    exit_ = lookup_special(manager, "__exit__");
    value = enter(manager_);
}

void With::exit_ok() { exit_(manager_, nb::none(), nb::none(), nb::none()); }

bool With::exit_error(nb::handle exc) {
    nb::object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
    nb::object handled = exit_(manager_, nb::handle((PyObject*)Py_TYPE(exc.ptr())), exc, tb.is_valid() ? tb : nb::none());
    int truth = PyObject_IsTrue(handled.ptr());
    if (truth < 0) raise_pending();
    return truth != 0;
}

// ---------------------------------------------------------------------------
// Checked lookup
// ---------------------------------------------------------------------------

nb::object dict_find(nb::handle dict, const char* key) {
    nb::str name = new_str(key);
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), name.ptr());  // borrowed
    if (!v && PyErr_Occurred()) raise_pending();
    return nb::borrow(v);
}

// ---------------------------------------------------------------------------
// Keyword arguments
// ---------------------------------------------------------------------------

namespace detail {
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

// ---------------------------------------------------------------------------
// Module attributes
// ---------------------------------------------------------------------------

nb::object module_attr(nb::handle module, PyObject* name) {
    if (PyModule_CheckExact(module.ptr()) && !_PyType_Lookup(&PyModule_Type, name)) {
        PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name);  // borrowed
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_pending();
    }
    return getattr(module, name);
}

}  // namespace bridge
