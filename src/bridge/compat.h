// bridge: what differs between the CPython versions the bridge runs on, named once here, so
// that no other file tests a version number.
#pragma once

#include <Python.h>

#include <cstdint>

// The interpreter versions the bridge tells apart, by name.
#define BRIDGE_SINCE_3_11 (PY_VERSION_HEX >= 0x030B0000)
#define BRIDGE_SINCE_3_12 (PY_VERSION_HEX >= 0x030C0000)
#define BRIDGE_SINCE_3_13 (PY_VERSION_HEX >= 0x030D0000)

// BRIDGE_VERSION_TAGS: dict and class version tags prove a lookup unchanged (3.10, 3.11). From
// 3.12 the dict tag is deprecated, and on 3.13 a store through an object's inline values leaves
// its namespace dict's tag as it was, so there the bridge watches dicts and classes instead.
// BRIDGE_WATCHERS: dict and type watchers (3.12+) call back on every change.
#if defined(Py_GIL_DISABLED)
#define BRIDGE_VERSION_TAGS 0
#define BRIDGE_WATCHERS 0
#elif PY_VERSION_HEX >= 0x030C0000
#define BRIDGE_VERSION_TAGS 0
#define BRIDGE_WATCHERS 1
#else
#define BRIDGE_VERSION_TAGS 1
#define BRIDGE_WATCHERS 0
#endif

// BRIDGE_FRESH_READS: an object's namespace may change unseen (3.13, see changes_seen), so a
// remembered attribute of such an object is read afresh from where it lives.
#if BRIDGE_WATCHERS && PY_VERSION_HEX >= 0x030D0000
#define BRIDGE_FRESH_READS 1
#else
#define BRIDGE_FRESH_READS 0
#endif

// BRIDGE_SPLIT_VALUES: 3.13 keeps the values of a split (shared-keys) dict in one array, a slot
// per key of the keys it shares, at that key's index; an attribute read afresh is read from
// its slot (see split_slot). Only for the layout of 3.13, which the bridge checks once.
#if BRIDGE_FRESH_READS && PY_VERSION_HEX < 0x030E0000
#define BRIDGE_SPLIT_VALUES 1
#else
#define BRIDGE_SPLIT_VALUES 0
#endif

// The exception being raised as one object (3.12+), instead of type, value and traceback.
#define BRIDGE_RAISED_EXCEPTION (PY_VERSION_HEX >= 0x030C0000)
// The with statement's own TypeError for an object that is no context manager (3.11+).
#define BRIDGE_WITH_TYPE_ERROR (PY_VERSION_HEX >= 0x030B0000)
// Code objects with a qualified name and the 3.11 line table (3.11+).
#define BRIDGE_CODE_QUALNAME (PY_VERSION_HEX >= 0x030B0000)
// dataclasses.make_dataclass takes `module` and otherwise reads it from its caller (3.12+).
#define BRIDGE_DATACLASS_MODULE (PY_VERSION_HEX >= 0x030C0000)
// A module may say which interpreters it can be loaded in (3.12+).
#define BRIDGE_INTERPRETER_SLOT (PY_VERSION_HEX >= 0x030C0000)
// A call of a record class the module made is the class's own construction without type's
// general call machinery (see construct_record); not where no GIL guards the facts it keeps.
#if defined(Py_GIL_DISABLED)
#define BRIDGE_RECORD_SHORTCUT 0
#else
#define BRIDGE_RECORD_SHORTCUT 1
#endif
// A task counts its cancellation requests and can take one back (Task.uncancel, 3.11+).
#define BRIDGE_TASK_UNCANCEL (PY_VERSION_HEX >= 0x030B0000)
// A call's bound method can be had without making it (_PyObject_GetMethod: declared by the
// public headers up to 3.12; 3.13 still exports it, its declaration moved to the internal
// headers, so the bridge declares it there).
#define BRIDGE_GET_METHOD (PY_VERSION_HEX < 0x030E0000)
#if BRIDGE_GET_METHOD && PY_VERSION_HEX >= 0x030D0000
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif

namespace bridge::compat {

/// The version tag of the dict `d`; 0 where the host keeps none the bridge may rely on.
inline uint64_t dict_version(PyObject* d) {
#if BRIDGE_VERSION_TAGS
    return ((PyDictObject*)d)->ma_version_tag;
#else
    (void)d;
    return 0;
#endif
}

/// The version tag of the class `type`, or 0 while it has none: every version sets the tag to
/// 0 when it changes the class (or one of its bases), and no two states of any classes share one.
inline unsigned int type_version(PyTypeObject* type) { return type->tp_version_tag; }

/// Gives `type` a version tag where it has none (a class is only reported changed while it
/// carries one); false where the host has run out of tags. `name` is any interned text.
inline bool assign_type_version(PyTypeObject* type, PyObject* name) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)name;
    return PyUnstable_Type_AssignVersionTag(type) != 0 || type->tp_version_tag != 0;
#else
    // A lookup through the type cache assigns the class its tag where tags remain.
    (void)_PyType_Lookup(type, name);
    return type_version(type) != 0;
#endif
}

/// The namespace dict that `obj` has now, or null where it has none yet (none is made): the
/// dict a remembered attribute was found in is this one while the object keeps it. From 3.11
/// an object whose class manages its namespace keeps the dict pointer three words before
/// itself (on 3.12 a pointer with its low bit set there stands for inline values instead).
inline PyObject* existing_dict(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
#if PY_VERSION_HEX >= 0x030B0000
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        PyObject* dict = ((PyObject**)obj)[-3];
        return ((uintptr_t)dict & 1) ? nullptr : dict;
    }
#endif
    if (type->tp_dictoffset > 0) return *(PyObject**)((char*)obj + type->tp_dictoffset);
    PyObject** dict = _PyObject_GetDictPtr(obj);
    return dict ? *dict : nullptr;
}

/// Whether a watcher of the dict `d` sees every change of it. From 3.13 an object's namespace
/// dict may share the object's inline values, and a store through the object then changes the
/// dict without telling its watchers (nor changing its version tag).
inline bool changes_seen(PyObject* d) {
#if PY_VERSION_HEX >= 0x030D0000
    return ((PyDictObject*)d)->ma_values == nullptr;
#else
    (void)d;
    return true;
#endif
}

#if BRIDGE_SPLIT_VALUES
/// The values of a split dict as 3.13 lays them out: four bytes (the slots' count, how many
/// are used, whether they lie inside an object, whether they are still its values), then the
/// slots. A dict whose `ma_values` is set is split.
struct SplitValues {
    uint8_t capacity, size, embedded, valid;
    PyObject* slots[1];
};

inline SplitValues* split_values(PyObject* d) { return (SplitValues*)((PyDictObject*)d)->ma_values; }

/// The slot of the split dict `d` that holds `value`, where exactly one slot holds it: then it
/// is the slot of every key whose value that is, the key the caller found it under. Null
/// where no slot or several hold it.
inline PyObject** split_slot(PyObject* d, PyObject* value) {
    SplitValues* values = split_values(d);
    PyObject** found = nullptr;
    for (unsigned i = 0; i < values->capacity; ++i)
        if (values->slots[i] == value) {
            if (found) return nullptr;
            found = &values->slots[i];
        }
    return found;
}
#endif

/// What the weak reference `ref` refers to, or null once it is gone; only for comparing by
/// identity (no reference is kept).
inline PyObject* weak_target(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = nullptr;
    if (PyWeakref_GetRef(ref, &obj) < 0) PyErr_Clear();
    Py_XDECREF(obj);  // alive, so someone else holds it
    return obj;
#else
    PyObject* obj = PyWeakref_GetObject(ref);
    return obj == Py_None ? nullptr : obj;
#endif
}

/// An exact int that a C long holds in one machine digit, as that long: the small numbers
/// that most metrics are. False for any other int (the caller takes the general path).
inline bool small_int(PyObject* o, long& x) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact((PyLongObject*)o)) return false;
    x = (long)PyUnstable_Long_CompactValue((PyLongObject*)o);
    return true;
#else
    if (Py_SIZE(o) < -1 || Py_SIZE(o) > 1) return false;
    x = (long)(Py_SIZE(o) * (long)((PyLongObject*)o)->ob_digit[0]);
    return true;
#endif
}

/// The running thread's state, without the check that there is one (the caller holds the GIL).
inline PyThreadState* thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

/// The exception being raised, taken with its traceback attached; the error indicator is
/// cleared. A new reference, or null where none is raised.
inline PyObject* take_raised() {
#if BRIDGE_RAISED_EXCEPTION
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

/// Makes `exc` (an exception instance, stolen) the one being raised.
inline void set_raised(PyObject* exc) {
#if BRIDGE_RAISED_EXCEPTION
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

}  // namespace bridge::compat
