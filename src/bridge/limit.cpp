// bridge: the time limit on an await under way, on the running loop's timer, which tells its
// own expiry apart from a cancellation of the task.
//
// It is asyncio's `wait_for(aw, timeout)` as asyncio means it from 3.12 on: the await ends
// with a TimeoutError (from the CancelledError it got) when the time runs out, and a
// cancellation of the awaiting task is never taken for that, nor lost.
//
// - From 3.11 on the await goes on in the running task, as under `asyncio.timeout`: when the
//   time runs out the timer cancels the task and the limit counts that request; when the
//   await ends, the limit takes its request back (`uncancel`) and raises TimeoutError only
//   where no other request came meanwhile.
// - 3.10 keeps no such count, and two cancellations that reach a task in one step arrive as
//   one (also inside a task it awaits), so there the await runs in a task of its own, as
//   3.10's wait_for runs it, and the running task waits on a future of the limit's own:
//   the timer only releases that future, so a cancellation of the running task can only be
//   someone else's. It is passed on to the await's task, waited for and raised, also when
//   the await finishes in the same step (where 3.10's wait_for returns its result instead).
#include "bridge/bridge.h"
#include "bridge/internal.h"

#include <algorithm>
#include <utility>

namespace bridge {

namespace {

using namespace literals;

// What the limit uses of asyncio, made once.
struct Asyncio {
    PyObject* wait_for;          // asyncio's own wait_for
    PyObject* get_running_loop;
    PyObject* current_task;
    PyObject* ensure_future;
    PyObject* cancelled_error;   // asyncio.CancelledError
    PyObject* timeout_error;     // asyncio.TimeoutError (the builtin one from 3.11 on)
    PyObject* loop_kw;           // ("loop",)
    PyTypeObject* limit_type;
};
Asyncio* aio = nullptr;

struct LimitObject {
    PyObject_HEAD
    PyObject* handle;  // the timer, while it is set
    bool finished;
    // From 3.11 on: the await itself, in the running task.
    PyObject* inner;   // the await under way
    PyObject* task;    // the running task
    Py_ssize_t cancelling;  // the task's count of cancellation requests when the limit was set
    bool expired;      // the timer has cancelled the task
    // On 3.10: the await in a task of its own, and the future waited on meanwhile.
    PyObject* loop;
    PyObject* awaited;   // the await's task
    PyObject* waiter;    // the future the running task waits on
    PyObject* waiting;   // waiter.__await__()
    PyObject* release;   // releases the waiter when called (the timer's and the done callback)
    PyObject* cancelled; // the cancellation of the running task that is passed on, kept to be raised
    bool cancelling_awaited;  // the await's task has been cancelled and is waited for
};

// ---------------------------------------------------------------------------
// Small steps, each giving false (or null) with the error set when it fails
// ---------------------------------------------------------------------------

bool call_ok(PyObject* r) {
    Py_XDECREF(r);
    return r != nullptr;
}

// `obj.name()`, the result dropped.
bool call0(PyObject* obj, PyObject* name) { return call_ok(PyObject_CallMethodNoArgs(obj, name)); }

// `failure` (owned), raised while `error` (owned, or null) was handled: it has `error` as its context.
PyObject* while_handling(PyObject* failure, PyObject* error) {
    if (error) PyException_SetContext(failure, error);
    return failure;
}

// `raise TimeoutError from error` for the exception (borrowed) that ends a limited await.
PyObject* timed_out(PyObject* error) {
    PyObject* timeout = PyObject_CallNoArgs(aio->timeout_error);
    if (!timeout) return while_handling(fetch_error(), Py_NewRef(error));
    PyException_SetCause(timeout, Py_NewRef(error));
    PyException_SetContext(timeout, Py_NewRef(error));
    return timeout;
}

// `it.throw(*args)` (1 to 3 arguments, as throw() checked them), as PyIter_Send tells it: the
// value that it yielded or returned (*out), or an error.
PySendResult throw_into(PyObject* it, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    PyObject* argv[4] = {it};
    std::copy(args, args + nargs, argv + 1);
    PyObject* r = PyObject_VectorcallMethod("throw"_n, argv, (size_t)(1 + nargs), nullptr);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    *out = take_stop_iteration_value();
    return *out ? PYGEN_RETURN : PYGEN_ERROR;
}

// The timer cancelled, if it is still set.
bool clear_timer(LimitObject* l) {
    PyObject* handle = std::exchange(l->handle, nullptr);
    if (!handle) return true;
    bool ok = call0(handle, "cancel"_n);
    Py_DECREF(handle);
    return ok;
}

#if BRIDGE_TASK_UNCANCEL

// ---------------------------------------------------------------------------
// 3.11 and later: the await in the running task
// ---------------------------------------------------------------------------

// The timer's callback: cancels the task, and the limit counts that request as its own.
PyObject* on_timeout(PyObject* self, PyObject*) {
    auto* l = (LimitObject*)self;
    Py_CLEAR(l->handle);
    if (l->finished) Py_RETURN_NONE;
    if (!call0(l->task, "cancel"_n)) return nullptr;
    l->expired = true;
    Py_RETURN_NONE;
}

PyMethodDef on_timeout_def = {"_on_timeout", on_timeout, METH_NOARGS, nullptr};

// The loop's timer: `loop.call_soon(callback)` where the limit is already reached (as
// asyncio's timeout sets it), `loop.call_at(now + timeout, callback)` otherwise (a timeout
// that is no number fails here, as in wait_for, at the comparison with 0).
PyObject* set_timer(PyObject* loop, PyObject* timeout, PyObject* callback) {
    int at_once = PyObject_RichCompareBool(timeout, 0_i, Py_LE);
    if (at_once < 0) return nullptr;
    if (!at_once) {
        nb::object now = nb::steal(PyObject_CallMethodNoArgs(loop, "time"_n));
        if (!now.is_valid()) return nullptr;
        nb::object when = nb::steal(PyNumber_Add(now.ptr(), timeout));
        if (!when.is_valid()) return nullptr;
        nb::object later = nb::steal(PyObject_CallMethodNoArgs(loop, "time"_n));
        if (!later.is_valid()) return nullptr;
        int due = PyObject_RichCompareBool(when.ptr(), later.ptr(), Py_LE);
        if (due < 0) return nullptr;
        if (!due) {
            PyObject* argv[] = {loop, when.ptr(), callback};
            return PyObject_VectorcallMethod("call_at"_n, argv, 3, nullptr);
        }
    }
    return PyObject_CallMethodOneArg(loop, "call_soon"_n, callback);
}

// What ends the await, as asyncio's timeout leaves its block: the timer cancelled, the limit's
// own request taken back, and a CancelledError that only that request can account for made
// a TimeoutError. `error` (owned) is the exception that ends it, or null.
PyObject* settle(LimitObject* l, PyObject* error) {
    l->finished = true;
    Py_CLEAR(l->inner);
    bool own = false;
    bool ok = clear_timer(l);
    if (ok && l->expired) {
        l->expired = false;
        PyObject* left = PyObject_CallMethodNoArgs(l->task, "uncancel"_n);
        ok = left != nullptr;
        if (ok) {
            Py_ssize_t n = PyLong_AsSsize_t(left);
            Py_DECREF(left);
            ok = !(n == -1 && PyErr_Occurred());
            own = ok && n <= l->cancelling && error && PyErr_GivenExceptionMatches(error, aio->cancelled_error);
        }
    }
    Py_CLEAR(l->task);
    if (!ok) return while_handling(fetch_error(), error);
    if (!own) return error;
    PyObject* timeout = timed_out(error);
    Py_DECREF(error);
    return timeout;
}

PySendResult step(LimitObject* l, PyObject* value, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    PySendResult r = args ? throw_into(l->inner, args, nargs, out) : PyIter_Send(l->inner, value, out);
    if (r == PYGEN_NEXT) return r;
    PyObject* error = r == PYGEN_ERROR ? fetch_error() : nullptr;
    PyObject* left = settle(l, error);
    if (!left) return r;
    if (r == PYGEN_RETURN) Py_CLEAR(*out);
    restore_error(left);
    return PYGEN_ERROR;
}

bool close_limit(LimitObject* l) {
    bool ok = close_inner(l->inner) == 0;
    PyObject* error = ok ? nullptr : fetch_error();
    PyObject* left = settle(l, error);
    if (!left) return true;
    restore_error(left);
    return false;
}

bool start(LimitObject* l, PyObject* started, PyObject* timeout) {
    nb::object loop = nb::steal(PyObject_CallNoArgs(aio->get_running_loop));
    if (!loop.is_valid()) return false;
    l->task = PyObject_CallNoArgs(aio->current_task);
    if (!l->task) return false;
    if (l->task == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "Timeout should be used inside a task");
        return false;
    }
    PyObject* count = PyObject_CallMethodNoArgs(l->task, "cancelling"_n);
    if (!count) return false;
    l->cancelling = PyLong_AsSsize_t(count);
    Py_DECREF(count);
    if (l->cancelling == -1 && PyErr_Occurred()) return false;
    nb::object callback = nb::steal(PyCFunction_New(&on_timeout_def, (PyObject*)l));
    if (!callback.is_valid()) return false;
    l->handle = set_timer(loop.ptr(), timeout, callback.ptr());
    if (!l->handle) return false;
    l->inner = Py_NewRef(started);
    return true;
}

#else

// ---------------------------------------------------------------------------
// 3.10: the await in a task of its own, waited for on a future of the limit's own
// ---------------------------------------------------------------------------

// `obj.name(arg)`, the result dropped.
bool call1(PyObject* obj, PyObject* name, PyObject* arg) { return call_ok(PyObject_CallMethodOneArg(obj, name, arg)); }

// `future.done()` as a truth value; -1 with the error set when it fails.
int is_done(PyObject* future) {
    PyObject* done = PyObject_CallMethodNoArgs(future, "done"_n);
    if (!done) return -1;
    int t = PyObject_IsTrue(done);
    Py_DECREF(done);
    return t;
}

// `release(*args)`, bound to a waiter: gives it its result unless it has one (asyncio's
// _release_waiter).
PyObject* release_waiter(PyObject* waiter, PyObject*) {
    int done = is_done(waiter);
    if (done < 0 || (!done && !call1(waiter, "set_result"_n, Py_None))) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef release_def = {"_release_waiter", release_waiter, METH_VARARGS, nullptr};

// A new future of the loop to wait on, its releasing callback, and `await waiter` begun.
bool new_waiter(LimitObject* l) {
    Py_CLEAR(l->waiting);
    Py_CLEAR(l->release);
    Py_XSETREF(l->waiter, PyObject_CallMethodNoArgs(l->loop, "create_future"_n));
    if (!l->waiter) return false;
    l->release = PyCFunction_New(&release_def, l->waiter);
    if (!l->release) return false;
    l->waiting = PyObject_CallMethod(l->waiter, "__await__", nullptr);
    return l->waiting != nullptr;
}

// The await's task cancelled and waited for, on a new waiter that its end releases
// (asyncio's _cancel_and_wait).
bool cancel_awaited(LimitObject* l) {
    if (!new_waiter(l) || !call1(l->awaited, "add_done_callback"_n, l->release)) return false;
    l->cancelling_awaited = true;
    return call0(l->awaited, "cancel"_n);
}

// How the limit ends: with `error`, else `value` (each owned, or null), the timer cancelled.
PySendResult end(LimitObject* l, PyObject* error, PyObject* value, PyObject** out) {
    l->finished = true;
    if (!clear_timer(l)) {
        error = while_handling(fetch_error(), error);
        Py_CLEAR(value);
    }
    if (error) {
        Py_XDECREF(value);
        restore_error(error);
        return PYGEN_ERROR;
    }
    *out = value;
    return PYGEN_RETURN;
}

// The outcome of the await's task, which has ended; a CancelledError of it made a TimeoutError
// where the time ran out.
PySendResult awaited_outcome(LimitObject* l, bool timed, PyObject** out) {
    PyObject* value = PyObject_CallMethodNoArgs(l->awaited, "result"_n);
    if (value) return end(l, nullptr, value, out);
    PyObject* error = fetch_error();
    if (timed && PyErr_GivenExceptionMatches(error, aio->cancelled_error)) Py_SETREF(error, timed_out(error));
    return end(l, error, nullptr, out);
}

// The cancellation of the running task (owned) that ends the limit once the await's task has
// ended; that task's own outcome is taken, so that asyncio does not report it as never retrieved.
PySendResult cancelled_after(LimitObject* l, PyObject* cancellation, PyObject** out) {
    PyObject* outcome = PyObject_CallMethodNoArgs(l->awaited, "result"_n);
    if (outcome) Py_DECREF(outcome);
    else PyErr_Clear();
    return end(l, cancellation, nullptr, out);
}

// The await of the waiter has ended with `r` (its value in *out, or the error set): the limit
// goes on as wait_for does, except that a cancellation of the running task always ends it with
// that cancellation. *again is set where it waits on a new waiter, which is to be sent None.
PySendResult waited(LimitObject* l, PySendResult r, PyObject** out, bool* again) {
    *again = false;
    Py_CLEAR(l->waiting);
    PyObject* error = r == PYGEN_ERROR ? fetch_error() : nullptr;
    if (r == PYGEN_RETURN) Py_CLEAR(*out);
    if (!call1(l->awaited, "remove_done_callback"_n, l->release)) error = while_handling(fetch_error(), error);
    if (l->cancelling_awaited) {
        // The await's task was cancelled and has ended, or the running task is cancelled (again)
        // meanwhile, or closed: that ends the limit.
        l->cancelling_awaited = false;
        if (error) {
            Py_CLEAR(l->cancelled);
            return end(l, error, nullptr, out);
        }
        if (l->cancelled) return cancelled_after(l, std::exchange(l->cancelled, nullptr), out);
        return awaited_outcome(l, true, out);
    }
    if (error && !PyErr_GivenExceptionMatches(error, aio->cancelled_error)) return end(l, error, nullptr, out);
    int finished = is_done(l->awaited);
    if (finished < 0) return end(l, while_handling(fetch_error(), error), nullptr, out);
    if (finished) {
        if (error) return cancelled_after(l, error, out);
        return awaited_outcome(l, false, out);
    }
    // The time ran out, or the running task is cancelled (`error`): the await's task is cancelled
    // and waited for; a cancellation of the running task is raised whatever it ends with.
    l->cancelled = error;
    if (!cancel_awaited(l)) return end(l, fetch_error(), nullptr, out);
    *again = true;
    return PYGEN_NEXT;
}

PySendResult step(LimitObject* l, PyObject* value, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    for (;;) {
        PySendResult r = args ? throw_into(l->waiting, args, nargs, out) : PyIter_Send(l->waiting, value, out);
        if (r == PYGEN_NEXT) return r;
        bool again;
        r = waited(l, r, out, &again);
        if (!again) return r;
        args = nullptr;
        value = Py_None;
    }
}

// GeneratorExit at wait_for's await: the waiter's callback taken off and the timer cancelled;
// the await's task is left as it is, as wait_for leaves it.
bool close_limit(LimitObject* l) {
    PyObject* error = close_inner(l->waiting) == 0 ? nullptr : fetch_error();
    if (!call1(l->awaited, "remove_done_callback"_n, l->release)) error = while_handling(fetch_error(), error);
    Py_CLEAR(l->cancelled);
    PyObject* none = nullptr;
    return end(l, error, nullptr, &none) != PYGEN_ERROR;
}

bool start(LimitObject* l, PyObject* started, PyObject* timeout) {
    l->loop = PyObject_CallNoArgs(aio->get_running_loop);
    if (!l->loop) return false;
    int at_once = PyObject_RichCompareBool(timeout, 0_i, Py_LE);
    if (at_once < 0) return false;
    PyObject* argv[] = {started, l->loop};
    if (at_once) {
        // No time at all: the await's task is cancelled at once and waited for.
        l->awaited = PyObject_Vectorcall(aio->ensure_future, argv, 1, aio->loop_kw);
        return l->awaited && cancel_awaited(l);
    }
    if (!new_waiter(l)) return false;
    PyObject* args[] = {l->loop, timeout, l->release};
    l->handle = PyObject_VectorcallMethod("call_later"_n, args, 3, nullptr);
    if (!l->handle) return false;
    l->awaited = PyObject_Vectorcall(aio->ensure_future, argv, 1, aio->loop_kw);
    return l->awaited && call1(l->awaited, "add_done_callback"_n, l->release);
}

#endif

// ---------------------------------------------------------------------------
// The type
// ---------------------------------------------------------------------------

PySendResult resume(PyObject* self, PyObject* value, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    auto* l = (LimitObject*)self;
    *out = nullptr;
    if (l->finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    return step(l, value ? value : Py_None, args, nargs, out);
}

PySendResult limit_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return resume(self, value, nullptr, 0, out);
}

PyObject* limit_send(PyObject* self, PyObject* value) {
    PyObject* out;
    PySendResult r = resume(self, value, nullptr, 0, &out);
    return send_result(r, out);
}

PyObject* limit_iternext(PyObject* self) { return limit_send(self, Py_None); }

PyObject* limit_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_throw_args(nargs, "throw")) return nullptr;
    PyObject* out;
    PySendResult r = resume(self, nullptr, args, nargs, &out);
    return send_result(r, out);
}

PyObject* limit_close(PyObject* self, PyObject*) {
    auto* l = (LimitObject*)self;
    if (l->finished) Py_RETURN_NONE;
    if (!close_limit(l)) return nullptr;
    Py_RETURN_NONE;
}

int limit_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* l = (LimitObject*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(l->handle);
    Py_VISIT(l->inner);
    Py_VISIT(l->task);
    Py_VISIT(l->loop);
    Py_VISIT(l->awaited);
    Py_VISIT(l->waiter);
    Py_VISIT(l->waiting);
    Py_VISIT(l->release);
    Py_VISIT(l->cancelled);
    return 0;
}

int limit_clear(PyObject* self) {
    auto* l = (LimitObject*)self;
    Py_CLEAR(l->handle);
    Py_CLEAR(l->inner);
    Py_CLEAR(l->task);
    Py_CLEAR(l->loop);
    Py_CLEAR(l->awaited);
    Py_CLEAR(l->waiter);
    Py_CLEAR(l->waiting);
    Py_CLEAR(l->release);
    Py_CLEAR(l->cancelled);
    return 0;
}

void limit_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    limit_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef limit_methods[] = {
    {"send", (PyCFunction)limit_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))limit_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)limit_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot limit_slots[] = {
    {Py_tp_dealloc, (void*)limit_dealloc},
    {Py_tp_traverse, (void*)limit_traverse},
    {Py_tp_clear, (void*)limit_clear},
    {Py_tp_iter, (void*)itself},
    {Py_tp_iternext, (void*)limit_iternext},
    {Py_tp_methods, limit_methods},
    {Py_am_await, (void*)itself},
    {Py_am_send, (void*)limit_am_send},
    {0, nullptr},
};

PyType_Spec limit_spec = {
    .name = "quenda.time_limit",
    .basicsize = sizeof(LimitObject),
    .itemsize = 0,
    .flags = type_flags,
    .slots = limit_slots,
};

// What the limit uses, made at its first use and kept for the life of the process. Each of
// asyncio's parts is read from the package itself, which has them from its submodules.
Asyncio& asyncio_parts() {
    if (aio) return *aio;
    nb::object asyncio = check(PyImport_ImportModule("asyncio"));
    auto part = [&](PyObject* name) { return check(PyObject_GetAttr(asyncio.ptr(), name)).release().ptr(); };
    auto* a = new Asyncio{};
    a->wait_for = part("wait_for"_n);
    a->get_running_loop = part("get_running_loop"_n);
    a->current_task = part("current_task"_n);
    a->ensure_future = part("ensure_future"_n);
    a->cancelled_error = part("CancelledError"_n);
    a->timeout_error = part("TimeoutError"_n);
    a->loop_kw = check(Py_BuildValue("(O)", "loop"_n.ptr())).release().ptr();
    a->limit_type = (PyTypeObject*)check(PyType_FromSpec(&limit_spec)).release().ptr();
    aio = a;
    return *a;
}

}  // namespace

// What the limit keeps of asyncio is the main interpreter's: a subinterpreter's asyncio is a
// module of its own, whose wait_for is called as it is.
bool is_asyncio_wait_for(nb::handle fn) {
    return PyInterpreterState_Get() == PyInterpreterState_Main() && fn.ptr() == asyncio_parts().wait_for;
}

nb::object time_limit(nb::object started, nb::handle timeout) {
    Asyncio& a = asyncio_parts();
    auto* l = PyObject_GC_New(LimitObject, a.limit_type);
    if (!l) raise_pending();
    l->handle = l->inner = l->task = l->loop = l->awaited = l->waiter = l->waiting = l->release = l->cancelled = nullptr;
    l->finished = l->expired = l->cancelling_awaited = false;
    l->cancelling = 0;
    PyObject_GC_Track(l);
    nb::object limit = nb::steal((PyObject*)l);
    if (!start(l, started.ptr(), timeout.ptr())) {
        // Nothing has been awaited yet: the timer, if set, goes with the limit, and a task
        // made for the await is cancelled.
        PyObject* error = fetch_error();
        l->finished = true;
        if (!clear_timer(l)) PyErr_Clear();
        if (l->awaited && !call0(l->awaited, "cancel"_n)) PyErr_Clear();
        restore_error(error);
        raise_pending();
    }
    return limit;
}

}  // namespace bridge
