// bridge: what the library's own sources share and its modules do not see.
#pragma once

#include "bridge/bridge.h"

namespace bridge {

/// A bridge function: the callable every module's functions and methods are.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weaklist;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
    PyObject* globals;   // the module's namespace, as a Python function's __globals__
    PyObject* state_object;  // the module's state (owned)
    detail::State* state;    // the same, for its users
    PyObject* code;      // a code object describing the parameters and the kind of function
    PyObject* defaults;  // the defaults of the trailing parameters, as __defaults__ (null: None)
    PyObject* owner;     // the class the method was defined in (its __class__ cell)
    Signature* sig;
    Impl impl;
    // The number of parameters when none has a declared type and there is no **kwargs, so
    // that as many positional arguments pass as they are; -1 otherwise.
    Py_ssize_t plain_nargs;
    PyObject* kwdefaults;   // __kwdefaults__ (null: None); no parameter is keyword-only, so no call reads it
    PyObject* annotations;  // __annotations__, made on the first read (null: not yet)
    PyObject* builtins;     // __builtins__: the builtins its module's functions read
    PyObject* closure;      // __closure__: always null (read as None), for the read-only member
#if BRIDGE_SINCE_3_12
    PyObject* type_params;  // __type_params__ (null: the empty tuple)
#endif
    // The names it gave up (null: none yet). Its coroutines borrow the names it had when it
    // made them, so a name it had lives as long as it does.
    PyObject* former_names;
};

/// While alive, `f` is the function whose C++ body runs on this thread (for
/// `defining_class()`), and its module's state the one that module code reads: set by a
/// call, and by each resumption of the coroutine or async generator that a call made.
class Running {
public:
    explicit Running(FunctionObject* f)
        : saved_(std::exchange(current, f)), saved_state_(std::exchange(detail::current_state, f ? f->state : detail::current_state)) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        current = saved_;
        detail::current_state = saved_state_;
    }
    // constinit: no dynamic initialisation, so a use is a plain load, not a call of the
    // variable's initialiser first.
    __attribute__((tls_model("initial-exec"))) static constinit thread_local FunctionObject* current;

private:
    FunctionObject* saved_;
    detail::State* saved_state_;
};

/// The flags of the bridge's own types: collected, immutable, made only by the bridge.
constexpr unsigned long type_flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

void init_function_type();
void init_state_type();
/// Makes `cls` the defining class of `fn` when it is a bridge function.
void set_owner(nb::handle fn, nb::handle cls);

// What the coroutine types and the time limit share (coroutine.cpp).

/// `iter(o)`, `aiter(o)` or `o.__await__()` of an object that is its own iterator or awaitable.
PyObject* itself(PyObject* self);
/// The value of a pending StopIteration (None when it has none); clears it.
PyObject* take_stop_iteration_value();
/// Closes an inner iterator, where it has close(), as `yield from` does before raising
/// GeneratorExit in the body: -1 with the error set when that fails.
int close_inner(PyObject* it);
/// What send() gives for an am_send outcome: the value yielded, or null with the error, or
/// StopIteration(result), set.
PyObject* send_result(PySendResult r, PyObject* out);
/// The number of arguments of `method(typ[, val[, tb]])` (throw, athrow) checked as the
/// interpreter checks it for a native coroutine: false with its TypeError set.
bool check_throw_args(Py_ssize_t nargs, const char* method);

/// The thread state that `enter_recursive_call` and `leave_recursive_call` count on, from 3.12
/// on, where every question the interpreter is asked about the running thread looks it up in
/// thread-local storage first; null before, where they ask the interpreter as they always did.
inline PyThreadState* recursion_thread() {
#if BRIDGE_SINCE_3_12
    return compat::thread_state();
#else
    return nullptr;
#endif
}

/// Py_EnterRecursiveCall(where) on that thread state: the budget is a counter of the thread
/// state, spent here directly while it lasts; at the limit the interpreter's own check decides
/// (and raises the RecursionError).
inline int enter_recursive_call(PyThreadState* t, const char* where) {
#if BRIDGE_SINCE_3_12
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
#if BRIDGE_SINCE_3_12
    ++t->c_recursion_remaining;
#else
    (void)t;
    Py_LeaveRecursiveCall();
#endif
}

}  // namespace bridge
