// bridge: the in-line halves of the remembered reads: globals, attributes and dict items.
#pragma once

#include "bridge/compat.h"
#include "bridge/detail/state.h"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace bridge {

namespace nb = nanobind;

namespace detail {

// Globals: the module's namespace, then its builtins.
BRIDGE_API nb::object look_up_global(State& s, unsigned site, PyObject* name);

#if BRIDGE_VERSION_TAGS
inline bool unchanged(const GlobalSeen& e, const State& s) {
    return e.globals_version == compat::dict_version(s.dict) &&
           (!e.builtin || e.builtins_version == compat::dict_version(s.builtins));
}
#else
// Watched namespaces: an entry is dropped as soon as what it read changes.
inline bool unchanged(const GlobalSeen&, const State&) { return true; }
#endif

inline PyObject* recall(const GlobalSeen& e, const State& s, PyObject* name) {
    return e.key == name && unchanged(e, s) ? e.value : nullptr;
}

inline nb::object read_global(unsigned site, PyObject* name) {
    State& s = state();
    if (PyObject* v = recall_at(s.globals, site, s, name)) return nb::borrow(v);
    return look_up_global(s, site, name);
}

// Attributes and dict items.

/// The namespace dict of `obj`, or null; made where the object keeps its attributes apart.
inline PyObject* namespace_of(PyObject* obj) {
    PyObject** dict = _PyObject_GetDictPtr(obj);
    return dict ? *dict : nullptr;
}

#if BRIDGE_VERSION_TAGS
inline bool unchanged(PyObject* dict, uint64_t version) { return compat::dict_version(dict) == version; }
#endif

/// What `obj.name` was when `e` remembered it, while that still holds; null otherwise.
inline PyObject* recall(const AttrSeen& e, PyObject* obj, PyObject* name) {
    if (e.name != name) return nullptr;
    if (!e.dict) {
        // A class's own attribute.
        if (e.owner != obj || compat::type_version((PyTypeObject*)obj) != e.owner_version ||
            compat::type_version(Py_TYPE(obj)) != e.meta_version || Py_TYPE(e.value)->tp_descr_get)
            return nullptr;
        return e.value;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (e.owner != (PyObject*)type || compat::type_version(type) != e.owner_version || compat::existing_dict(obj) != e.dict)
        return nullptr;
#if BRIDGE_VERSION_TAGS
    if (!unchanged(e.dict, e.dict_version)) return nullptr;
#endif
#if BRIDGE_FRESH_READS
    if (e.key) {
#if BRIDGE_SPLIT_VALUES
        // The slot belongs to the name while the namespace shares the same values under the
        // same keys (a split dict's keys only grow); an empty slot is a deleted attribute.
        auto* d = (PyDictObject*)e.dict;
        if (e.slot) return (void*)d->ma_values == e.split_values && (void*)d->ma_keys == e.split_keys ? *e.slot : nullptr;
#endif
        return PyDict_GetItemWithError(e.dict, e.key);  // keys are exact texts: no error
    }
#endif
    return e.value;
}

inline PyObject* recall(const ItemSeen& e, PyObject* dict, PyObject* key) {
    if (e.dict != dict || e.key != key) return nullptr;
#if BRIDGE_VERSION_TAGS
    if (!unchanged(dict, e.version)) return nullptr;
#endif
    return e.value;
}

BRIDGE_API nb::object look_up_attr(State& s, unsigned site, PyObject* obj, PyObject* name);
BRIDGE_API nb::object look_up_item(State& s, unsigned site, PyObject* dict, PyObject* key);

}  // namespace detail

}  // namespace bridge
