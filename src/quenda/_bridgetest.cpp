// quenda._bridgetest: a small module that exercises the bridge for the test suite.
#include "bridge/bridge.h"

namespace nb = nanobind;
using bridge::Kind;
using namespace bridge::literals;

namespace {

/// async def await_value(aw): return await aw
bridge::Coroutine await_value(nb::object aw) { co_return co_await bridge::await(aw); }

/// async def return_value(value): return value
bridge::Coroutine return_value(nb::object value) { co_return value; }

/// Awaits each awaitable of the list in turn and returns their results.
bridge::Coroutine await_all(nb::list aws) {
    nb::list results;
    for (nb::handle aw : aws) results.append(co_await bridge::await(nb::borrow(aw)));
    co_return results;
}

/// Awaits `aw`; an ordinary exception gives ("caught", str(exc)); `cleanup(how)` is
/// called on every way out, cancellation included, before the exception leaves.
bridge::Coroutine guarded(nb::object aw, nb::object cleanup) {
    nb::object value;
    try {
        value = co_await bridge::await(aw);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e)) {
            cleanup("passed");
            throw;
        }
        cleanup("caught");
        co_return nb::make_tuple("caught", bridge::error_text(e));
    }
    cleanup("done");
    co_return nb::make_tuple("value", value);
}

/// Awaits `aw` without a C++ throw: ("ok", value) or ("error", exception).
bridge::Coroutine outcome(nb::object aw) {
    bridge::Outcome o = co_await bridge::try_await(aw);
    if (!o) co_return nb::make_tuple("error", o.error);
    co_return nb::make_tuple("ok", o.value);
}

/// Awaits `aw` under the bridge's time limit of `timeout` seconds, set once `aw` first waits:
/// ("ok", value) or ("error", exception).
bridge::Coroutine limited(nb::object aw, nb::object timeout) {
    auto limit = [&](nb::object started) { return bridge::time_limit(std::move(started), timeout); };
    bridge::Outcome o = co_await bridge::try_await_limited(aw, limit);
    if (!o) co_return nb::make_tuple("error", o.error);
    co_return nb::make_tuple("ok", o.value);
}

/// Awaits each awaitable in turn, whatever it raises: a list of ("ok", value) or ("error", exc).
bridge::Coroutine outcomes(nb::list aws) {
    nb::list results;
    for (nb::handle aw : aws) {
        bridge::Outcome o = co_await bridge::try_await(nb::borrow(aw));
        results.append(o ? nb::make_tuple("ok", o.value) : nb::make_tuple("error", o.error));
    }
    co_return results;
}

/// async def agen(items, pause): for item in items: await pause(); yield item
bridge::AsyncGen items_gen(nb::list items, nb::object pause) {
    for (nb::handle item : items) {
        if (!pause.is_none()) co_await bridge::await(pause());
        co_yield item;
    }
}

/// async def agen(manager, items): with manager as log: for i in items: log.append(i); yield i
bridge::AsyncGen with_gen(nb::object manager, nb::list items) {
    bridge::With w(manager);
    nb::object error;
    try {
        for (nb::handle item : items) {
            bridge::getattr(w.value, "append"_n)(item);
            co_yield item;
        }
    } catch (nb::python_error& e) {
        error = nb::borrow(e.value());
    }
    if (error.is_valid()) {
        if (!w.exit_error(error)) {
            bridge::restore_error(error.release().ptr());
            throw nb::python_error();
        }
    } else {
        w.exit_ok();
    }
}

nb::object typed(nb::object s, nb::object i, nb::object l, nb::object d, nb::object r, nb::object o) {
    return nb::make_tuple(s, i, l, d, r, o);
}

/// (getattr(cls, name), getattr(cls, name).value) through the bridge's fast lookups.
nb::object member_and_value(nb::object cls, nb::str name) {
    PyObject* key = PyUnicode_InternFromString(nb::borrow<nb::str>(name).c_str());
    nb::object interned = nb::steal(key);
    nb::object member = bridge::getattr(cls, key);
    return nb::make_tuple(member, bridge::getattr(member, "value"_n));
}

nb::object with_kwargs(nb::object a, bridge::Kwargs kw) { return nb::make_tuple(a, kw); }

/// def probe(a, b=2, c=None): return (a, b, c)
nb::object probe(nb::object a, nb::object b, nb::object c) { return nb::make_tuple(a, b, c); }

/// A new function `probe` at each call, for tests that change a function's attributes.
nb::object new_probe() {
    return bridge::function<probe>("probe", {{bridge::arg("a"), bridge::opt("b", nb::int_(2)), bridge::opt("c", nb::none())}},
                                   "Gives its arguments.");
}

void probe_init(nb::object self, nb::object value) { bridge::setattr(self, "value"_n, value); }
nb::object probe_get(nb::object self) { return bridge::getattr(self, "value"_n); }
bridge::Coroutine probe_aget(nb::object self) { co_return bridge::getattr(self, "value"_n); }

/// class Derived(Probe): def __init__(self, value): super().__init__(value); self.calls += 1
void derived_init(nb::object self, nb::object value) {
    bridge::super_attr(self, "__init__"_n)(value);
    nb::object calls = nb::getattr(self, "calls", nb::int_(0));
    bridge::setattr(self, "calls"_n, bridge::check(PyNumber_Add(calls.ptr(), nb::int_(1).ptr())));
}

/// async def aget_after(self, aw): await aw; return super().get()
bridge::Coroutine derived_aget_after(nb::object self, nb::object aw) {
    co_await bridge::await(aw);
    co_return bridge::super_attr(self, "get"_n)();
}

nb::object log_line(nb::object level, nb::object message) {
    bridge::log(nb::cast<nb::str>(level).ptr(), message);
    return nb::none();
}

}  // namespace

BRIDGE_MODULE(_bridgetest, m) {
    bridge::setattr(m, "logger"_n, bridge::get_logger(bridge::module_name()));
    bridge::def<await_value>(m, "await_value", {{bridge::arg("aw")}});
    bridge::def<return_value>(m, "return_value", {{bridge::arg("value")}});
    bridge::def<await_all>(m, "await_all", {{bridge::arg("aws", Kind::List)}});
    bridge::def<guarded>(m, "guarded", {{bridge::arg("aw"), bridge::arg("cleanup")}});
    bridge::def<outcome>(m, "outcome", {{bridge::arg("aw")}});
    bridge::def<outcomes>(m, "outcomes", {{bridge::arg("aws", Kind::List)}});
    bridge::def<limited>(m, "limited", {{bridge::arg("aw"), bridge::arg("timeout")}});
    bridge::def<items_gen>(m, "items_gen", {{bridge::arg("items", Kind::List), bridge::opt("pause", nb::none())}});
    bridge::def<with_gen>(m, "with_gen", {{bridge::arg("manager"), bridge::arg("items", Kind::List)}});
    bridge::def<typed>(m, "typed",
                       {{bridge::arg("s", Kind::Str), bridge::arg("i", Kind::Int), bridge::arg("l", Kind::List),
                         bridge::arg("d", Kind::Dict), bridge::opt("r", Kind::Real, nb::float_(1.5)),
                         bridge::opt("o", Kind::Str, nb::none())}},
                       "Checks its arguments' declared types.");
    bridge::def<member_and_value>(m, "member_and_value", {{bridge::arg("cls"), bridge::arg("name", Kind::Str)}});
    bridge::def<with_kwargs>(m, "with_kwargs", {{bridge::arg("a")}, true});
    bridge::def<new_probe>(m, "new_probe", {});
    bridge::def<log_line>(m, "log_line", {{bridge::arg("level", Kind::Str), bridge::arg("message")}});
    bridge::Class("Probe", "A plain class with C++ methods.")
        .def<probe_init>("__init__", {{bridge::arg("self"), bridge::arg("value")}})
        .def<probe_get>("get", {{bridge::arg("self")}})
        .def<probe_aget>("aget", {{bridge::arg("self")}})
        .finish(m);
    bridge::Class("Derived", nullptr, nb::make_tuple(bridge::global("Probe")))
        .def<derived_init>("__init__", {{bridge::arg("self"), bridge::arg("value")}})
        .def<derived_aget_after>("aget_after", {{bridge::arg("self"), bridge::arg("aw")}})
        .finish(m);
    bridge::make_enum(m, "Color", {{"RED", "red"}, {"BLUE", "blue"}}, "Colours.");
}
