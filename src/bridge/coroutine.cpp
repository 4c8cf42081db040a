// bridge: the coroutine and async-generator types whose bodies are C++20 coroutines.
//
// Both follow CPython's native types point by point: `send`/`throw`/`close`,
// `await` delegation (the body's `co_await bridge::await(x)` behaves as `await x`),
// StopIteration carrying the result, finalisation of a suspended frame, and for the
// async generator the asend/athrow awaitables and the loop's first-iteration and
// finalizer hooks.
#include "bridge/bridge.h"
#include "bridge/internal.h"

#include <frameobject.h>
#include <structmember.h>
#if BRIDGE_SINCE_3_11
// A frame object's own data, for what frame.clear() is shown of a coroutine (see "What a
// coroutine's frame object shows").
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#if BRIDGE_SINCE_3_13
#include <internal/pycore_genobject.h>
#endif
#undef Py_BUILD_CORE
#endif

#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace bridge {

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
    FunctionObject* function = nullptr;  // the function that made it (owned)
    PyObject* name = nullptr;            // the function's __name__ and __qualname__ when it made it,
    PyObject* qualname = nullptr;        // borrowed: the function keeps every name it had
    PyObject* frame_object = nullptr;    // what cr_frame / ag_frame show, made when first asked for (owned)
    void* home = nullptr;                // where a coroutine's frame object keeps its data while the body
                                         // is under way (3.13)
    bool started = false;
    bool running = false;
    bool finished = false;

    bool suspended() const { return started && !running && !finished; }
    /// Suspended in an `await` (CPython's "yield from" target is set).
    bool delegating() const { return promise && promise->delegate && !running; }
};

// The name and qualified name of a coroutine or async generator are the ones its function
// had when it made it, as for a native one.
PyObject* frame_qualname(const Frame& f) { return f.qualname; }

struct CoroObject {
    PyObject_HEAD
    Frame frame;
    PyObject* weaklist;
    bool finalized;  // its tp_finalize has been called (CPython's mark, known without asking)
    bool own_iterator;  // handed to an `await` as its own iterator, until that await is over (see coro_am_await)
    PyObject* origin;   // cr_origin (owned; null: None)
    PyObject* watch;    // the watch in its frame object's stack (borrowed; null: none)
};

struct GenObject {
    PyObject_HEAD
    Frame frame;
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

struct WrapperObject {
    PyObject_HEAD
    PyObject* coro;  // what `__await__()` drives
};

PyTypeObject* coro_type = nullptr;
PyTypeObject* wrapper_type = nullptr;

// Memory that a free list keeps is marked unaddressable for AddressSanitizer until it is
// handed out again, so that a use after free is caught there as it is for freed memory.
void keep_hidden(void* p, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(p, size);
#else
    (void)p, (void)size;
#endif
}
void* bring_back(void* p, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(p, size);
#else
    (void)size;
#endif
    return p;
}

// A few freed coroutines, and iterators of `__await__()`, kept for reuse as CPython keeps
// freed tuples: a reused one skips the allocator. Only under the GIL.
template <class T> struct FreeList {
    T* items[16];
    int n = 0;

    T* take(PyTypeObject* type) {
        if (n == 0) return PyObject_GC_New(T, type);
        T* o = (T*)bring_back(items[--n], sizeof(T));
        PyObject_Init((PyObject*)o, type);
        return o;
    }
    /// Frees `o` (untracked, its references released) or keeps it. One that has been
    /// finalised is not `reusable`: the mark would stay with the memory and spare the
    /// next object its finalisation.
    void give(T* o, bool reusable) {
        PyTypeObject* tp = Py_TYPE(o);
        if (n < (int)std::size(items) && reusable) {
            items[n++] = o;
            keep_hidden(o, sizeof(T));
        } else {
            tp->tp_free(o);
        }
        Py_DECREF(tp);
    }
};
FreeList<CoroObject> free_coros;
FreeList<WrapperObject> free_wrappers;

// Freed C++ coroutine frames, a few of each size kept for reuse: every call of a bridge
// coroutine function makes one, the same size each time for one function. Sizes are
// rounded up to the allocator's own granule, so one block serves every size that
// rounds to it. Only under the GIL.
struct FrameStore {
    static constexpr std::size_t granule = 16, largest = 512, per_size = 8;
    struct Kept {
        void* items[per_size];
        unsigned n = 0;
    };
    Kept kept[largest / granule];

    static std::size_t rounded(std::size_t size) { return (size + granule - 1) & ~(granule - 1); }

    void* take(std::size_t size) {
        if (size > largest) return PyObject_Malloc(size);
        Kept& k = kept[(rounded(size) / granule) - 1];
        // The whole block is made addressable again, as it was hidden: a frame of a smaller
        // size leaves no hidden tail behind when the block goes back to the allocator.
        if (k.n) return bring_back(k.items[--k.n], rounded(size));
        return PyObject_Malloc(rounded(size));
    }
    void give(void* p, std::size_t size) {
        if (size <= largest) {
            Kept& k = kept[(rounded(size) / granule) - 1];
            if (k.n < per_size) {
                k.items[k.n++] = p;
                keep_hidden(p, rounded(size));
                return;
            }
        }
        PyObject_Free(p);
    }
};
FrameStore frame_store;
PyTypeObject* gen_type = nullptr;
PyTypeObject* awaitable_type = nullptr;

// PyErr_Occurred() of the thread state from recursion_thread(); where there is none (before
// 3.12, or none in hand), asked of the interpreter.
bool error_pending(PyThreadState* t) {
#if BRIDGE_SINCE_3_12
    if (t) return t->current_exception != nullptr;
#else
    (void)t;
#endif
    return PyErr_Occurred() != nullptr;
}

// Destroys the C++ frame, running the destructors of its locals and parameters.
// They may run Python code, so a pending error is kept aside meanwhile.
[[gnu::noinline]] void destroy_body(Frame& f, bool pending) {
    std::coroutine_handle<> h = std::exchange(f.handle, {});
    f.promise = nullptr;
    if (pending) {
        nb::error_scope keep;
        h.destroy();
    } else {
        h.destroy();
    }
}
// `t` is the thread state where it is in hand (see error_pending).
inline void destroy(Frame& f, PyThreadState* t) {
    if (f.handle) destroy_body(f, error_pending(t));
    f.finished = true;
}
inline void destroy(Frame& f) { destroy(f, nullptr); }

// The arguments `(value,)` of a StopIteration, or `()` for None.
PyObject* stop_iteration_args(PyObject* value) {
    if (value == Py_None) return PyTuple_New(0);
#if BRIDGE_SINCE_3_12 && !defined(Py_GIL_DISABLED)
    // The tuple of an immortal result (True, False, a small int) is made once and shared, as
    // the interpreter shares the result itself: it holds nothing that would be kept alive,
    // and no one can change it.
    if (_Py_IsImmortal(value)) {
        static struct {
            PyObject* value;
            PyObject* args;  // owned
        } kept[16];
        auto& e = kept[((std::uintptr_t)value >> 4) % std::size(kept)];
        if (e.value != value) {
            PyObject* args = PyTuple_Pack(1, value);
            if (!args) return nullptr;
            Py_XSETREF(e.args, args);
            e.value = value;
        }
        return Py_NewRef(e.args);
    }
#endif
    PyObject* args = PyTuple_New(1);
    if (args) PyTuple_SET_ITEM(args, 0, Py_NewRef(value));
    return args;
}

// StopIteration(value), or StopIteration() for None, as calling the class makes it, without
// the call: the class leaves every field empty but `args` and `value`.
PyObject* new_stop_iteration(PyObject* value) {
    PyObject* args = stop_iteration_args(value);
    if (!args) return nullptr;
    auto* e = PyObject_GC_New(PyStopIterationObject, (PyTypeObject*)PyExc_StopIteration);
    if (!e) {
        Py_DECREF(args);
        return nullptr;
    }
    std::memset((char*)e + sizeof(PyObject), 0, sizeof(PyStopIterationObject) - sizeof(PyObject));
    e->args = args;
    e->value = Py_NewRef(value);
    PyObject_GC_Track(e);
    return (PyObject*)e;
}

// The exception being handled (what `sys.exception()` gives), or null: the innermost entry
// of the thread's stack of handled exceptions that holds one.
PyObject* handled_exception(PyThreadState* t) {
#if BRIDGE_SINCE_3_12
    _PyErr_StackItem* info = t->exc_info;
    while ((!info->exc_value || info->exc_value == Py_None) && info->previous_item) info = info->previous_item;
    PyObject* e = info->exc_value;
    return e && e != Py_None ? Py_NewRef(e) : nullptr;
#elif BRIDGE_SINCE_3_11
    (void)t;
    return PyErr_GetHandledException();
#else
    (void)t;
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (value == Py_None) Py_CLEAR(value);
    return value;
#endif
}

// Raises StopIteration(value) the way a returning generator does, on the thread state in
// hand. Before 3.12 a plain value goes into the error indicator as it is, the exception made
// only if someone asks for it; a tuple or an exception result, which would be taken for the
// arguments there, and from 3.12 on (where the indicator holds only made exceptions) every
// result, gets an exception made directly, chained to the exception being handled as a raise
// chains it.
void set_stop_iteration(PyThreadState* t, PyObject* value) {
#if !BRIDGE_SINCE_3_12
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);
        return;
    }
#endif
    PyObject* e = new_stop_iteration(value);
    if (!e) return;
    // A new exception can be in no chain yet, so the context needs no check for cycles.
    if (PyObject* handled = handled_exception(t)) PyException_SetContext(e, handled);
#if BRIDGE_SINCE_3_12
    Py_XSETREF(t->current_exception, e);
#else
    restore_error(e);
#endif
}
void set_stop_iteration(PyObject* value) { set_stop_iteration(recursion_thread(), value); }

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the time limit (described in internal.h)
// ---------------------------------------------------------------------------

PyObject* itself(PyObject* self) { return Py_NewRef(self); }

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

PyObject* send_result(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

bool check_throw_args(Py_ssize_t nargs, const char* method) {
    if (nargs < 1) PyErr_Format(PyExc_TypeError, "%s expected at least 1 argument, got %zd", method, nargs);
    else if (nargs > 3) PyErr_Format(PyExc_TypeError, "%s expected at most 3 arguments, got %zd", method, nargs);
    else return true;
    return false;
}

namespace {

// A coroutine that another awaiter has suspended in an await cannot be awaited again.
PyObject* refuse_second_awaiter() {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
}

// The iterator that `await obj` delegates to (CPython's _PyCoro_GetAwaitableIter and
// the interpreter's check for a coroutine that is awaited already).
PyObject* awaitable_iter(PyObject* obj) {
    using namespace literals;  // interned names: no text built per await, and the type's attribute cache hits
    if (Py_TYPE(obj) == coro_type) {
        if (((CoroObject*)obj)->frame.delegating()) return refuse_second_awaiter();
        return Py_NewRef(obj);
    }
    if (PyCoro_CheckExact(obj)) {
        // `cr_await` through the built-in type's own descriptor, which is what reading the
        // attribute calls: the type is immutable and the descriptor a data descriptor.
        static PyObject* const cr_await = _PyType_Lookup(&PyCoro_Type, "cr_await"_n);  // borrowed, lives in the type
        PyObject* awaiting = cr_await ? Py_TYPE(cr_await)->tp_descr_get(cr_await, obj, (PyObject*)&PyCoro_Type)
                                      : PyObject_GetAttr(obj, "cr_await"_n);
        if (!awaiting) return nullptr;
        Py_DECREF(awaiting);
        if (awaiting != Py_None) return refuse_second_awaiter();
        return Py_NewRef(obj);
    }
    if (PyGen_CheckExact(obj)) {
        // A generator-based coroutine (types.coroutine), e.g. asyncio.sleep(0).
        PyObject* code = PyObject_GetAttr(obj, "gi_code"_n);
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

// What drive() does where the body cannot be resumed: it is running or has finished, or
// it has not started and receives an exception or a value other than None.
[[gnu::noinline]] Step refuse_resumption(Frame& f, PyObject* exc, const char* kind, bool async_gen) {
    if (f.running) {
        PyErr_Format(PyExc_ValueError, "%s already executing", kind);
        return Step::Error;
    }
    if (f.finished) {
        if (!async_gen) PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        else if (exc) restore_error(Py_NewRef(exc));
        else PyErr_SetNone(PyExc_StopAsyncIteration);
        return Step::Error;
    }
    if (exc) {
        // Thrown into a body that never ran: it ends with that exception.
        destroy(f);
        restore_error(Py_NewRef(exc));
        return Step::Error;
    }
    PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind);
    return Step::Error;
}

// Passes what drive() received on to the iterator the body is suspended on. True when
// that iterator has finished, and the body is to resume with its outcome; false when it
// yielded (*step is Step::Await, *out what it yielded) or could not be reached (Step::Error).
[[gnu::noinline]] bool forward_to_delegate(PromiseBase& p, PyObject* value, PyObject* exc, PyObject** out, Step* step) {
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
                *step = Step::Error;
                return false;
            }
            PyErr_Clear();
            Py_CLEAR(p.delegate);
            p.inbound_error = Py_NewRef(exc);
        } else {
            r = PyObject_CallOneArg(throw_, exc);
            Py_DECREF(throw_);
            if (r) {
                *out = r;
                *step = Step::Await;
                return false;
            }
            Py_CLEAR(p.delegate);
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) p.inbound = take_stop_iteration_value();
            if (!p.inbound) p.inbound_error = fetch_error();
        }
    } else {
        PySendResult res = PyIter_Send(p.delegate, value ? value : Py_None, &r);
        if (res == PYGEN_NEXT) {
            *out = r;
            *step = Step::Await;
            return false;
        }
        Py_CLEAR(p.delegate);
        if (res == PYGEN_RETURN) p.inbound = r;
        else p.inbound_error = fetch_error();
    }
    return true;
}

// The body ended with the exception `error`: it is raised, a StopIteration turned into
// RuntimeError as CPython does.
[[gnu::noinline]] Step body_failed(PyObject* result, PyObject* error, const char* kind, bool async_gen) {
    Py_XDECREF(result);
    restore_error(error);
    check_body_error(kind, async_gen);
    return Step::Error;
}

// ---------------------------------------------------------------------------
// What a coroutine's frame object shows
// ---------------------------------------------------------------------------
// cr_frame is a real frame object, made by PyFrame_New with the function's code, so that
// inspect, tracebacks and asyncio's stacks read it as any frame. frame.clear() acts on a
// native coroutine through its frame: it refuses while the coroutine runs; while it is
// suspended it closes it before 3.13 and refuses from 3.13 on; before it has started it
// warns that it was never awaited (and before 3.11 leaves it finished). A bridge
// coroutine's frame object shows the same: while the body runs it reads as executing; from
// 3.13 on, from the body's start to its end, its data is kept in a block laid out as a
// generator's head, whose state reads as the body's; and a watch kept on its value stack
// learns when clear() has emptied the stack, and does to the coroutine what clear() does to
// a native one.

struct WatchObject {
    PyObject_HEAD
    CoroObject* coro;  // borrowed; null once the coroutine has let go of the frame object
};

PyTypeObject* watch_type = nullptr;

// The warning of a coroutine that was never awaited. Where its origin was tracked, it is
// given as the interpreter gives it for its own, through warnings._warn_unawaited_coroutine,
// which adds where the coroutine was made; otherwise it is the same text, warned directly
// (Python code run here, while an error's traceback is let go, is what 3.10 cannot take
// when an allocation has just failed).
void warn_never_awaited(PyObject* coro) {
    bool warned = false;
    if (((CoroObject*)coro)->origin) {
        PyObject* warnings = PyImport_ImportModule("warnings");
        PyObject* warn = warnings ? PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine") : nullptr;
        Py_XDECREF(warnings);
        if (warn) {
            PyObject* r = PyObject_CallOneArg(warn, coro);
            Py_DECREF(warn);
            // A filter that turns the warning into an error has warned too.
            warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
            Py_XDECREF(r);
        }
        if (PyErr_Occurred()) PyErr_WriteUnraisable(coro);
    }
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                                    frame_qualname(((CoroObject*)coro)->frame)) < 0)
        PyErr_WriteUnraisable(coro);
}

#if BRIDGE_SINCE_3_13
constexpr std::size_t home_head = offsetof(PyGenObject, gi_iframe);

std::size_t frame_data_size(const Frame& f) {
    auto* code = (PyCodeObject*)f.function->code;
    return offsetof(_PyInterpreterFrame, localsplus) +
           (std::size_t)(code->co_nlocalsplus + code->co_stacksize) * sizeof(PyObject*);
}

// Moves the frame object's data into the home block (made on first use), or back. One of
// the two holds it at a time, and its references with it.
bool move_home(Frame& f) {
    auto* fo = (PyFrameObject*)f.frame_object;
    auto* own = (_PyInterpreterFrame*)fo->_f_frame_data;
    if (fo->f_frame != own) return true;
    std::size_t size = frame_data_size(f);
    if (!f.home) {
        f.home = PyMem_Calloc(1, home_head + size);
        if (!f.home) return false;
        // frame.clear() reads the generator's state there and nothing else; as an object
        // the head is no one's, and no reference count frees it.
        auto* head = (PyObject*)f.home;
        head->ob_refcnt = _Py_IMMORTAL_REFCNT;
        head->ob_type = &PyBaseObject_Type;
    }
    auto* kept = (_PyInterpreterFrame*)((char*)f.home + home_head);
    std::memcpy(kept, own, size);
    kept->owner = FRAME_OWNED_BY_GENERATOR;
    fo->f_frame = kept;
    return true;
}
void move_back(Frame& f) {
    auto* fo = (PyFrameObject*)f.frame_object;
    auto* own = (_PyInterpreterFrame*)fo->_f_frame_data;
    if (fo->f_frame == own) return;
    std::memcpy(own, fo->f_frame, frame_data_size(f));
    own->owner = FRAME_OWNED_BY_FRAME_OBJECT;
    fo->f_frame = own;
}
#endif

// The frame object of a coroutine, brought in line with the body: executing while it runs,
// and (from 3.13 on) a generator's frame from its start to its end.
void show_state(Frame& f) {
    auto* fo = (PyFrameObject*)f.frame_object;
    bool running = f.running && !f.finished;
#if BRIDGE_SINCE_3_13
    (void)fo;
    if ((f.started || running) && !f.finished && move_home(f))
        ((PyGenObject*)f.home)->gi_frame_state = running ? FRAME_EXECUTING : FRAME_SUSPENDED;
    else
        move_back(f);
#elif BRIDGE_SINCE_3_11
    fo->f_frame->owner = running ? FRAME_OWNED_BY_THREAD : FRAME_OWNED_BY_FRAME_OBJECT;
#else
    if (fo->f_state != FRAME_CLEARED)
        fo->f_state = running      ? FRAME_EXECUTING
                      : f.finished ? FRAME_RETURNED
                      : f.started  ? FRAME_SUSPENDED
                                   : FRAME_CREATED;
#endif
}

// The frame object as a plain one again, for the coroutine to let go of it.
void show_plain(Frame& f) {
#if BRIDGE_SINCE_3_13
    move_back(f);
    PyMem_Free(std::exchange(f.home, nullptr));
#elif BRIDGE_SINCE_3_11
    ((PyFrameObject*)f.frame_object)->f_frame->owner = FRAME_OWNED_BY_FRAME_OBJECT;
#else
    (void)f;
#endif
}

PyObject* coro_close(PyObject* self, PyObject*);

// What frame.clear() does to a native coroutine, done once the watch has been let go.
void frame_cleared(CoroObject* c) {
    Frame& f = c->frame;
    if (f.finished || f.running || !f.handle) return;
    PyObject* self = Py_NewRef((PyObject*)c);
    {
        nb::error_scope keep;
        if (!f.started) {
            warn_never_awaited(self);
#if !BRIDGE_SINCE_3_11
            destroy(f);  // before 3.11 the clear leaves the coroutine finished
#endif
        } else {
#if !BRIDGE_SINCE_3_13
            PyObject* r = coro_close(self, nullptr);
            if (r) Py_DECREF(r);
            else PyErr_WriteUnraisable(self);
#endif
        }
    }
    Py_DECREF(self);
}

void watch_dealloc(PyObject* self) {
    CoroObject* c = std::exchange(((WatchObject*)self)->coro, nullptr);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
    if (c) {
        c->watch = nullptr;
        frame_cleared(c);
    }
}

PyType_Slot watch_slots[] = {
    {Py_tp_dealloc, (void*)watch_dealloc},
    {0, nullptr},
};

PyType_Spec watch_spec = {"quenda.frame_watch", sizeof(WatchObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                          watch_slots};

// Puts the watch on the new frame object's value stack (the code keeps room for one value
// there), where only clear() and the frame's own end let go of it.
bool watch_frame(CoroObject* c) {
    auto* code = (PyCodeObject*)c->frame.function->code;
    if (code->co_stacksize < 1) return true;
    auto* w = PyObject_New(WatchObject, watch_type);
    if (!w) return false;
    w->coro = c;
    auto* fo = (PyFrameObject*)c->frame.frame_object;
#if BRIDGE_SINCE_3_11
    fo->f_frame->localsplus[code->co_nlocalsplus] = (PyObject*)w;
    fo->f_frame->stacktop = code->co_nlocalsplus + 1;
#else
    fo->f_valuestack[0] = (PyObject*)w;
    fo->f_stackdepth = 1;
#endif
    c->watch = (PyObject*)w;
    return true;
}

// The coroutine lets go of its frame object: the data back in it, the watch told so.
void drop_frame_object(CoroObject* c) {
    Frame& f = c->frame;
    if (c->watch) {
        ((WatchObject*)c->watch)->coro = nullptr;
        c->watch = nullptr;
    }
    if (!f.frame_object) return;
    show_plain(f);
    Py_CLEAR(f.frame_object);
}

// cr_origin of a coroutine made now: (filename, line, function) of the `depth` innermost
// frames of its caller, innermost first, as a native coroutine records them.
PyObject* origin_of(int depth) {
    PyObject* frames = PyList_New(0);
    if (!frames) return nullptr;
    PyFrameObject* frame = (PyFrameObject*)Py_XNewRef((PyObject*)PyEval_GetFrame());
    for (int i = 0; frame && i < depth; ++i) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        PyObject* info = Py_BuildValue("OiO", code->co_filename, PyFrame_GetLineNumber(frame), code->co_name);
        Py_DECREF(code);
        if (!info || PyList_Append(frames, info) < 0) {
            Py_XDECREF(info);
            Py_DECREF(frame);
            Py_DECREF(frames);
            return nullptr;
        }
        Py_DECREF(info);
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    PyObject* origin = PyList_AsTuple(frames);
    Py_DECREF(frames);
    return origin;
}

// sys.get_coroutine_origin_tracking_depth() of the running thread.
int origin_depth() { return compat::thread_state()->coroutine_origin_tracking_depth; }

// A coroutine's frame object, where it has one, brought in line with the body.
inline void shown(Frame& f, bool async_gen) {
    if (!async_gen && f.frame_object) [[unlikely]] show_state(f);
}

// Runs the body until it next suspends or ends: resumes it with `value` (send) or
// raises `exc` (throw) at its suspension point, forwarding both to the inner
// iterator while the body is suspended in an `await`. What is rare is done out of line,
// so that the common resumption (and a body that finishes at once) stays short.
Step drive(Frame& f, PyObject* value, PyObject* exc, PyObject** out, const char* kind, bool async_gen,
           PyThreadState* t) {
    *out = nullptr;
    if (f.running || f.finished || (!f.started && (exc || (value && value != Py_None)))) [[unlikely]]
        return refuse_resumption(f, exc, kind, async_gen);
    // Each resumption counts as a frame against the recursion limit. A body that cannot
    // be entered ends with the RecursionError, which goes to whoever resumed it.
    if (enter_recursive_call(t, "")) {
        destroy(f, t);
        shown(f, async_gen);
        return Step::Error;
    }
    struct Leave {
        PyThreadState* t;
        ~Leave() { leave_recursive_call(t); }
    } leave{t};
    PromiseBase& p = *f.promise;
    Running scope(f.function);
    f.running = true;
    shown(f, async_gen);
    if (p.delegate) {
        Step step;
        if (!forward_to_delegate(p, value, exc, out, &step)) {
            f.running = false;
            shown(f, async_gen);
            return step;
        }
    } else if (f.started) {
        // Suspended at co_yield: the consumer's value or exception goes there.
        if (exc) p.inbound_error = Py_NewRef(exc);
        else p.inbound = Py_NewRef(value ? value : Py_None);
    }
    f.started = true;
    f.handle.resume();
    f.running = false;
    Step step;
    if (f.handle.done()) {
        PyObject* result = std::exchange(p.result, nullptr);
        PyObject* error = std::exchange(p.error, nullptr);
        destroy(f, t);
        if (error) {
            step = body_failed(result, error, kind, async_gen);
        } else {
            *out = result ? result : Py_NewRef(Py_None);
            step = Step::Return;
        }
    } else {
        *out = std::exchange(p.outbound, nullptr);
        if (!*out) *out = Py_NewRef(Py_None);
        step = p.at_yield ? Step::Yield : Step::Await;
    }
    shown(f, async_gen);
    return step;
}
Step drive(Frame& f, PyObject* value, PyObject* exc, PyObject** out, const char* kind, bool async_gen) {
    return drive(f, value, exc, out, kind, async_gen, recursion_thread());
}

int visit_frame(const Frame& f, visitproc visit, void* arg) {
    Py_VISIT((PyObject*)f.function);
    Py_VISIT(f.frame_object);
    if (!f.promise) return 0;
    const PromiseBase& p = *f.promise;
    for (unsigned i = 0; i < p.nparams; ++i) Py_VISIT(p.params[i]->ptr());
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

// The deprecation of throw(type, value, traceback) from 3.12 on.
bool warn_three_argument_form(Py_ssize_t nargs, const char* method) {
#if BRIDGE_SINCE_3_12
    if (nargs > 1) {
        char message[128];
        PyOS_snprintf(message, sizeof message,
                      "the (type, exc, tb) signature of %s() is deprecated, use the single-arg signature instead.",
                      method);
        if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) < 0) return false;
    }
#else
    (void)nargs;
    (void)method;
#endif
    return true;
}

// The exception of throw(typ[, val[, tb]]); null with the error set when the arguments are wrong.
PyObject* thrown_from(PyObject* const* args, Py_ssize_t nargs, const char* method) {
    if (!check_throw_args(nargs, method)) return nullptr;
    return make_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
}

bool parse_throw(PyObject* const* args, Py_ssize_t nargs, PyObject** exc, const char* method = "throw") {
    if (nargs >= 1 && nargs <= 3 && !warn_three_argument_form(nargs, method)) return false;
    *exc = thrown_from(args, nargs, method);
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
    auto* c = (CoroObject*)self;
    Step step = drive(c->frame, value, nullptr, result, coro_kind, false);
#if !BRIDGE_SINCE_3_12
    // Before 3.12 an `await` steps its iterator here (see coro_iternext).
    if (c->frame.finished) c->own_iterator = false;
#endif
    if (step == Step::Error) return PYGEN_ERROR;
    return step == Step::Return ? PYGEN_RETURN : PYGEN_NEXT;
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

// `coro.__await__()`: an iterator that drives the coroutine, as CPython's coroutine_wrapper
// does (the coroutine is no iterator to Python code).
PyObject* coro_await(PyObject* self, PyObject*) {
    if (((CoroObject*)self)->frame.delegating()) return refuse_second_awaiter();
    auto* w = free_wrappers.take(wrapper_type);
    if (!w) return nullptr;
    w->coro = Py_NewRef(self);
    PyObject_GC_Track(w);
    return (PyObject*)w;
}

// `await coro` in Python code (the interpreter asks the slot, not the method): the coroutine
// is its own iterator there, as a native coroutine is, so the await makes no wrapper and
// what the awaiting coroutine shows as awaited (`cr_await`) is this coroutine.
PyObject* coro_am_await(PyObject* self) {
    auto* c = (CoroObject*)self;
    if (c->frame.delegating()) return refuse_second_awaiter();
    c->own_iterator = true;
    return Py_NewRef(self);
}

// One step of an await, for the coroutine's own iterator and for the iterator of
// `__await__()`. From 3.12 on the interpreter's `await` asks here: a body that finished with
// None answers null with no error set, which the interpreter takes for StopIteration(None),
// without an exception.
PyObject* step_iterator(CoroObject* c, PyThreadState* t) {
    PyObject* out;
    Step step = drive(c->frame, Py_None, nullptr, &out, coro_kind, false, t);
    if (step == Step::Return) {
        if (out != Py_None) set_stop_iteration(t, out);
        Py_DECREF(out);
        return nullptr;
    }
    return coro_result(step, out);
}
// To anyone but the await it was handed to, the coroutine is no iterator, as `next()` says of
// a native one.
PyObject* coro_iternext(PyObject* self) {
    auto* c = (CoroObject*)self;
    if (!c->own_iterator) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    PyObject* r = step_iterator(c, recursion_thread());
    if (c->frame.finished) c->own_iterator = false;  // that await is over
    return r;
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", frame_qualname(((CoroObject*)self)->frame), self);
}

void coro_finalize(PyObject* self) {
    auto* c = (CoroObject*)self;
    c->finalized = true;
    Frame& f = c->frame;
    if (f.finished || !f.handle) return;
    nb::error_scope keep;
    if (!f.started) {
        warn_never_awaited(self);
        return;
    }
    PyObject* r = coro_close(self, nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(self);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = (CoroObject*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->origin);
    return visit_frame(c->frame, visit, arg);
}

int clear_frame(Frame& f) {
    if (!f.running) destroy(f);
    Py_CLEAR(f.frame_object);
    return 0;
}

int coro_clear(PyObject* self) {
    auto* c = (CoroObject*)self;
    if (!c->frame.running) destroy(c->frame);
    drop_frame_object(c);
    return 0;
}

// What a coroutine or async-generator object still holds, released, and its memory.
template <class T> void release_object(T* o) {
    PyTypeObject* tp = Py_TYPE(o);
    destroy(o->frame);
    if constexpr (std::is_same_v<T, CoroObject>) {
        if (o->frame.frame_object || o->watch) [[unlikely]] drop_frame_object(o);
        Py_CLEAR(o->origin);
    } else {
        Py_CLEAR(o->frame.frame_object);
    }
    Py_CLEAR(o->frame.function);
    o->frame.~Frame();
    if constexpr (std::is_same_v<T, GenObject>) {
        Py_CLEAR(o->finalizer);
        tp->tp_free(o);
        Py_DECREF(tp);
    } else {
        free_coros.give(o, !o->finalized);
    }
}

// A chain of bodies each holding the next (a coroutine awaiting a coroutine ...) is
// released through the trashcan, as CPython releases nested containers: without it a
// long chain would overflow the C stack.
template <class T> void frame_dealloc(PyObject* self) {
    auto* o = (T*)self;
    PyObject_GC_UnTrack(self);
    if (o->weaklist) PyObject_ClearWeakRefs(self);
    // A body that has finished has nothing left to finalise.
    if (!o->frame.finished) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
    }
    // A finished body has released its locals and parameters already. What is left leads
    // to no long chain: its function (one object per definition), unless a frame object
    // was made (its f_trace can hold anything) or an async generator keeps a finalizer.
    bool holds_more = o->frame.handle || o->frame.frame_object;
    if constexpr (std::is_same_v<T, GenObject>) holds_more = holds_more || o->finalizer;
    if (!holds_more) {
        release_object(o);
        return;
    }
    Py_TRASHCAN_BEGIN(self, frame_dealloc<T>)
    release_object(o);
    Py_TRASHCAN_END
}

// The state attributes of native coroutines and async generators (cr_* / ag_*), which
// inspect, asyncio's debug output and Task.get_stack() read.
PyObject* frame_awaiting(const Frame& f) {
    PyObject* d = f.promise ? f.promise->delegate : nullptr;
    return Py_NewRef(d ? d : Py_None);
}

PyObject* frame_code(const Frame& f) { return Py_NewRef(f.function->code); }

// A frame object standing for the body while it exists (None once it has finished):
// its code is the function's, so it names the function and where it is defined.
PyObject* frame_object(Frame& f) {
    if (f.finished) Py_RETURN_NONE;
    if (!f.frame_object) {
        PyFrameObject* fo =
            PyFrame_New(PyThreadState_Get(), (PyCodeObject*)f.function->code, f.function->globals, nullptr);
        if (!fo) return nullptr;
#if !BRIDGE_SINCE_3_11
        Py_CLEAR(fo->f_back);  // not the caller's frame: the body is not running now
#endif
        f.frame_object = (PyObject*)fo;
    }
#if !BRIDGE_SINCE_3_11
    // inspect tells a created coroutine from a suspended one by f_lasti.
    ((PyFrameObject*)f.frame_object)->f_lasti = f.started ? 0 : -1;
#endif
    return Py_NewRef(f.frame_object);
}

template <class T> Frame& frame_of(PyObject* self) { return ((T*)self)->frame; }
template <class T> PyObject* get_frame(PyObject* self, void*) { return frame_object(frame_of<T>(self)); }
// cr_frame: the frame object, watched and showing the body's state from when it is made.
PyObject* coro_get_frame(PyObject* self, void*) {
    auto* c = (CoroObject*)self;
    bool made = !c->frame.frame_object;
    PyObject* frame = frame_object(c->frame);
    if (frame && frame != Py_None && made) {
        if (!watch_frame(c)) Py_CLEAR(frame);
        else show_state(c->frame);
    }
    return frame;
}
PyObject* coro_get_origin(PyObject* self, void*) {
    PyObject* origin = ((CoroObject*)self)->origin;
    return Py_NewRef(origin ? origin : Py_None);
}
template <class T> PyObject* get_code(PyObject* self, void*) { return frame_code(frame_of<T>(self)); }
template <class T> PyObject* get_awaiting(PyObject* self, void*) { return frame_awaiting(frame_of<T>(self)); }
template <class T> PyObject* get_suspended(PyObject* self, void*) { return PyBool_FromLong(frame_of<T>(self).suspended()); }

template <class T> PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(frame_of<T>(self).name);
}
template <class T> PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(frame_qualname(frame_of<T>(self))); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(((CoroObject*)self)->frame.running); }

PyMethodDef coro_methods[] = {
    // In the type's namespace in place of the slot's own `__await__`, which is coro_am_await.
    {"__await__", (PyCFunction)coro_await, METH_NOARGS | METH_COEXIST, nullptr},
    {"send", (PyCFunction)coro_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name<CoroObject>, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname<CoroObject>, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_awaiting<CoroObject>, nullptr, nullptr, nullptr},
    {"cr_frame", coro_get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code<CoroObject>, nullptr, nullptr, nullptr},
    {"cr_origin", coro_get_origin, nullptr, nullptr, nullptr},
#if BRIDGE_SINCE_3_11
    {"cr_suspended", get_suspended<CoroObject>, nullptr, nullptr, nullptr},
#endif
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
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_tp_iternext, (void*)coro_iternext},
    {Py_am_await, (void*)coro_am_await},
    {Py_am_send, (void*)coro_am_send},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    .name = "quenda.coroutine",
    .basicsize = sizeof(CoroObject),
    .itemsize = 0,
    .flags = type_flags,
    .slots = coro_slots,
};

// The iterator of `__await__()`: every call goes to the coroutine it wraps.
PyObject* wrapped(PyObject* self) { return ((WrapperObject*)self)->coro; }
PyObject* wrapper_send(PyObject* self, PyObject* value) { return coro_send(wrapped(self), value); }
PySendResult wrapper_am_send(PyObject* self, PyObject* value, PyObject** result) {
    return coro_am_send(wrapped(self), value, result);
}
PyObject* wrapper_iternext(PyObject* self) { return step_iterator((CoroObject*)wrapped(self), recursion_thread()); }
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw(wrapped(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) { return coro_close(wrapped(self), nullptr); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}

void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(((WrapperObject*)self)->coro);
    free_wrappers.give((WrapperObject*)self, true);  // no tp_finalize: never finalised
}

PyMethodDef wrapper_methods[] = {
    {"send", (PyCFunction)wrapper_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))wrapper_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, (void*)wrapper_dealloc},
    {Py_tp_traverse, (void*)wrapper_traverse},
    {Py_tp_iter, (void*)itself},
    {Py_tp_iternext, (void*)wrapper_iternext},
    {Py_tp_methods, wrapper_methods},
    {Py_am_send, (void*)wrapper_am_send},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    .name = "quenda.coroutine_wrapper",
    .basicsize = sizeof(WrapperObject),
    .itemsize = 0,
    .flags = type_flags,
    .slots = wrapper_slots,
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
    // sys.get_asyncgen_hooks() through the sys module, so that a failed lookup is raised
    // (PySys_GetObject would swallow it).
    PyObject* sys = PyImport_ImportModule("sys");
    if (!sys) return false;
    PyObject* get_hooks = PyObject_GetAttrString(sys, "get_asyncgen_hooks");
    Py_DECREF(sys);
    if (!get_hooks) return false;
    PyObject* hooks = PyObject_CallNoArgs(get_hooks);
    Py_DECREF(get_hooks);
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
// The arguments are checked when the awaitable is first sent to, as for a native one.
PyObject* gen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!warn_three_argument_form(nargs, "athrow")) return nullptr;
    PyObject* stored = PyTuple_New(nargs);
    if (!stored) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(stored, i, Py_NewRef(args[i]));
    return new_awaitable((GenObject*)self, AwaitKind::Throw, stored);
}
PyObject* gen_aclose(PyObject* self, PyObject*) { return new_awaitable((GenObject*)self, AwaitKind::Close, nullptr); }

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async_generator object %U at %p>", frame_qualname(((GenObject*)self)->frame), self);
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
    return clear_frame(g->frame);
}

PyObject* gen_get_running(PyObject* self, void*) { return PyBool_FromLong(((GenObject*)self)->running_async); }

PyMethodDef gen_methods[] = {
    {"asend", (PyCFunction)gen_asend, METH_O, nullptr},
    {"athrow", (PyCFunction)(void (*)(void))gen_athrow, METH_FASTCALL, nullptr},
    {"aclose", (PyCFunction)gen_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"__name__", get_name<GenObject>, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname<GenObject>, nullptr, nullptr, nullptr},
    {"ag_running", gen_get_running, nullptr, nullptr, nullptr},
    {"ag_await", get_awaiting<GenObject>, nullptr, nullptr, nullptr},
    {"ag_frame", get_frame<GenObject>, nullptr, nullptr, nullptr},
    {"ag_code", get_code<GenObject>, nullptr, nullptr, nullptr},
#if BRIDGE_SINCE_3_12
    {"ag_suspended", get_suspended<GenObject>, nullptr, nullptr, nullptr},
#endif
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
    {Py_am_aiter, (void*)itself},
    {Py_am_anext, (void*)gen_anext},
    {0, nullptr},
};

PyType_Spec gen_spec = {
    .name = "quenda.async_generator",
    .basicsize = sizeof(GenObject),
    .itemsize = 0,
    .flags = type_flags,
    .slots = gen_slots,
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
    if (a->state == AwaitState::Init && a->kind == AwaitKind::Throw && PyTuple_Check(a->value)) {
        // athrow(...)'s arguments, kept as given until now.
        PyObject* thrown = thrown_from(&PyTuple_GET_ITEM(a->value, 0), PyTuple_GET_SIZE(a->value), "athrow");
        if (!thrown) {
            a->state = AwaitState::Done;
            return PYGEN_ERROR;
        }
        Py_SETREF(a->value, thrown);
    }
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
            // aclose() or athrow() of a finished generator, or aclose() of one that never
            // started: it is (or is now) finished, and the awaitable gives None.
            a->state = AwaitState::Done;
            destroy(g->frame);
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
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

PyObject* awaitable_send(PyObject* self, PyObject* value) {
    PyObject* out;
    PySendResult r = awaitable_step((GenAwaitable*)self, value, nullptr, &out);
    return send_result(r, out);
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
    return send_result(r, out);
}

PyObject* awaitable_close(PyObject* self, PyObject*) {
    auto* a = (GenAwaitable*)self;
#if BRIDGE_SINCE_3_13
    // From 3.13 on, closing the awaitable closes the generator through it.
    if (a->state == AwaitState::Done) Py_RETURN_NONE;
    if (a->state == AwaitState::Init) {
        if (a->gen->running_async) {
            a->state = AwaitState::Done;
            PyErr_SetString(PyExc_RuntimeError, "athrow(): asynchronous generator is already running");
            return nullptr;
        }
        a->state = AwaitState::Iter;
        a->gen->running_async = true;
    }
    PyObject* exc = new_generator_exit();
    if (!exc) return nullptr;
    PyObject* out;
    PySendResult r = awaitable_step(a, nullptr, exc, &out);
    Py_DECREF(exc);
    if (r != PYGEN_ERROR) {
        Py_DECREF(out);
        if (r == PYGEN_RETURN) Py_RETURN_NONE;
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
#else
    // Before 3.13 closing the awaitable leaves the generator as it is. (CPython there
    // also leaves a generator closed mid-way marked as running for good; here it is
    // free for the next awaitable.)
    if (a->state == AwaitState::Iter) a->gen->running_async = false;
    a->state = AwaitState::Done;
    Py_RETURN_NONE;
#endif
}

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
    {Py_tp_iter, (void*)itself},
    {Py_tp_iternext, (void*)awaitable_iternext},
    {Py_tp_methods, awaitable_methods},
    {Py_am_await, (void*)itself},
    {Py_am_send, (void*)awaitable_am_send},
    {0, nullptr},
};

PyType_Spec awaitable_spec = {
    .name = "quenda.async_generator_asend",
    .basicsize = sizeof(GenAwaitable),
    .itemsize = 0,
    .flags = type_flags,
    .slots = awaitable_slots,
};

// ---------------------------------------------------------------------------
// An await that has started: its iterator, and what it first yielded
// ---------------------------------------------------------------------------

struct StartedObject {
    PyObject_HEAD
    PyObject* it;     // the iterator, suspended at its first yield
    PyObject* first;  // what that yield gave, until it has been passed on
};

PyTypeObject* started_type = nullptr;

PySendResult started_am_send(PyObject* self, PyObject* value, PyObject** result) {
    auto* o = (StartedObject*)self;
    if (o->first) {
        *result = std::exchange(o->first, nullptr);
        return PYGEN_NEXT;
    }
    return PyIter_Send(o->it, value, result);
}

PyObject* started_send(PyObject* self, PyObject* value) {
    PyObject* out;
    PySendResult r = started_am_send(self, value, &out);
    return send_result(r, out);
}

PyObject* started_iternext(PyObject* self) { return started_send(self, Py_None); }

PyObject* started_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* o = (StartedObject*)self;
    Py_CLEAR(o->first);
    PyObject* throw_ = PyObject_GetAttrString(o->it, "throw");
    if (!throw_) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        PyObject* exc = thrown_from(args, nargs, "throw");
        if (exc) restore_error(exc);
        return nullptr;
    }
    PyObject* r = PyObject_Vectorcall(throw_, args, nargs, nullptr);
    Py_DECREF(throw_);
    return r;
}

PyObject* started_close(PyObject* self, PyObject*) {
    auto* o = (StartedObject*)self;
    Py_CLEAR(o->first);
    if (close_inner(o->it) < 0) return nullptr;
    Py_RETURN_NONE;
}

int started_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = (StartedObject*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->it);
    Py_VISIT(o->first);
    return 0;
}

int started_clear(PyObject* self) {
    Py_CLEAR(((StartedObject*)self)->first);
    return 0;
}

void started_dealloc(PyObject* self) {
    auto* o = (StartedObject*)self;
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(o->it);
    Py_CLEAR(o->first);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef started_methods[] = {
    {"send", (PyCFunction)started_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))started_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)started_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot started_slots[] = {
    {Py_tp_dealloc, (void*)started_dealloc},
    {Py_tp_traverse, (void*)started_traverse},
    {Py_tp_clear, (void*)started_clear},
    {Py_tp_iter, (void*)itself},
    {Py_tp_iternext, (void*)started_iternext},
    {Py_tp_methods, started_methods},
    {Py_am_await, (void*)itself},
    {Py_am_send, (void*)started_am_send},
    {0, nullptr},
};

PyType_Spec started_spec = {
    .name = "quenda.started_await",
    .basicsize = sizeof(StartedObject),
    .itemsize = 0,
    .flags = type_flags,
    .slots = started_slots,
};

template <class T, class H> PyObject* wrap(PyTypeObject* type, H handle, FunctionObject* f) {
    T* o = nullptr;
    PyObject* origin = nullptr;
    if constexpr (std::is_same_v<T, CoroObject>) {
        // Where it is made, while sys.set_coroutine_origin_tracking_depth() asks for it.
        int depth = origin_depth();
        if (depth <= 0) [[likely]] o = free_coros.take(type);
        else if ((origin = origin_of(depth))) o = free_coros.take(type);
    } else {
        o = PyObject_GC_New(T, type);
    }
    if (!o) {
        Py_XDECREF(origin);
        // The frame's destructors may run Python code: the MemoryError is kept aside meanwhile.
        nb::error_scope keep;
        handle.destroy();
        return nullptr;
    }
    new (&o->frame) Frame();
    o->frame.handle = handle;
    o->frame.promise = &handle.promise();
    o->frame.function = (FunctionObject*)Py_NewRef((PyObject*)f);
    o->frame.name = f->name;
    o->frame.qualname = f->qualname;
    o->weaklist = nullptr;
    if constexpr (std::is_same_v<T, CoroObject>) {
        o->finalized = false;
        o->own_iterator = false;
        o->origin = origin;
        o->watch = nullptr;
    }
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

void* PromiseBase::take_frame(std::size_t size) noexcept { return frame_store.take(size); }
void PromiseBase::give_frame(void* p, std::size_t size) noexcept { frame_store.give(p, size); }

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

namespace detail {

PyObject* take_started(PromiseBase& p) noexcept {
    auto* o = PyObject_GC_New(StartedObject, started_type);
    if (!o) {
        p.inbound_error = fetch_error();
        Py_CLEAR(p.delegate);
        Py_CLEAR(p.outbound);
        return nullptr;
    }
    o->it = std::exchange(p.delegate, nullptr);
    o->first = std::exchange(p.outbound, nullptr);
    PyObject_GC_Track(o);
    return (PyObject*)o;
}

}  // namespace detail

PyObject* wrap_coroutine(Coroutine&& c, FunctionObject* f) { return wrap<CoroObject>(coro_type, c.release(), f); }
PyObject* wrap_async_gen(AsyncGen&& g, FunctionObject* f) { return wrap<GenObject>(gen_type, g.release(), f); }

void init(nb::module_& m) {
    // nanobind keeps its state pointer per shared object: the bridge library needs its own.
    if (!nb::detail::internals && !nb::register_module(m)) raise_pending();
    init_function_type();
    init_state_type();
    if (coro_type) return;
    coro_type = (PyTypeObject*)check(PyType_FromSpec(&coro_spec)).release().ptr();
    // The slot that lets an `await` step the coroutine stays out of its namespace: to Python
    // code a coroutine has no __next__.
    if (PyDict_DelItemString(coro_type->tp_dict, "__next__") < 0) raise_pending();
    PyType_Modified(coro_type);
    watch_type = (PyTypeObject*)check(PyType_FromSpec(&watch_spec)).release().ptr();
    gen_type = (PyTypeObject*)check(PyType_FromSpec(&gen_spec)).release().ptr();
    awaitable_type = (PyTypeObject*)check(PyType_FromSpec(&awaitable_spec)).release().ptr();
    wrapper_type = (PyTypeObject*)check(PyType_FromSpec(&wrapper_spec)).release().ptr();
    started_type = (PyTypeObject*)check(PyType_FromSpec(&started_spec)).release().ptr();
    nb::module_ abc = nb::module_::import_("collections.abc");
    abc.attr("Coroutine").attr("register")(nb::handle((PyObject*)coro_type));
    abc.attr("AsyncGenerator").attr("register")(nb::handle((PyObject*)gen_type));
}

}  // namespace bridge
