// bridge: module definition and per-module state, the read sites' memories, record classes.
#include "bridge/bridge.h"
#include "bridge/internal.h"

#include <array>
#include <atomic>
#include <new>
#include <unordered_map>
#include <vector>

namespace bridge {

using namespace literals;

namespace detail {

__attribute__((tls_model("initial-exec"))) constinit thread_local State* current_state = nullptr;

}  // namespace detail

namespace {

using detail::State;

// ---------------------------------------------------------------------------
// Watched namespaces (3.12+)
// ---------------------------------------------------------------------------
// A remembered read names the namespace dict it depends on; the dict is watched, and at its
// first change (or its end) every memory that depends on it is emptied and the watch ends.

#if BRIDGE_WATCHERS
struct Dependent {
    State* owner;
    PyObject** empty;    // the entry's field that, set to null, empties it
    PyObject** depends;  // the entry's field naming the dict it read; null: it always depends
};

// Only the main interpreter remembers, so one registry serves.
std::unordered_map<PyObject*, std::vector<Dependent>>* watched = nullptr;
int watcher = -1;

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    auto found = watched->find(dict);
    if (found == watched->end()) return 0;
    for (const Dependent& d : found->second)
        if (!d.depends || *d.depends == dict) *d.empty = nullptr;
    watched->erase(found);
    if (event != PyDict_EVENT_DEALLOCATED && PyDict_Unwatch(watcher, dict) < 0) PyErr_Clear();
    return 0;
}

/// Makes the entry depend on `dict`; false where the dict cannot be watched, or not all its
/// changes would be seen (nothing is then remembered).
bool depend(State& s, PyObject* dict, PyObject** empty, PyObject** depends) {
    if (!compat::changes_seen(dict)) return false;
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(on_dict_event);
        if (watcher < 0) {
            PyErr_Clear();
            return false;
        }
        watched = new std::unordered_map<PyObject*, std::vector<Dependent>>();
    }
    std::vector<Dependent>& dependents = (*watched)[dict];
    if (dependents.empty() && PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        watched->erase(dict);
        return false;
    }
    for (Dependent& d : dependents)
        if (d.empty == empty) {
            d = Dependent{&s, empty, depends};
            return true;
        }
    dependents.push_back(Dependent{&s, empty, depends});
    return true;
}

/// Drops every dependency of a state that ends.
void forget(State& s) {
    if (!watched) return;
    for (auto it = watched->begin(); it != watched->end();) {
        std::erase_if(it->second, [&](const Dependent& d) { return d.owner == &s; });
        if (it->second.empty()) {
            if (PyDict_Unwatch(watcher, it->first) < 0) PyErr_Clear();
            it = watched->erase(it);
        } else {
            ++it;
        }
    }
}
#else
void forget(State&) {}
#endif

// ---------------------------------------------------------------------------
// The state object
// ---------------------------------------------------------------------------

struct StateObject {
    PyObject_HEAD
    State state;
};

PyTypeObject* state_type = nullptr;

int state_traverse(PyObject* self, visitproc visit, void* arg) {
    State& s = ((StateObject*)self)->state;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s.dict);
    Py_VISIT(s.builtins);
    Py_VISIT(s.anchor);
    Py_VISIT(s.enum_value);
    return 0;
}

// No tp_clear: the state keeps its namespace until it ends, so that a function that still runs
// while the collector breaks a cycle through the namespace (a finaliser, a coroutine closed)
// reads a namespace being emptied, never a missing one. The namespace dict breaks the cycle.

void state_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    State& s = ((StateObject*)self)->state;
    forget(s);
    for (detail::DisplaySeen& d : s.displays) Py_CLEAR(d.kept);
    for (detail::Record& r : s.records) {
        Py_CLEAR(r.cls_ref);
        Py_CLEAR(r.init_ref);
        Py_CLEAR(r.code);
        Py_CLEAR(r.fields);
    }
    Py_CLEAR(s.dict);
    Py_CLEAR(s.builtins);
    Py_CLEAR(s.anchor);
    Py_CLEAR(s.enum_value);
    Py_CLEAR(s.no_arguments);
    s.~State();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot state_slots[] = {
    {Py_tp_dealloc, (void*)state_dealloc},
    {Py_tp_traverse, (void*)state_traverse},
    {0, nullptr},
};

PyType_Spec state_spec = {
    .name = "quenda.module_state",
    .basicsize = sizeof(StateObject),
    .itemsize = 0,
    .flags = type_flags,
    .slots = state_slots,
};

/// The builtins that functions defined in the namespace `dict` read, as a Python function
/// takes them when it is made: the namespace's `__builtins__` (a module's dict, or a dict),
/// otherwise those of the running frame.
nb::object builtins_for(PyObject* dict) {
    PyObject* found = PyDict_GetItemWithError(dict, "__builtins__"_n);  // borrowed
    if (!found && PyErr_Occurred()) raise_pending();
    if (found && PyModule_Check(found)) found = PyModule_GetDict(found);
    if (!found) found = PyEval_GetBuiltins();
    if (!found) raise(PyExc_RuntimeError, "bridge: no builtins for the module");
    return nb::borrow(found);
}

#if BRIDGE_SPLIT_VALUES
/// Whether split dicts are laid out as compat::SplitValues says: checked once, on the namespace
/// of an object of a new class given three attributes, which must lie in its first three slots.
bool split_layout_holds() {
    static const bool holds = [] {
        nb::object cls = nb::steal(PyObject_CallFunction((PyObject*)&PyType_Type, "s()N", "probe", PyDict_New()));
        nb::object obj = cls.is_valid() ? nb::steal(PyObject_CallNoArgs(cls.ptr())) : nb::object();
        if (!obj.is_valid()) {
            PyErr_Clear();
            return false;
        }
        nb::object values[] = {nb::steal(PyLong_FromLong(1000001)), nb::steal(PyLong_FromLong(1000002)),
                               nb::steal(PyLong_FromLong(1000003))};
        const char* names[] = {"a", "b", "c"};
        for (int i = 0; i < 3; ++i)
            if (!values[i].is_valid() || PyObject_SetAttrString(obj.ptr(), names[i], values[i].ptr()) < 0) {
                PyErr_Clear();
                return false;
            }
        PyObject* d = detail::namespace_of(obj.ptr());
        if (!d || !PyDict_CheckExact(d) || !((PyDictObject*)d)->ma_values) {
            PyErr_Clear();
            return false;
        }
        compat::SplitValues* split = compat::split_values(d);
        if (split->capacity < 3 || split->size != 3) return false;
        for (int i = 0; i < 3; ++i)
            if (split->slots[i] != values[i].ptr()) return false;
        return true;
    }();
    return holds;
}
#endif

/// A new state for the module `m`, whose library holds `sites`.
nb::object make_state(PyObject* m, const detail::SiteCounts& sites) {
    auto* o = PyObject_GC_New(StateObject, state_type);
    if (!o) raise_pending();
    new (&o->state) State();
    nb::object owner = nb::steal((PyObject*)o);
    State& s = o->state;
    s.object = owner.ptr();
    const char* name = PyModule_GetName(m);
    if (!name) raise_pending();
    s.name = name;
    s.dict = Py_NewRef(PyModule_GetDict(m));
    s.builtins = builtins_for(s.dict).release().ptr();
    s.no_arguments = check(PyTuple_New(0)).release().ptr();
    // Only the main interpreter remembers: watchers and tags are its own. A subinterpreter's
    // state has its memories all the same, empty, so that no read needs to ask.
#if BRIDGE_VERSION_TAGS || BRIDGE_WATCHERS
    bool remembers = PyInterpreterState_Get() == PyInterpreterState_Main();
#else
    bool remembers = false;
#endif
#if BRIDGE_SPLIT_VALUES
    // Checked now, while no read is half done: the check runs Python code.
    if (remembers) (void)split_layout_holds();
#endif
    auto count = [&](detail::SiteKind k) { return (std::size_t)sites.n[(std::size_t)k].load(); };
    s.globals.resize(count(detail::SiteKind::Global), remembers);
    s.items.resize(count(detail::SiteKind::Item), remembers);
    s.attrs.resize(count(detail::SiteKind::Attr), remembers);
    s.displays.resize(count(detail::SiteKind::Display), remembers);
    PyObject_GC_Track(o);
    return owner;
}

/// While alive, module code reads the state `s` (set while a module loads).
class Loading {
public:
    explicit Loading(State* s) : saved_(std::exchange(detail::current_state, s)) {}
    Loading(const Loading&) = delete;
    Loading& operator=(const Loading&) = delete;
    ~Loading() { detail::current_state = saved_; }

private:
    State* saved_;
};

// ---------------------------------------------------------------------------
// Lookups that the read sites remember
// ---------------------------------------------------------------------------

/// The NameError of a global that is not defined, where no other error is pending.
[[noreturn]] void raise_not_defined(PyObject* name) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    raise_pending();
}

/// True when every key of `d` is an exact text, so that a lookup in it runs no code of a key's.
/// A dict of more than `most` entries is not looked through (and so not remembered): the look
/// would cost more than remembering saves.
bool text_keyed(PyObject* d, Py_ssize_t most = PY_SSIZE_T_MAX) {
    if (((PyDictObject*)d)->ma_values) return true;  // a split table holds exact texts only
    if (PyDict_GET_SIZE(d) > most) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

/// True when the class attribute `found` (or its absence, null) leaves `obj.<name>` to the
/// object's own namespace where that holds the name: no data descriptor, and no object whose
/// type could become one (its type is immutable, and it is no module, whose class may change).
bool yields_to_namespace(PyObject* found) {
    if (!found) return true;
    PyTypeObject* type = Py_TYPE(found);
    return !type->tp_descr_set && PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) && !PyModule_Check(found);
}

/// The `value` property of `enum.Enum`, which reads a member's `_value_` (borrowed; null where
/// there is none). Found in the enum module that sys.modules holds: none is imported for it
/// (there is no enumeration member where enum was never imported).
PyObject* enum_value_property(State& s) {
    if (s.enum_value) return s.enum_value;
    nb::object enum_module = nb::steal(PyImport_GetModule("enum"_n));
    if (!enum_module.is_valid()) {
        if (PyErr_Occurred()) raise_pending();
        return nullptr;
    }
    PyObject* enum_class = PyObject_GetAttrString(enum_module.ptr(), "Enum");
    if (!enum_class) {
        PyErr_Clear();
        return nullptr;
    }
    if (PyType_Check(enum_class)) s.enum_value = Py_XNewRef(_PyType_Lookup((PyTypeObject*)enum_class, "value"_n));
    Py_DECREF(enum_class);
    return s.enum_value;
}

/// Where namespaces are watched, true on the second read of the same object at the site.
template <class Entry> bool seen_twice(detail::SiteMemory<Entry>& m, PyObject* obj) {
#if BRIDGE_WATCHERS
    if (m.candidate == obj) return true;
    m.candidate = obj;
    return false;
#else
    (void)m;
    (void)obj;
    return true;
#endif
}

/// A class's own attribute, found as the generic read of a class finds it: the metaclass keeps
/// type's own __getattribute__ (a __getattr__ of its own runs only where that read fails), it
/// has no attribute of that name, and the value is no descriptor. Null where that is not so.
PyObject* own_class_attr(PyObject* cls, PyObject* name) {
    PyTypeObject* meta = Py_TYPE(cls);
    PyObject* getattribute = "__getattribute__"_n;
    if ((meta != &PyType_Type && _PyType_Lookup(meta, getattribute) != _PyType_Lookup(&PyType_Type, getattribute)) ||
        _PyType_Lookup(meta, name))
        return nullptr;
    PyObject* v = _PyType_Lookup((PyTypeObject*)cls, name);  // borrowed
    return v && !Py_TYPE(v)->tp_descr_get ? v : nullptr;
}

}  // namespace

nb::object detail::look_up_global(State& s, unsigned site, PyObject* name) {
#if BRIDGE_VERSION_TAGS
    uint64_t globals_version = compat::dict_version(s.dict), builtins_version = compat::dict_version(s.builtins);
#endif
    PyObject* v = PyDict_GetItemWithError(s.dict, name);  // borrowed
    bool builtin = !v;
    if (builtin) {
        if (PyErr_Occurred()) raise_pending();
        if (!PyDict_CheckExact(s.builtins)) {
            PyObject* found = PyObject_GetItem(s.builtins, name);
            if (!found && PyErr_ExceptionMatches(PyExc_KeyError)) {
                PyErr_Clear();
                raise_not_defined(name);
            }
            return check(found);
        }
        v = PyDict_GetItemWithError(s.builtins, name);  // borrowed
        if (!v) raise_not_defined(name);
    }
    detail::SiteMemory<GlobalSeen>* m = s.globals.at(site);
    if (m && m->remembers() && text_keyed(s.dict) && (!builtin || text_keyed(s.builtins))) {
        GlobalSeen& e = m->take();
#if BRIDGE_VERSION_TAGS
        e = GlobalSeen{name, v, builtin, globals_version, builtins_version};
#else
        e = GlobalSeen{nullptr, v, builtin};
        if (depend(s, s.dict, &e.key, nullptr) && (!builtin || depend(s, s.builtins, &e.key, nullptr))) e.key = name;
#endif
    }
    return nb::borrow(v);
}

namespace {


/// `cls.name` remembered at the site where the class's own namespace answers; null (no error)
/// where it does not. Borrowed.
[[gnu::noinline]] PyObject* remember_class_attr(detail::SiteMemory<detail::AttrSeen>& m, PyObject* cls, PyObject* name) {
    PyObject* v = own_class_attr(cls, name);
    PyTypeObject* meta = Py_TYPE(cls);
    if (!v || !compat::assign_type_version((PyTypeObject*)cls, name) || !compat::assign_type_version(meta, name)) {
        if (!PyErr_Occurred()) m.declined();
        return nullptr;
    }
    detail::AttrSeen& e = m.take();
    e = detail::AttrSeen{};
    e.name = name;
    e.owner = cls;
    e.value = v;
    e.owner_version = compat::type_version((PyTypeObject*)cls);
    e.meta_version = compat::type_version(meta);
    return v;
}

/// `obj.name` remembered at the site where the object's own namespace answers: its class
/// leaves the name to it (or it is an enumeration member's value, which Enum's own `value`
/// property reads from there as `_value_`), or it is a plain module. Null (no error) where the
/// read is not remembered. Borrowed.
[[gnu::noinline]] PyObject* remember_namespace_attr(State& s, detail::SiteMemory<detail::AttrSeen>& m, PyObject* obj,
                                                    PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (!seen_twice(m, obj)) return nullptr;
    auto decline = [&] {
        m.declined();
        return nullptr;
    };
    // Found before the class is looked at: finding it the first time may run code.
    PyObject* enum_value = enum_value_property(s);
    PyObject* found = _PyType_Lookup(type, name);  // borrowed
    PyObject* key = name;
    if (found && found == enum_value) key = "_value_"_n;
    else if (!yields_to_namespace(found)) return decline();
    if (!compat::assign_type_version(type, name)) return decline();
    unsigned int tag = compat::type_version(type);
    // Making the namespace a dict can run a collection, and with it any code: the finding
    // above holds while the object keeps its class and the class its tag.
    PyObject* d = detail::namespace_of(obj);
    if (!d || !PyDict_CheckExact(d) || Py_TYPE(obj) != type || compat::type_version(type) != tag || !text_keyed(d))
        return PyErr_Occurred() ? nullptr : decline();
#if BRIDGE_VERSION_TAGS
    uint64_t version = compat::dict_version(d);
    if (!version) return decline();
#endif
    PyObject* v = PyDict_GetItemWithError(d, key);  // borrowed
    if (!v) return PyErr_Occurred() ? nullptr : decline();  // an error stays pending for the caller
    detail::AttrSeen& e = m.take();
    e = detail::AttrSeen{};
    e.owner = (PyObject*)type;
    e.dict = d;
    e.value = v;
    e.owner_version = tag;
#if BRIDGE_VERSION_TAGS
    e.dict_version = version;
    e.name = name;
#else
#if BRIDGE_FRESH_READS
    if (!compat::changes_seen(d)) {
        e.key = key;
#if BRIDGE_SPLIT_VALUES
        if (split_layout_holds()) {
            e.slot = compat::split_slot(d, v);
            e.split_values = ((PyDictObject*)d)->ma_values;
            e.split_keys = ((PyDictObject*)d)->ma_keys;
        }
#endif
        e.name = name;
        return v;
    }
#endif
    if (depend(s, d, &e.name, &e.dict)) e.name = name;
#endif
    return v;
}

}  // namespace

namespace {

/// look_up_attr for a class, a plain module, or an object with the generic attribute access.
[[gnu::noinline]] nb::object look_up_namespace_attr(State& s, unsigned site, PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    detail::SiteMemory<detail::AttrSeen>* m = s.attrs.at(site);
    if (m && m->remembers()) {
        PyObject* v = PyType_Check(obj) ? remember_class_attr(*m, obj, name) : remember_namespace_attr(s, *m, obj, name);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_pending();
    }
    // An enumeration member's value where it is not remembered: Enum's own `value` property
    // gives `self._value_`, read here without the property's call.
    if (name == "value"_n && !PyType_Check(obj) && _PyType_Lookup(type, name) &&
        _PyType_Lookup(type, name) == enum_value_property(s))
        return check(PyObject_GetAttr(obj, "_value_"_n));
    return check(PyObject_GetAttr(obj, name));
}

}  // namespace

namespace {
/// True for a class whose attribute read is the generic one but for a `__getattr__` of its own,
/// which runs only where the generic read finds nothing (as for a schema's models): a class
/// statement's class with object's `__getattribute__`. Such a read that finds the name in the
/// object's namespace is the generic read's.
bool reads_generically_first(PyTypeObject* type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
    PyObject* getattribute = "__getattribute__"_n;
    PyObject* own = _PyType_Lookup(type, getattribute);
    return own && own == _PyType_Lookup(&PyBaseObject_Type, getattribute) && _PyType_Lookup(type, "__getattr__"_n);
}
}  // namespace

nb::object detail::look_up_attr(State& s, unsigned site, PyObject* obj, PyObject* name) {
    // Only a namespace the bridge can read answers for itself; an object with attribute access
    // of its own (a __getattribute__, a descriptor of the class) is read as it reads itself.
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro == PyObject_GenericGetAttr || PyType_Check(obj) || PyModule_CheckExact(obj) ||
        reads_generically_first(type))
        return look_up_namespace_attr(s, site, obj, name);
    return check(PyObject_GetAttr(obj, name));
}

nb::object detail::look_up_item(State& s, unsigned site, PyObject* d, PyObject* key) {
#if BRIDGE_VERSION_TAGS
    uint64_t version = compat::dict_version(d);
#endif
    nb::object v = dict_item(d, key);
    detail::SiteMemory<ItemSeen>* m = s.items.at(site);
    if (m && m->remembers() && PyUnicode_CheckExact(key) && seen_twice(*m, d) && text_keyed(d, 64)) {
        ItemSeen& e = m->take();
#if BRIDGE_VERSION_TAGS
        if (version) e = ItemSeen{d, key, v.ptr(), version};
        else e = ItemSeen{};
#else
        e = ItemSeen{nullptr, key, v.ptr()};
        if (depend(s, d, &e.dict, &e.dict)) e.dict = d;
#endif
    }
    return v;
}

nb::dict detail::first_display(DisplaySeen* seen, Entries entries) {
    nb::dict d = insert_entries(entries);
    if (seen->kept || entries.size() > DisplaySeen::capacity) return d;
    nb::dict kept = new_dict();
    auto keepable = [](PyObject* v) {
        // Keeping these alive changes nothing.
        return v == Py_None || v == Py_True || v == Py_False || PyUnicode_CheckExact(v);
    };
    for (auto& [key, value] : entries) set_item(kept, key, keepable(value.ptr()) ? value.ptr() : Py_None);
    // Making it may have run other code, a display of this place included.
    if (seen->kept) return d;
    std::size_t i = 0;
    for (auto& [key, value] : entries) {
        seen->keys[i] = key;
        seen->values[i++] = PyDict_GetItemWithError(kept.ptr(), key);  // borrowed, found: just stored
    }
    seen->size = entries.size();
    seen->kept = kept.release().ptr();
    return d;
}

nb::object global(const char* name) {
    nb::object key = check(PyUnicode_InternFromString(name));
    return detail::look_up_global(detail::state(), detail::no_site, key.ptr());
}

// ---------------------------------------------------------------------------
// Module definition
// ---------------------------------------------------------------------------

namespace detail {

int exec_module(PyObject* m, void (*body)(nb::module_), const SiteCounts& sites) noexcept {
    try {
        nb::module_ module = nb::borrow<nb::module_>(m);
        init(module);
        nb::object owner = make_state(m, sites);
        State& s = ((StateObject*)owner.ptr())->state;
        // nanobind anchors what it keeps for a module made by other means in the module's
        // namespace; the state keeps it instead, so the namespace holds the module's own names.
        PyObject* anchor_name = intern("__nanobind_internals__");
        if (PyObject* anchor = PyDict_GetItemWithError(s.dict, anchor_name)) {  // borrowed
            s.anchor = Py_NewRef(anchor);
            if (PyDict_DelItem(s.dict, anchor_name) < 0) raise_pending();
        } else if (PyErr_Occurred()) {
            raise_pending();
        }
        *(PyObject**)PyModule_GetState(m) = owner.release().ptr();
        Loading loading(&s);
        body(module);
        return 0;
    } catch (...) {
        translate_exception();
        return -1;
    }
}

int traverse_module(PyObject* m, visitproc visit, void* arg) {
    auto** slot = (PyObject**)PyModule_GetState(m);
    if (slot) Py_VISIT(*slot);
    return 0;
}

int clear_module(PyObject* m) {
    auto** slot = (PyObject**)PyModule_GetState(m);
    if (slot) Py_CLEAR(*slot);
    return 0;
}

void free_module(void* m) { clear_module((PyObject*)m); }

}  // namespace detail

void init_state_type() {
    if (!state_type) state_type = (PyTypeObject*)check(PyType_FromSpec(&state_spec)).release().ptr();
}


// ---------------------------------------------------------------------------
// Record classes
// ---------------------------------------------------------------------------

nb::object make_dataclass(nb::module_& m, const char* name,
                          std::initializer_list<std::pair<const char*, nb::handle>> fields) {
    State& s = detail::state();
    nb::list spec = new_list();
    nb::object names = check(PyTuple_New((Py_ssize_t)fields.size()));
    Py_ssize_t i = 0;
    for (auto& [field, type] : fields) {
        nb::object key = check(PyUnicode_InternFromString(field));
        spec.append(nb::make_tuple(key, type));
        PyTuple_SET_ITEM(names.ptr(), i++, key.release().ptr());
    }
    // The module is in sys.modules while it loads, so the generated methods take its
    // globals, as they would from a class statement.
    nb::dict ns = new_dict();
    ns["__module__"] = s.name.c_str();
    nb::object make = nb::module_::import_("dataclasses").attr("make_dataclass");
#if BRIDGE_DATACLASS_MODULE
    // make_dataclass sets __module__ itself, from its caller unless told.
    nb::object cls = make(name, spec, nb::arg("namespace") = ns, nb::arg("module") = s.name.c_str());
#else
    nb::object cls = make(name, spec, nb::arg("namespace") = ns);
#endif
    m.attr(name) = cls;
    PyObject* init = _PyType_Lookup((PyTypeObject*)cls.ptr(), "__init__"_n);  // borrowed
    if (init && PyFunction_Check(init)) {
        detail::Record r;
        r.cls_ref = check(PyWeakref_NewRef(cls.ptr(), nullptr)).release().ptr();
        r.init_ref = check(PyWeakref_NewRef(init, nullptr)).release().ptr();
        r.code = Py_NewRef(PyFunction_GET_CODE(init));
        r.fields = names.release().ptr();
        s.records.push_back(r);
    }
    return cls;
}

#if BRIDGE_RECORD_SHORTCUT
namespace {
/// True when calling `cls` can do nothing but run the generated __init__ of the record class
/// `r`: it is that class, called by `type` itself, with object's __new__ and __setattr__, and
/// that very __init__ with its own code. While the class keeps the version tag it had when
/// last checked, its namespace and bases are as they were then.
bool constructs_as_made(detail::Record& r, PyObject* cls) {
    if (Py_TYPE(cls) != &PyType_Type) return false;
    auto type = (PyTypeObject*)cls;
    unsigned int version = compat::type_version(type);
    if (!version || version != r.checked) {
        PyObject* init = _PyType_Lookup(type, "__init__"_n);  // borrowed
        if (cls != compat::weak_target(r.cls_ref) || type->tp_new != PyBaseObject_Type.tp_new ||
            type->tp_setattro != PyObject_GenericSetAttr || (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) || !init ||
            init != compat::weak_target(r.init_ref))
            return false;
        r.checked = compat::type_version(type);  // the lookup assigns a tag where there was none
        r.checked_init = init;
    }
    return PyFunction_GET_CODE(r.checked_init) == r.code;
}

/// Whether anything may watch Python code run on this thread: up to 3.11 a tracer or a
/// profiler; from 3.12 sys.monitoring may too, with no public way to ask, so always.
bool may_be_watched() {
#if BRIDGE_VERSION_TAGS
    PyThreadState* thread = PyThreadState_Get();
    return thread->c_tracefunc || thread->c_profilefunc;
#else
    return true;
#endif
}

/// The same names in the same order.
bool same_names(PyObject* a, PyObject* b) {
    if (a == b) return true;
    Py_ssize_t n = PyTuple_GET_SIZE(a);
    if (n != PyTuple_GET_SIZE(b)) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i)) return false;
    return true;
}
}  // namespace

/// The record class `cls` is, where a call with these keyword names can do nothing but run its
/// generated __init__ with them; null otherwise.
[[gnu::noinline]] detail::Record* find_record(State& s, PyObject* cls, PyObject* kwnames) {
    for (detail::Record& r : s.records) {
        if (cls != compat::weak_target(r.cls_ref)) continue;
        if (kwnames != r.kwnames) {
            if (!same_names(kwnames, r.fields)) return nullptr;
            r.kwnames = kwnames;  // a call's names are kept for the life of the process
        }
        return constructs_as_made(r, cls) ? &r : nullptr;
    }
    return nullptr;
}

PyObject* detail::construct_record(State& s, PyObject* cls, PyObject* const* values, PyObject* kwnames) {
    // The module's first record (most make one), where the class keeps the tag it had when last
    // found unchanged (no two states of any classes share one) and the call has the same names;
    // the full test, over every record, otherwise.
    Record* found = s.records.data();
    if (!(compat::type_version((PyTypeObject*)cls) == found->checked && found->checked && kwnames == found->kwnames &&
          Py_TYPE(cls) == &PyType_Type && PyFunction_GET_CODE(found->checked_init) == found->code))
        found = find_record(s, cls, kwnames);
    if (!found) return nullptr;
    Record& r = *found;
    // What type.__call__ does for it: object.__new__, then __init__.
    PyObject* result = PyBaseObject_Type.tp_new((PyTypeObject*)cls, s.no_arguments, nullptr);
    if (!result) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(r.fields);
    if (!may_be_watched()) {
        // Nothing can watch the __init__ run: its body, `self.<field> = <field>` for each
        // field in order.
        PyObject* const* names = &PyTuple_GET_ITEM(r.fields, 0);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyObject_GenericSetAttr(result, names[i], values[i]) < 0) {
                Py_DECREF(result);
                return nullptr;
            }
        return result;
    }
    // The __init__ called as type.__call__ calls it, so that whatever watches it sees it run.
    // Its parameters are the fields in order, the names the call gave: the values go in as
    // positional arguments, which bind them to the same parameters without matching names.
    PyObject* arguments[1 + max_params];
    if (n > (Py_ssize_t)max_params) {
        Py_DECREF(result);
        return nullptr;
    }
    arguments[0] = result;
    for (Py_ssize_t i = 0; i < n; ++i) arguments[1 + i] = values[i];
    PyObject* returned = PyObject_Vectorcall(r.checked_init, arguments, 1 + (std::size_t)n, nullptr);
    if (!returned) {
        Py_DECREF(result);
        return nullptr;
    }
    if (returned != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(returned)->tp_name);
        Py_DECREF(returned);
        Py_DECREF(result);
        return nullptr;
    }
    Py_DECREF(returned);
    return result;
}
#endif

}  // namespace bridge
