// bridge: the function type, Python-style argument binding and declared-type checks.
#include "bridge/bridge.h"
#include "bridge/internal.h"

#include <structmember.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace bridge {


namespace {

PyTypeObject* function_type = nullptr;

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Str: return "str";
        case Kind::Int: return "int";
        case Kind::List: return "list";
        case Kind::Dict: return "dict";
        default: return "object";
    }
}

bool kind_matches(Kind k, PyObject* v) {
    switch (k) {
        case Kind::Str: return PyUnicode_CheckExact(v);
        case Kind::Int: return PyLong_CheckExact(v);
        case Kind::List: return PyList_CheckExact(v);
        case Kind::Dict: return PyDict_CheckExact(v);
        default: return true;
    }
}

// "f() takes 2 positional arguments but 3 were given", worded as CPython does, from the
// defaults the function has now (more defaults than parameters give a negative lower bound
// there too).
void too_many_positional(FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t total = (Py_ssize_t)f->sig->params.size();
    Py_ssize_t defaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    const char* was = given == 1 ? "was" : "were";
    if (defaults == 0)
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname, total,
                     total == 1 ? "" : "s", given, was);
    else
        PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                     f->qualname, total - defaults, total, given, was);
}

// "f() missing 2 required positional arguments: 'a' and 'b'": the parameters that got no
// argument and have no default.
void missing_arguments(FunctionObject* f, PyObject* const* slots) {
    std::vector<const char*> missing;
    const auto& params = f->sig->params;
    for (std::size_t i = 0; i < params.size(); ++i)
        if (!slots[i]) missing.push_back(params[i].name);
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        names += "'";
        names += missing[i];
        names += "'";
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %s", f->qualname,
                 (Py_ssize_t)missing.size(), missing.size() == 1 ? "" : "s", names.c_str());
}

[[gnu::noinline]] PyObject* call_checked(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// A call counts against the recursion limit, as a call of a builtin does.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = (FunctionObject*)self;
    PyThreadState* t = recursion_thread();
    if (enter_recursive_call(t, " while calling a Python object")) return nullptr;
    PyObject* r;
    if (PyVectorcall_NARGS(nargsf) == f->plain_nargs && !kwnames) {
        Running scope(f);
        r = f->impl(f, args, nullptr);
    } else {
        r = call_checked(f, args, nargsf, kwnames);
    }
    leave_recursive_call(t);
    return r;
}

// Binds keyword arguments and defaults and checks or converts declared types, as a
// Python function with annotations that are enforced would.
PyObject* call_checked(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const auto& params = f->sig->params;
    const std::size_t n = params.size();
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* slots[max_params] = {};
    // The parameters converted through float(): new references, released after the call.
    struct Converted {
        PyObject* items[max_params];
        std::size_t n = 0;
        ~Converted() {
            for (std::size_t i = 0; i < n; ++i) Py_DECREF(items[i]);
        }
    } converted;
    nb::object kwargs;

    if ((std::size_t)nargs > n) {
        too_many_positional(f, nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (f->sig->var_keywords) {
        kwargs = nb::steal(PyDict_New());
        if (!kwargs.is_valid()) return nullptr;
    }

    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            std::size_t j = 0;
            for (; j < n; ++j)
                if (PyUnicode_CompareWithASCIIString(key, params[j].name) == 0) break;
            if (j < n) {
                if (slots[j]) {
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%s'", f->qualname,
                                 params[j].name);
                    return nullptr;
                }
                slots[j] = value;
            } else if (kwargs.is_valid()) {
                if (PyDict_SetItem(kwargs.ptr(), key, value) < 0) return nullptr;
            } else {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname, key);
                return nullptr;
            }
        }
    }

    // The trailing parameters left without an argument take the defaults that __defaults__
    // holds now, as a Python function's do; the tuple is held through the call, which may
    // replace it.
    nb::object defaults;
    Py_ssize_t ndefaults = 0;
    bool missing = false;
    for (std::size_t i = (std::size_t)nargs; i < n; ++i) {
        if (slots[i]) continue;
        if (!defaults.is_valid() && f->defaults) {
            defaults = nb::borrow(f->defaults);
            ndefaults = PyTuple_GET_SIZE(f->defaults);
        }
        Py_ssize_t d = ndefaults - (Py_ssize_t)(n - i);
        if (d >= 0) slots[i] = PyTuple_GET_ITEM(defaults.ptr(), d);
        else missing = true;
    }
    if (missing) {
        missing_arguments(f, slots);
        return nullptr;
    }

    // A default is checked as an argument is: the C++ function relies on the declared types.
    // None passes where the declared default is None, whatever __defaults__ holds now.
    for (std::size_t i = 0; i < n; ++i) {
        const Param& p = params[i];
        PyObject* v = slots[i];
        if (p.kind == Kind::Any || (v == Py_None && p.default_value == Py_None)) continue;
        if (p.kind == Kind::Real) {
            if (PyFloat_CheckExact(v)) continue;
            // float() of anything that offers __float__ or __index__; text is refused.
            PyNumberMethods* num = Py_TYPE(v)->tp_as_number;
            if (!num || (!num->nb_float && !num->nb_index)) {
                PyErr_Format(PyExc_TypeError, "must be real number, not %s", Py_TYPE(v)->tp_name);
                return nullptr;
            }
            PyObject* real = PyNumber_Float(v);
            if (!real) return nullptr;
            slots[i] = converted.items[converted.n++] = real;
        } else if (!kind_matches(p.kind, v)) {
            PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", p.name,
                         kind_name(p.kind), Py_TYPE(v)->tp_name);
            return nullptr;
        }
    }
    Running scope(f);
    return f->impl(f, slots, kwargs.ptr());
}

PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", ((FunctionObject*)self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = (FunctionObject*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->state_object);
    Py_VISIT(f->defaults);
    Py_VISIT(f->owner);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->builtins);
#if BRIDGE_SINCE_3_12
    Py_VISIT(f->type_params);
#endif
    Py_VISIT(f->former_names);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = (FunctionObject*)self;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->builtins);
#if BRIDGE_SINCE_3_12
    Py_CLEAR(f->type_params);
#endif
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = (FunctionObject*)self;
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    // What the collector leaves to a function being cleared, so that it can still run.
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->state_object);
    Py_CLEAR(f->code);
    Py_CLEAR(f->former_names);
    if (f->sig) {
        for (Param& p : f->sig->params) Py_CLEAR(p.default_value);
        delete f->sig;
    }
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The attributes of a Python function, writable with the checks CPython's function applies
// (and its audit events where it raises them).

FunctionObject* as_function(PyObject* self) { return (FunctionObject*)self; }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

// __name__ and __qualname__ take texts only; deleting them is refused the same way.
int set_text(FunctionObject* f, PyObject** slot, PyObject* value, const char* message) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    if (!f->former_names && !(f->former_names = PyList_New(0))) return -1;
    if (PyList_Append(f->former_names, *slot) < 0) return -1;
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) {
    FunctionObject* f = as_function(self);
    return set_text(f, &f->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    FunctionObject* f = as_function(self);
    return set_text(f, &f->qualname, value, "__qualname__ must be set to a string object");
}

// The audit event of a write or a deletion of `name`.
int audit_write(PyObject* self, const char* name, PyObject* value) {
    if (value) return PySys_Audit("object.__setattr__", "OsO", self, name, value);
    return PySys_Audit("object.__delattr__", "Os", self, name);
}

// __defaults__ and __kwdefaults__: a tuple (a dict), or None (also by del), kept as null.
PyObject* get_kept(PyObject* value) { return Py_NewRef(value ? value : Py_None); }
// Sets `*kept` to `value` (None or del keep null) where it is of the type `check` accepts.
int set_kept(PyObject* self, PyObject** kept, PyObject* value, int (*check)(PyObject*), const char* name,
             const char* message) {
    if (value == Py_None) value = nullptr;
    if (value && !check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    if (audit_write(self, name, value) < 0) return -1;
    Py_XSETREF(*kept, Py_XNewRef(value));
    return 0;
}
int is_tuple(PyObject* o) { return PyTuple_Check(o); }
int is_dict(PyObject* o) { return PyDict_Check(o); }
PyObject* get_defaults(PyObject* self, void*) { return get_kept(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_kept(self, &as_function(self)->defaults, value, is_tuple, "__defaults__",
                    "__defaults__ must be set to a tuple object");
}
PyObject* get_kwdefaults(PyObject* self, void*) { return get_kept(as_function(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_kept(self, &as_function(self)->kwdefaults, value, is_dict, "__kwdefaults__",
                    "__kwdefaults__ must be set to a dict object");
}

// __annotations__: an empty dictionary made on the first read, as a Python function without
// annotations has; set to a dictionary, or reset by None or del.
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->annotations) f->annotations = PyDict_New();
    return Py_XNewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

#if BRIDGE_SINCE_3_12
// __type_params__: the empty tuple until it is set to a tuple.
PyObject* get_type_params(PyObject* self, void*) {
    PyObject* params = as_function(self)->type_params;
    return params ? Py_NewRef(params) : PyTuple_New(0);
}
int set_type_params(PyObject* self, PyObject* value, void*) {
    if (!value || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(as_function(self)->type_params, Py_NewRef(value));
    return 0;
}
#endif

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if BRIDGE_SINCE_3_12
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
#endif
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __doc__ and __module__ take any value, and read None once deleted, as on a Python function.
PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__builtins__", T_OBJECT, offsetof(FunctionObject, builtins), READONLY, nullptr},
    {"__closure__", T_OBJECT, offsetof(FunctionObject, closure), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(FunctionObject, code), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled by reference, as a Python function is: the qualified name, which pickle looks up
// in the module that __module__ names (a copy is the function itself).
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, (void*)function_dealloc},
    {Py_tp_traverse, (void*)function_traverse},
    {Py_tp_clear, (void*)function_clear},
    {Py_tp_repr, (void*)function_repr},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)function_get},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    .name = "quenda.function",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = type_flags | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .slots = function_slots,
};

}  // namespace

void init_function_type() {
    if (!function_type) function_type = (PyTypeObject*)check(PyType_FromSpec(&function_spec)).release().ptr();
}

Param opt(const char* name, Kind kind, nb::handle default_value) {
    return Param{name, kind, Py_NewRef(default_value.ptr())};
}

namespace detail {

void arity_mismatch(const Signature& sig) {
    raise(PyExc_SystemError, "bridge: C++ function arity does not match its %zd declared parameters",
          (Py_ssize_t)sig.params.size());
}

void translate_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "bridge: unknown C++ exception");
    }
}

}  // namespace detail

namespace {

// "quenda/client/keystone.cpp" of the path the compiler saw.
const char* source_name(const char* path) {
    const char* found = nullptr;
    for (const char* p = path; (p = std::strstr(p, "src/")); p += 4) found = p + 4;
    return found ? found : path;
}

// A code object with the function's name, parameters and kind, as a Python function
// has: inspect reads its signature from it and tells coroutine and async-generator
// functions apart by its flags.
nb::object make_code(const FunctionSpec& spec, const char* qualname) {
    const auto& params = spec.sig.params;
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (spec.sig.var_keywords) flags |= CO_VARKEYWORDS;
    if (spec.coroutine) flags |= CO_COROUTINE;
    if (spec.async_gen) flags |= CO_ASYNC_GENERATOR;
    nb::object names = check(PyTuple_New((Py_ssize_t)params.size() + spec.sig.var_keywords));
    for (std::size_t i = 0; i < params.size(); ++i)
        PyTuple_SET_ITEM(names.ptr(), i, check(PyUnicode_InternFromString(params[i].name)).release().ptr());
    if (spec.sig.var_keywords)
        PyTuple_SET_ITEM(names.ptr(), params.size(), check(PyUnicode_InternFromString("kwargs")).release().ptr());
    // A frame of this code has room for one value on its stack, which a coroutine's frame
    // object uses (coroutine.cpp).
    constexpr int frame_stack = 1;
    auto* empty = PyCode_NewEmpty(source_name(spec.where.file_name()), spec.name, (int)spec.where.line());
    if (!empty) raise_pending();
    nb::object code = nb::steal((PyObject*)empty);
    nb::object replace = code.attr("replace");
#if BRIDGE_CODE_QUALNAME
    return replace(nb::arg("co_argcount") = params.size(), nb::arg("co_nlocals") = nb::len(names),
                   nb::arg("co_varnames") = names, nb::arg("co_flags") = flags, nb::arg("co_qualname") = qualname,
                   nb::arg("co_stacksize") = frame_stack);
#else
    // Every instruction on the first line, so that a frame of this code has a line number.
    (void)qualname;
    Py_ssize_t size = PyBytes_GET_SIZE(((PyCodeObject*)empty)->co_code);
    char table[2] = {(char)size, 0};
    nb::object lines = check(PyBytes_FromStringAndSize(table, 2));
    return replace(nb::arg("co_argcount") = params.size(), nb::arg("co_nlocals") = nb::len(names),
                   nb::arg("co_varnames") = names, nb::arg("co_flags") = flags, nb::arg("co_linetable") = lines,
                   nb::arg("co_stacksize") = frame_stack);
#endif
}

// __defaults__: the defaults of the trailing parameters that have one (null: none).
nb::object make_defaults(const Signature& sig) {
    std::size_t first = sig.params.size();
    while (first > 0 && sig.params[first - 1].default_value) --first;
    if (first == sig.params.size()) return nb::object();
    nb::object t = check(PyTuple_New((Py_ssize_t)(sig.params.size() - first)));
    for (std::size_t i = first; i < sig.params.size(); ++i)
        PyTuple_SET_ITEM(t.ptr(), i - first, Py_NewRef(sig.params[i].default_value));
    return t;
}

}  // namespace

nb::object make_function(FunctionSpec spec) {
    detail::State& s = detail::state();
    if (spec.sig.params.size() > max_params) raise(PyExc_SystemError, "bridge: too many parameters");
    const char* qualname = spec.qualname ? spec.qualname : spec.name;
    nb::object code = make_code(spec, qualname);
    nb::object defaults = make_defaults(spec.sig);
    auto* f = PyObject_GC_New(FunctionObject, function_type);
    if (!f) raise_pending();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->weaklist = nullptr;
    f->name = PyUnicode_InternFromString(spec.name);
    f->qualname = PyUnicode_FromString(qualname);
    f->doc = spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
    f->module = PyUnicode_FromString(s.name.c_str());
    f->globals = Py_NewRef(s.dict);
    // The state lives as long as the function, which may run after the module is gone
    // (clearing a function for the collector leaves it callable, so the state stays).
    f->state_object = Py_NewRef(s.object);
    f->state = &s;
    f->code = code.release().ptr();
    f->defaults = defaults.release().ptr();
    f->owner = nullptr;
    f->sig = new Signature(std::move(spec.sig));
    f->impl = spec.impl;
    bool plain = !f->sig->var_keywords && std::all_of(f->sig->params.begin(), f->sig->params.end(),
                                                       [](const Param& p) { return p.kind == Kind::Any; });
    f->plain_nargs = plain ? (Py_ssize_t)f->sig->params.size() : -1;
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    // The builtins the module's functions read, found as a Python function finds its own.
    f->builtins = Py_NewRef(s.builtins);
    f->closure = nullptr;
#if BRIDGE_SINCE_3_12
    f->type_params = nullptr;
#endif
    f->former_names = nullptr;
    PyObject_GC_Track(f);
    nb::object fn = nb::steal((PyObject*)f);
    if (!f->name || !f->qualname || !f->doc || !f->module) raise_pending();
    return fn;
}

Impl function_impl(nb::handle fn) {
    return Py_TYPE(fn.ptr()) == function_type ? ((FunctionObject*)fn.ptr())->impl : nullptr;
}

bool same_module(nb::handle fn) {
    return Py_TYPE(fn.ptr()) == function_type && ((FunctionObject*)fn.ptr())->state == detail::current_state;
}

void annotate(nb::handle fn, std::initializer_list<std::pair<const char*, nb::handle>> types) {
    nb::object annotations = check(PyDict_New());
    for (const auto& [name, type] : types)
        if (PyDict_SetItemString(annotations.ptr(), name, type.ptr()) < 0) raise_pending();
    if (PyObject_SetAttrString(fn.ptr(), "__annotations__", annotations.ptr()) < 0) raise_pending();
}

void set_owner(nb::handle fn, nb::handle cls) {
    if (Py_TYPE(fn.ptr()) != function_type) return;
    auto* f = (FunctionObject*)fn.ptr();
    Py_XSETREF(f->owner, Py_NewRef(cls.ptr()));
}

// initial-exec: a plain load of the thread pointer, not a call into the dynamic loader.
__attribute__((tls_model("initial-exec"))) constinit thread_local FunctionObject* Running::current = nullptr;

nb::handle defining_class() {
    FunctionObject* f = Running::current;
    if (!f || !f->owner) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    return f->owner;
}

}  // namespace bridge
