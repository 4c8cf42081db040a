// bridge: the multi-phase definition behind BRIDGE_MODULE, and the module object's state hooks.
#pragma once

#include "bridge/compat.h"
#include "bridge/detail/state.h"

#include <nanobind/nanobind.h>

#include <cstddef>

namespace bridge::detail {

namespace nb = nanobind;

/// Runs `body` as the module object `m` loads: gives the module its own state (with a memory
/// for each of `sites`, its library's read sites), which every function the body makes reads,
/// and lets an error of the body reach the importer unchanged,
/// as for a Python module whose import fails.
BRIDGE_API int exec_module(PyObject* m, void (*body)(nb::module_), const SiteCounts& sites) noexcept;

/// The module's state held by the module object, traversed and cleared with it.
BRIDGE_API int traverse_module(PyObject* m, visitproc visit, void* arg);
BRIDGE_API int clear_module(PyObject* m);
BRIDGE_API void free_module(void* m);

/// The multi-phase definition of one extension module. The bridge's types are shared by every
/// interpreter that loads it, so it may not be loaded where the GIL is the interpreter's own.
class ModuleDefinition {
public:
    ModuleDefinition(const char* name, int (*exec)(PyObject*)) {
        std::size_t n = 0;
        slots_[n++] = {Py_mod_exec, (void*)exec};
#if BRIDGE_INTERPRETER_SLOT
        slots_[n++] = {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#endif
        slots_[n] = {0, nullptr};
        def_ = {
            .m_base = PyModuleDef_HEAD_INIT,
            .m_name = name,
            .m_doc = nullptr,
            .m_size = sizeof(PyObject*),  // the state object
            .m_methods = nullptr,
            .m_slots = slots_,
            .m_traverse = traverse_module,
            .m_clear = clear_module,
            .m_free = free_module,
        };
    }
    PyObject* init() { return PyModuleDef_Init(&def_); }

private:
    PyModuleDef def_;
    PyModuleDef_Slot slots_[3];
};

}  // namespace bridge::detail
