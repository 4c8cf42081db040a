// bridge: the coroutine and async-generator types whose bodies are C++20 coroutines.
//
// Both follow CPython's native types point by point: `send`/`throw`/`close`,
// `await` delegation (the body's `co_await bridge::await(x)` behaves as `await x`),
// StopIteration carrying the result, finalisation of a suspended frame, and for the
// async generator the asend/athrow awaitables and the loop's first-iteration and
// finalizer hooks.
#include "bridge/bridge.h"

#include <structmember.h>

#include <new>

namespace bridge {

struct FunctionObject;
void init_function_type();

namespace {

// Where a body suspended or how it ended, as seen by the object driving it.
enum class Step {
    Await,   // suspended in a delegation: *out is what the inner iterator yielded
    Yield,   // suspended at co_yield: *out is the yielded value (async generators)
    Return,  // finished: *out is the result
    Error,   // finished or failed with the pending Python error
};

struct Frame {
    std::coroutine_handle<> handle;
    PromiseBase* promise = nullptr;
    bool started = false;
    bool running = false;
    bool finished = false;
};

struct CoroObject {
    PyObject_HEAD
    Frame frame;
    PyObject* name;
    PyObject* qualname;
    PyObject* weaklist;
};

struct GenObject {
    PyObject_HEAD
    Frame frame;
    PyObject* name;
    PyObject* qualname;
    PyObject* weaklist;
    PyObject* finalizer;
    bool hooks_initialised;
    bool running_async;  // an asend/athrow awaitable is driving the body
};

enum class AwaitKind { Send, Throw, Close };
enum class AwaitState { Init, Iter, Done };

struct GenAwaitable {
    PyObject_HEAD
    GenObject* gen;
    PyObject* value;  // the value to send, or the exception to throw
    AwaitKind kind;
    AwaitState state;
};

PyTypeObject* coro_type = nullptr;
PyTypeObject* gen_type = nullptr;
PyTypeObject* awaitable_type = nullptr;

// Destroys the C++ frame, running the destructors of its locals and parameters.
// They may run Python code, so the error indicator is kept aside meanwhile.
void destroy(Frame& f) {
    if (f.handle) {
        nb::error_scope keep;
        std::coroutine_handle<> h = std::exchange(f.handle, {});
        f.promise = nullptr;
        h.destroy();
    }
    f.finished = true;
}

// The value of a pending StopIteration (None when it has none); clears it.
PyObject* take_stop_iteration_value() {
    PyObject* exc = fetch_error();
    PyObject* value = PyObject_GetAttrString(exc, "value");
    Py_DECREF(exc);
    if (!value) {
        // A StopIteration always has the attribute: its read failed for want of memory.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    return value ? value : Py_NewRef(Py_None);
}

// Sets StopIteration(value) the way a returning generator does: a tuple or an
// exception result is wrapped in an instance so that it is not unpacked.
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else if (PyTuple_Check(value) || PyExceptionInstance_Check(value)) {
        PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (e) {
            PyErr_SetObject(PyExc_StopIteration, e);
            Py_DECREF(e);
        }
    } else {
        PyErr_SetObject(PyExc_StopIteration, value);
    }
}

// Closes an inner iterator as `yield from` does before raising GeneratorExit in the body.
int close_inner(PyObject* it) {
    PyObject* close = PyObject_GetAttrString(it, "close");
    if (!close) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The iterator that `await obj` delegates to (CPython's _PyCoro_GetAwaitableIter).
PyObject* awaitable_iter(PyObject* obj) {
    if (PyCoro_CheckExact(obj) || Py_TYPE(obj) == coro_type) return Py_NewRef(obj);
    if (PyGen_CheckExact(obj)) {
        // A generator-based coroutine (types.coroutine), e.g. asyncio.sleep(0).
        PyObject* code = PyObject_GetAttrString(obj, "gi_code");
        if (!code) return nullptr;
        int flags = ((PyCodeObject*)code)->co_flags;
        Py_DECREF(code);
        if (flags & CO_ITERABLE_COROUTINE) return Py_NewRef(obj);
    }
    PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    PyObject* it = am->am_await(obj);
    if (!it) return nullptr;
    if (it == obj) return it;  // a coroutine of another module's bridge: its own iterator
    if (PyCoro_CheckExact(it) || Py_TYPE(it) == coro_type) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// A StopIteration (or, in an async generator, StopAsyncIteration) escaping a body
// becomes RuntimeError, as CPython does for its own coroutines (PEP 479).
void check_body_error(const char* kind, bool async_gen) {
    bool stop = PyErr_ExceptionMatches(PyExc_StopIteration);
    bool stop_async = async_gen && PyErr_ExceptionMatches(PyExc_StopAsyncIteration);
    if (!stop && !stop_async) return;
    PyObject* cause = fetch_error();
    PyErr_Format(PyExc_RuntimeError, "%s raised %s", kind, stop ? "StopIteration" : "StopAsyncIteration");
    PyObject* exc = fetch_error();
    PyException_SetCause(exc, Py_NewRef(cause));
    PyException_SetContext(exc, cause);
    restore_error(exc);
}

// Runs the body until it next suspends or ends: resumes it with `value` (send) or
// raises `exc` (throw) at its suspension point, forwarding both to the inner
// iterator while the body is suspended in an `await`.
Step drive(Frame& f, PyObject* value, PyObject* exc, PyObject** out, const char* kind, bool async_gen) {
    *out = nullptr;
    if (f.running) {
        PyErr_Format(PyExc_ValueError, "%s already executing", kind);
        return Step::Error;
    }
    if (f.finished) {
        if (exc) restore_error(Py_NewRef(exc));
        else if (async_gen) PyErr_SetNone(PyExc_StopAsyncIteration);
        else PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return Step::Error;
    }
    if (!f.started) {
        if (exc) {
            // Thrown into a body that never ran: it ends with that exception.
            destroy(f);
            restore_error(Py_NewRef(exc));
            return Step::Error;
        }
        if (value && value != Py_None) {
            PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind);
            return Step::Error;
        }
    }
    PromiseBase& p = *f.promise;
    f.running = true;
    if (p.delegate) {
        PyObject* r = nullptr;
        if (exc && PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            PyObject* inner = std::exchange(p.delegate, nullptr);
            int err = close_inner(inner);
            Py_DECREF(inner);
            p.inbound_error = err < 0 ? fetch_error() : Py_NewRef(exc);
        } else if (exc) {
            PyObject* throw_ = PyObject_GetAttrString(p.delegate, "throw");
            if (!throw_) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                    f.running = false;
                    return Step::Error;
                }
                PyErr_Clear();
                Py_CLEAR(p.delegate);
                p.inbound_error = Py_NewRef(exc);
            } else {
                r = PyObject_CallOneArg(throw_, exc);
                Py_DECREF(throw_);
                if (r) {
                    f.running = false;
                    *out = r;
                    return Step::Await;
                }
                Py_CLEAR(p.delegate);
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) p.inbound = take_stop_iteration_value();
                if (!p.inbound) p.inbound_error = fetch_error();
            }
        } else {
            PySendResult res = PyIter_Send(p.delegate, value ? value : Py_None, &r);
            if (res == PYGEN_NEXT) {
                f.running = false;
                *out = r;
                return Step::Await;
            }
            Py_CLEAR(p.delegate);
            if (res == PYGEN_RETURN) p.inbound = r;
            else p.inbound_error = fetch_error();
        }
    } else if (f.started) {
        // Suspended at co_yield: the consumer's value or exception goes there.
        if (exc) p.inbound_error = Py_NewRef(exc);
        else p.inbound = Py_NewRef(value ? value : Py_None);
    }
    f.started = true;
    f.handle.resume();
    f.running = false;
    if (f.handle.done()) {
        PyObject* result = std::exchange(p.result, nullptr);
        PyObject* error = std::exchange(p.error, nullptr);
        destroy(f);
        if (error) {
            Py_XDECREF(result);
            restore_error(error);
            check_body_error(kind, async_gen);
            return Step::Error;
        }
        *out = result ? result : Py_NewRef(Py_None);
        return Step::Return;
    }
    *out = std::exchange(p.outbound, nullptr);
    if (!*out) *out = Py_NewRef(Py_None);
    return p.at_yield ? Step::Yield : Step::Await;
}

int visit_frame(const Frame& f, visitproc visit, void* arg) {
    if (!f.promise) return 0;
    const PromiseBase& p = *f.promise;
    for (const nb::handle* h : p.params) Py_VISIT(h->ptr());
    Py_VISIT(p.delegate);
    Py_VISIT(p.outbound);
    Py_VISIT(p.inbound);
    Py_VISIT(p.inbound_error);
    Py_VISIT(p.result);
    Py_VISIT(p.error);
    return 0;
}

// The exception that throw(typ[, val[, tb]]) raises, normalised as CPython does.
PyObject* make_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        if (val && PyObject_TypeCheck(val, (PyTypeObject*)typ)) exc = Py_NewRef(val);
        else if (!val || val == Py_None) exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val)) exc = PyObject_Call(typ, val, nullptr);
        else exc = PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
        if (!PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(exc)->tp_name);
            Py_DECREF(exc);
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb) PyException_SetTraceback(exc, tb);
    return exc;
}

bool parse_throw(PyObject* const* args, Py_ssize_t nargs, PyObject** exc, const char* method = "throw") {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "%s expected at least 1 argument, got %zd", method, nargs);
        return false;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1) {
        char message[128];
        PyOS_snprintf(message, sizeof message,
                      "the (type, exc, tb) signature of %s() is deprecated, use the single-arg signature instead.",
                      method);
        if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) < 0) return false;
    }
#endif
    *exc = make_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    return *exc != nullptr;
}

PyObject* new_generator_exit() { return PyObject_CallNoArgs(PyExc_GeneratorExit); }

// ---------------------------------------------------------------------------
// The coroutine type
// ---------------------------------------------------------------------------

constexpr const char* coro_kind = "coroutine";

PyObject* coro_result(Step step, PyObject* out) {
    switch (step) {
        case Step::Await:
        case Step::Yield: return out;
        case Step::Return:
            set_stop_iteration(out);
            Py_DECREF(out);
            return nullptr;
        default: return nullptr;
    }
}

PyObject* coro_send(PyObject* self, PyObject* value) {
    PyObject* out;
    Step step = drive(((CoroObject*)self)->frame, value, nullptr, &out, coro_kind, false);
    return coro_result(step, out);
}

PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** result) {
    Step step = drive(((CoroObject*)self)->frame, value, nullptr, result, coro_kind, false);
    if (step == Step::Error) return PYGEN_ERROR;
    return step == Step::Return ? PYGEN_RETURN : PYGEN_NEXT;
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* out;
    Step step = drive(((CoroObject*)self)->frame, Py_None, nullptr, &out, coro_kind, false);
    if (step == Step::Return) {
        if (out != Py_None) set_stop_iteration(out);
        Py_DECREF(out);
        return nullptr;
    }
    return coro_result(step, out);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc;
    if (!parse_throw(args, nargs, &exc)) return nullptr;
    PyObject* out;
    Step step = drive(((CoroObject*)self)->frame, nullptr, exc, &out, coro_kind, false);
    Py_DECREF(exc);
    return coro_result(step, out);
}

// close(): GeneratorExit at the suspension point; a body that suspends again is a RuntimeError.
PyObject* close_frame(Frame& f, const char* kind, bool async_gen) {
    if (!f.started || f.finished) {
        if (f.running) {
            PyErr_Format(PyExc_ValueError, "%s already executing", kind);
            return nullptr;
        }
        destroy(f);
        Py_RETURN_NONE;
    }
    PyObject* exc = new_generator_exit();
    if (!exc) return nullptr;
    PyObject* out;
    Step step = drive(f, nullptr, exc, &out, kind, async_gen);
    Py_DECREF(exc);
    switch (step) {
        case Step::Await:
        case Step::Yield:
            Py_DECREF(out);
            PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", kind);
            return nullptr;
        case Step::Return: Py_DECREF(out); Py_RETURN_NONE;
        default:
            if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyErr_Clear();
                Py_RETURN_NONE;
            }
            return nullptr;
    }
}

PyObject* coro_close(PyObject* self, PyObject*) { return close_frame(((CoroObject*)self)->frame, coro_kind, false); }

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", ((CoroObject*)self)->qualname, self);
}

void coro_finalize(PyObject* self) {
    auto* c = (CoroObject*)self;
    Frame& f = c->frame;
    if (f.finished || !f.handle) return;
    nb::error_scope keep;
    if (!f.started) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
            PyErr_WriteUnraisable(self);
        return;
    }
    PyObject* r = coro_close(self, nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(self);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = (CoroObject*)self;
    Py_VISIT(Py_TYPE(self));
    return visit_frame(c->frame, visit, arg);
}

int coro_clear(PyObject* self) {
    auto* c = (CoroObject*)self;
    if (!c->frame.running) destroy(c->frame);
    return 0;
}

template <class T> void frame_dealloc(PyObject* self) {
    auto* o = (T*)self;
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (o->weaklist) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    destroy(o->frame);
    o->frame.~Frame();
    Py_CLEAR(o->name);
    Py_CLEAR(o->qualname);
    if constexpr (std::is_same_v<T, GenObject>) Py_CLEAR(o->finalizer);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(((CoroObject*)self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(((CoroObject*)self)->qualname); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(((CoroObject*)self)->frame.running); }
PyObject* get_awaiting(PyObject* self, void*) {
    const Frame& f = ((CoroObject*)self)->frame;
    PyObject* d = f.promise ? f.promise->delegate : nullptr;
    return Py_NewRef(d ? d : Py_None);
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_awaiting, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, (void*)frame_dealloc<CoroObject>},
    {Py_tp_finalize, (void*)coro_finalize},
    {Py_tp_traverse, (void*)coro_traverse},
    {Py_tp_clear, (void*)coro_clear},
    {Py_tp_repr, (void*)coro_repr},
    {Py_tp_iter, (void*)coro_await},
    {Py_tp_iternext, (void*)coro_iternext},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_am_await, (void*)coro_await},
    {Py_am_send, (void*)coro_am_send},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "quenda.coroutine", sizeof(CoroObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, coro_slots,
};

// ---------------------------------------------------------------------------
// The async-generator type and its awaitables
// ---------------------------------------------------------------------------

constexpr const char* gen_kind = "async generator";

// The loop's hooks (sys.set_asyncgen_hooks): firstiter is called on the first
// iteration, finalizer is kept for when the generator is collected while suspended.
bool init_hooks(GenObject* g) {
    if (g->hooks_initialised) return true;
    g->hooks_initialised = true;
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) return true;
    PyObject* hooks = PyObject_CallNoArgs(get_hooks);
    if (!hooks) return false;
    PyObject* firstiter = PySequence_GetItem(hooks, 0);
    PyObject* finalizer = PySequence_GetItem(hooks, 1);
    Py_DECREF(hooks);
    if (!firstiter || !finalizer) {
        Py_XDECREF(firstiter);
        Py_XDECREF(finalizer);
        return false;
    }
    if (finalizer != Py_None) g->finalizer = finalizer;
    else Py_DECREF(finalizer);
    bool ok = true;
    if (firstiter != Py_None) {
        PyObject* r = PyObject_CallOneArg(firstiter, (PyObject*)g);
        if (r) Py_DECREF(r);
        else ok = false;
    }
    Py_DECREF(firstiter);
    return ok;
}

PyObject* new_awaitable(GenObject* g, AwaitKind kind, PyObject* value) {
    if (!init_hooks(g)) {
        Py_XDECREF(value);
        return nullptr;
    }
    auto* a = PyObject_GC_New(GenAwaitable, awaitable_type);
    if (!a) {
        Py_XDECREF(value);
        return nullptr;
    }
    a->gen = (GenObject*)Py_NewRef((PyObject*)g);
    a->value = value;
    a->kind = kind;
    a->state = AwaitState::Init;
    PyObject_GC_Track(a);
    return (PyObject*)a;
}

PyObject* gen_anext(PyObject* self) { return new_awaitable((GenObject*)self, AwaitKind::Send, nullptr); }
PyObject* gen_asend(PyObject* self, PyObject* value) {
    return new_awaitable((GenObject*)self, AwaitKind::Send, Py_NewRef(value));
}
PyObject* gen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc;
    if (!parse_throw(args, nargs, &exc, "athrow")) return nullptr;
    return new_awaitable((GenObject*)self, AwaitKind::Throw, exc);
}
PyObject* gen_aclose(PyObject* self, PyObject*) { return new_awaitable((GenObject*)self, AwaitKind::Close, nullptr); }
PyObject* gen_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async_generator object %U at %p>", ((GenObject*)self)->qualname, self);
}

// Collected while suspended: hand it to the loop's finalizer (which schedules
// aclose()), or close it here when no loop asked for that.
void gen_finalize(PyObject* self) {
    auto* g = (GenObject*)self;
    Frame& f = g->frame;
    if (!f.started || f.finished || !f.handle) return;
    nb::error_scope keep;
    if (g->finalizer) {
        PyObject* r = PyObject_CallOneArg(g->finalizer, self);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(self);
        return;
    }
    PyObject* r = close_frame(f, gen_kind, true);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(self);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = (GenObject*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->finalizer);
    return visit_frame(g->frame, visit, arg);
}

int gen_clear(PyObject* self) {
    auto* g = (GenObject*)self;
    Py_CLEAR(g->finalizer);
    if (!g->frame.running) destroy(g->frame);
    return 0;
}

PyObject* gen_get_running(PyObject* self, void*) { return PyBool_FromLong(((GenObject*)self)->running_async); }
PyObject* gen_get_awaiting(PyObject* self, void*) {
    const Frame& f = ((GenObject*)self)->frame;
    PyObject* d = f.promise ? f.promise->delegate : nullptr;
    return Py_NewRef(d ? d : Py_None);
}
PyObject* gen_get_name(PyObject* self, void*) { return Py_NewRef(((GenObject*)self)->name); }
PyObject* gen_get_qualname(PyObject* self, void*) { return Py_NewRef(((GenObject*)self)->qualname); }

PyMethodDef gen_methods[] = {
    {"asend", (PyCFunction)gen_asend, METH_O, nullptr},
    {"athrow", (PyCFunction)(void (*)(void))gen_athrow, METH_FASTCALL, nullptr},
    {"aclose", (PyCFunction)gen_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"__name__", gen_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", gen_get_qualname, nullptr, nullptr, nullptr},
    {"ag_running", gen_get_running, nullptr, nullptr, nullptr},
    {"ag_await", gen_get_awaiting, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef gen_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(GenObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot gen_slots[] = {
    {Py_tp_dealloc, (void*)frame_dealloc<GenObject>},
    {Py_tp_finalize, (void*)gen_finalize},
    {Py_tp_traverse, (void*)gen_traverse},
    {Py_tp_clear, (void*)gen_clear},
    {Py_tp_repr, (void*)gen_repr},
    {Py_tp_methods, gen_methods},
    {Py_tp_getset, gen_getset},
    {Py_tp_members, gen_members},
    {Py_am_aiter, (void*)gen_aiter},
    {Py_am_anext, (void*)gen_anext},
    {0, nullptr},
};

PyType_Spec gen_spec = {
    "quenda.async_generator", sizeof(GenObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, gen_slots,
};

// One step of an asend/athrow/aclose awaitable. `value`/`exc` is what the awaiting
// code sends or throws into the awaitable; the body's co_yield completes it.
PySendResult awaitable_step(GenAwaitable* a, PyObject* value, PyObject* exc, PyObject** result) {
    *result = nullptr;
    GenObject* g = a->gen;
    bool closing = a->kind == AwaitKind::Close;
    if (a->state == AwaitState::Done) {
        PyErr_SetString(PyExc_RuntimeError, a->kind == AwaitKind::Send
                                                 ? "cannot reuse already awaited __anext__()/asend()"
                                                 : "cannot reuse already awaited aclose()/athrow()");
        return PYGEN_ERROR;
    }
    PyObject* own_exc = nullptr;
    if (a->state == AwaitState::Init) {
        if (g->running_async) {
            a->state = AwaitState::Done;
            PyErr_SetString(PyExc_RuntimeError, a->kind == AwaitKind::Send
                                                     ? "anext(): asynchronous generator is already running"
                                                     : (closing ? "aclose(): asynchronous generator is already running"
                                                                : "athrow(): asynchronous generator is already running"));
            return PYGEN_ERROR;
        }
        if (a->kind != AwaitKind::Send && (g->frame.finished || (closing && !g->frame.started))) {
            // Closing a finished or never-started generator just marks it finished.
            a->state = AwaitState::Done;
            destroy(g->frame);
            if (closing) {
                *result = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        }
        a->state = AwaitState::Iter;
        g->running_async = true;
        if (!exc) {
            if (a->kind == AwaitKind::Send) {
                if (!value || value == Py_None) value = a->value ? a->value : Py_None;
            } else if (a->kind == AwaitKind::Throw) {
                exc = a->value;
            } else {
                exc = own_exc = new_generator_exit();
                if (!exc) return PYGEN_ERROR;
            }
        }
    }
    PyObject* out;
    Step step = drive(g->frame, value, exc, &out, gen_kind, true);
    Py_XDECREF(own_exc);
    if (step == Step::Await) {
        *result = out;
        return PYGEN_NEXT;
    }
    a->state = AwaitState::Done;
    g->running_async = false;
    switch (step) {
        case Step::Yield:
            if (closing) {
                Py_DECREF(out);
                PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                return PYGEN_ERROR;
            }
            *result = out;
            return PYGEN_RETURN;
        case Step::Return:
            Py_DECREF(out);
            if (closing) {
                *result = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        default:
            if (closing &&
                (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
                PyErr_Clear();
                *result = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            return PYGEN_ERROR;
    }
}

PyObject* awaitable_result(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

PyObject* awaitable_send(PyObject* self, PyObject* value) {
    PyObject* out;
    PySendResult r = awaitable_step((GenAwaitable*)self, value, nullptr, &out);
    return awaitable_result(r, out);
}

PySendResult awaitable_am_send(PyObject* self, PyObject* value, PyObject** result) {
    return awaitable_step((GenAwaitable*)self, value, nullptr, result);
}

PyObject* awaitable_iternext(PyObject* self) { return awaitable_send(self, Py_None); }

PyObject* awaitable_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc;
    if (!parse_throw(args, nargs, &exc)) return nullptr;
    auto* a = (GenAwaitable*)self;
    PyObject* out;
    PySendResult r;
    if (a->state == AwaitState::Init && a->kind == AwaitKind::Send) {
        // Thrown before the first send: raised at the generator's suspension point.
        a->state = AwaitState::Iter;
        a->gen->running_async = true;
    }
    r = awaitable_step(a, nullptr, exc, &out);
    Py_DECREF(exc);
    return awaitable_result(r, out);
}

PyObject* awaitable_close(PyObject* self, PyObject*) {
    auto* a = (GenAwaitable*)self;
    if (a->state == AwaitState::Iter) a->gen->running_async = false;
    a->state = AwaitState::Done;
    Py_RETURN_NONE;
}

PyObject* awaitable_await(PyObject* self) { return Py_NewRef(self); }

int awaitable_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* a = (GenAwaitable*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT((PyObject*)a->gen);
    Py_VISIT(a->value);
    return 0;
}

int awaitable_clear(PyObject* self) {
    auto* a = (GenAwaitable*)self;
    Py_CLEAR(a->value);
    return 0;
}

void awaitable_dealloc(PyObject* self) {
    auto* a = (GenAwaitable*)self;
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // An awaitable dropped mid-way leaves the generator free for the next one.
    if (a->state == AwaitState::Iter && a->gen) a->gen->running_async = false;
    Py_CLEAR(a->gen);
    Py_CLEAR(a->value);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef awaitable_methods[] = {
    {"send", (PyCFunction)awaitable_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))awaitable_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)awaitable_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot awaitable_slots[] = {
    {Py_tp_dealloc, (void*)awaitable_dealloc},
    {Py_tp_traverse, (void*)awaitable_traverse},
    {Py_tp_clear, (void*)awaitable_clear},
    {Py_tp_iter, (void*)awaitable_await},
    {Py_tp_iternext, (void*)awaitable_iternext},
    {Py_tp_methods, awaitable_methods},
    {Py_am_await, (void*)awaitable_await},
    {Py_am_send, (void*)awaitable_am_send},
    {0, nullptr},
};

PyType_Spec awaitable_spec = {
    "quenda.async_generator_asend", sizeof(GenAwaitable), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, awaitable_slots,
};

template <class T, class H> PyObject* wrap(PyTypeObject* type, H handle, FunctionObject* f) {
    auto* o = PyObject_GC_New(T, type);
    if (!o) {
        // The frame's destructors may run Python code: the MemoryError is kept aside meanwhile.
        nb::error_scope keep;
        handle.destroy();
        return nullptr;
    }
    new (&o->frame) Frame();
    o->frame.handle = handle;
    o->frame.promise = &handle.promise();
    o->name = Py_NewRef(function_name(f).ptr());
    o->qualname = Py_NewRef(function_qualname(f).ptr());
    o->weaklist = nullptr;
    if constexpr (std::is_same_v<T, GenObject>) {
        o->finalizer = nullptr;
        o->hooks_initialised = false;
        o->running_async = false;
    }
    PyObject_GC_Track(o);
    return (PyObject*)o;
}

}  // namespace

// ---------------------------------------------------------------------------
// Promise
// ---------------------------------------------------------------------------

PromiseBase::~PromiseBase() {
    Py_XDECREF(delegate);
    Py_XDECREF(outbound);
    Py_XDECREF(inbound);
    Py_XDECREF(inbound_error);
    Py_XDECREF(result);
    Py_XDECREF(error);
}

void PromiseBase::unhandled_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error& e) {
        error = Py_NewRef(e.value().ptr());
    } catch (...) {
        detail::translate_exception();
        error = fetch_error();
    }
}

bool PromiseBase::begin_await(PyObject* awaitable) noexcept {
    PyObject* it = awaitable_iter(awaitable);
    if (!it) {
        inbound_error = fetch_error();
        return false;
    }
    PyObject* out = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &out);
    if (r == PYGEN_NEXT) {
        delegate = it;
        outbound = out;
        at_yield = false;
        return true;
    }
    Py_DECREF(it);
    if (r == PYGEN_RETURN) inbound = out;
    else inbound_error = fetch_error();
    return false;
}

nb::object PromiseBase::take_inbound() {
    if (inbound_error) {
        restore_error(std::exchange(inbound_error, nullptr));
        throw nb::python_error();
    }
    PyObject* v = std::exchange(inbound, nullptr);
    return nb::steal(v ? v : Py_NewRef(Py_None));
}

Outcome PromiseBase::take_outcome() noexcept {
    Outcome o;
    if (inbound_error) o.error = nb::steal(std::exchange(inbound_error, nullptr));
    else {
        PyObject* v = std::exchange(inbound, nullptr);
        o.value = nb::steal(v ? v : Py_NewRef(Py_None));
    }
    return o;
}

PyObject* wrap_coroutine(Coroutine&& c, FunctionObject* f) { return wrap<CoroObject>(coro_type, c.release(), f); }
PyObject* wrap_async_gen(AsyncGen&& g, FunctionObject* f) { return wrap<GenObject>(gen_type, g.release(), f); }

void init(nb::module_& m) {
    (void)m;
    init_function_type();
    if (coro_type) return;
    coro_type = (PyTypeObject*)check(PyType_FromSpec(&coro_spec)).release().ptr();
    gen_type = (PyTypeObject*)check(PyType_FromSpec(&gen_spec)).release().ptr();
    awaitable_type = (PyTypeObject*)check(PyType_FromSpec(&awaitable_spec)).release().ptr();
    nb::module_ abc = nb::module_::import_("collections.abc");
    abc.attr("Coroutine").attr("register")(nb::handle((PyObject*)coro_type));
    abc.attr("AsyncGenerator").attr("register")(nb::handle((PyObject*)gen_type));
}

}  // namespace bridge
