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

}  // namespace bridge
