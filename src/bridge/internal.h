// bridge: what the library's own sources share and its modules do not see.
#pragma once

#include "bridge/bridge.h"

namespace bridge {

/// While alive, `f` is the function whose C++ body runs on this thread (for
/// `defining_class()`): set by a call, and by each resumption of the coroutine or
/// async generator that a call made.
class Running {
public:
    explicit Running(FunctionObject* f) : saved_(std::exchange(current, f)) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { current = saved_; }
    // constinit: no dynamic initialisation, so a use is a plain load, not a call of the
    // variable's initialiser first.
    __attribute__((tls_model("initial-exec"))) static constinit thread_local FunctionObject* current;

private:
    FunctionObject* saved_;
};

void init_function_type();
/// Makes `cls` the defining class of `fn` when it is a bridge function.
void set_owner(nb::handle fn, nb::handle cls);
/// The code object and namespace of a function, for the coroutines it makes.
nb::handle function_code(FunctionObject* f);
nb::handle function_globals(FunctionObject* f);

/// The thread state that `enter_recursive_call` and `leave_recursive_call` count on, from 3.12
/// on, where every question the interpreter is asked about the running thread looks it up in
/// thread-local storage first; null before, where they ask the interpreter as they always did.
inline PyThreadState* recursion_thread() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet();
#else
    return nullptr;
#endif
}

/// Py_EnterRecursiveCall(where) on that thread state: the budget is a counter of the thread
/// state, spent here directly while it lasts; at the limit the interpreter's own check decides
/// (and raises the RecursionError).
inline int enter_recursive_call(PyThreadState* t, const char* where) {
#if PY_VERSION_HEX >= 0x030C0000
    if (t->c_recursion_remaining > 0) {
        --t->c_recursion_remaining;
        return 0;
    }
#else
    (void)t;
#endif
    return Py_EnterRecursiveCall(where);
}

/// Py_LeaveRecursiveCall() for the same thread state.
inline void leave_recursive_call(PyThreadState* t) {
#if PY_VERSION_HEX >= 0x030C0000
    ++t->c_recursion_remaining;
#else
    (void)t;
    Py_LeaveRecursiveCall();
#endif
}

}  // namespace bridge
