// quenda.agents.resource_monitor.actions: action types and the resource action that turns
// a policy result into a plan of route, notify, throttle and optimize actions.
#include "bridge/bridge.h"

namespace nb = nanobind;
using namespace bridge::literals;

namespace {

// ---------------------------------------------------------------------------
// Python building blocks
// ---------------------------------------------------------------------------

// Each of these stands for an expression written out where it is used, so each use is a
// read site of its own (`At`), as the expression is at each place in Python.

/// `<Enum>.<MEMBER>`, the enumeration read from the module.
template <class At = decltype([] {})> nb::object member(PyObject* enumeration, PyObject* name) {
    // Both reads share the one tag. The default `decltype([] {})` gives a new closure type
    // wherever the argument is left out, so two calls never share a read site unless a wrapper
    // passes its own tag on.
    return bridge::getattr<At>(bridge::global<At>(enumeration), name);
}

/// `<Enum>.<MEMBER>.value`.
template <class At = decltype([] {})> nb::object member_value(PyObject* enumeration, PyObject* name) {
    // `At` is already taken by the reads inside `member`, so the `.value` read gets a site of its
    // own through `Part<At, 1>`.
    return bridge::getattr<bridge::Part<At, 1>>(member<At>(enumeration, name), "value"_n);
}

/// `ActionType.<kind>.value`.
template <class At = decltype([] {})> nb::object action_type(PyObject* kind) {
    return member_value<At>("ActionType"_n, kind);
}

/// `policy_result.<attr>.value`.
template <class At = decltype([] {})> nb::object value_of(nb::handle policy_result, PyObject* attr) {
    return bridge::getattr<bridge::Part<At, 1>>(bridge::getattr<At>(policy_result, attr), "value"_n);
}

/// `self.<attr> != policy_result.<result_attr>`, the left operand read first.
template <class At = decltype([] {})>
bool differs(nb::handle self, PyObject* attr, nb::handle policy_result, PyObject* result_attr) {
    // Held in a local because C++ leaves the order of function arguments open; nesting both reads
    // in the `compare` call could read `policy_result` first.
    nb::object left = bridge::getattr<At>(self, attr);
    return bridge::compare(left, bridge::getattr<bridge::Part<At, 1>>(policy_result, result_attr), Py_NE);
}

/// `policy_result.<attr> == <Enum>.<MEMBER>`, the left operand read first.
template <class At = decltype([] {})>
bool is(nb::handle policy_result, PyObject* attr, PyObject* enumeration, PyObject* name) {
    nb::object left = bridge::getattr<At>(policy_result, attr);
    return bridge::compare(left, member<bridge::Part<At, 1>>(enumeration, name), Py_EQ);
}

/// `{"type": ActionType.ROUTE.value, "target": target(), "priority": priority}`, the
/// target read after the type, as the display reads them.
template <class Target> nb::dict route(Target target, PyObject* priority) {
    // A braced list is evaluated left to right, which is what puts the call of `target()` after
    // the `ActionType` read. Passing a finished value instead of a callable would move that read
    // ahead.
    return bridge::dict_of({{"type"_n, action_type("ROUTE"_n)}, {"target"_n, target()}, {"priority"_n, priority}});
}

/// The route of everything to the cloud, with priority "high".
nb::dict route_to_cloud() {
    return route([] { return member_value("ExecutionTarget"_n, "CLOUD"_n); }, "high"_n);
}

/// `{"type": ActionType.OPTIMIZE.value, "action": action}`.
nb::dict optimize(PyObject* action) {
    return bridge::dict_of({{"type"_n, action_type("OPTIMIZE"_n)}, {"action"_n, action}});
}

// ---------------------------------------------------------------------------
// ResourceAction
// ---------------------------------------------------------------------------

void action_init(nb::handle self) {
    // None marks that nothing has been executed yet. It compares unequal to an enumeration member,
    // so the first plan reports `state_changed` as True.
    bridge::setattr(self, "current_state"_n, Py_None);
    bridge::setattr(self, "current_target"_n, Py_None);
}

/// The body of `execute`'s guard; every failure leaves as nb::python_error.
nb::dict act(nb::handle self, nb::handle policy_result) {
    // Has to be worked out before the two assignments below overwrite the remembered pair. A
    // differing state settles it without reading the targets. Going from AVAILABLE/LOCAL_CPU to
    // AVAILABLE/LOCAL_GPU is a change through the target alone; the same pair twice in a row gives
    // False.
    bool state_changed = differs(self, "current_state"_n, policy_result, "state"_n) ||
                         differs(self, "current_target"_n, policy_result, "target"_n);
    // The new pair is remembered before the plan is built, so an exception further down leaves it
    // in place, and a repeat of the same result then compares as unchanged.
    bridge::setattr(self, "current_state"_n, bridge::getattr(policy_result, "state"_n));
    bridge::setattr(self, "current_target"_n, bridge::getattr(policy_result, "target"_n));

    nb::list actions = bridge::new_list();
    // A callable, so the target is read at its place inside `route`, and not at all in the
    // branches that name a fixed target.
    auto own_target = [&] { return value_of(policy_result, "target"_n); };
    // The first matching branch builds the whole list, and the order of the appends is the order
    // in the answer. Here the route is fixed to the cloud whatever target the policy gave, while
    // the "target" entry of the response below still shows the policy's own.
    if (is(policy_result, "state"_n, "ResourceState"_n, "CRITICAL"_n)) {
        bridge::append(actions, route_to_cloud());
        bridge::append(actions, bridge::dict_of({{"type"_n, action_type("NOTIFY"_n)},
                                                 {"message"_n, "System resources critical - forcing cloud execution"_n},
                                                 {"level"_n, "error"_n}}));
        bridge::append(actions, optimize("terminate_intensive_tasks"_n));
    } else if (is(policy_result, "state"_n, "ResourceState"_n, "CONSTRAINED"_n)) {
        // Unlike the critical case, this route follows the policy's target. A CONSTRAINED/CLOUD
        // result gives a "medium" route to "cloud", then "moderate" throttling, then
        // "reduce_batch_size".
        bridge::append(actions, route(own_target, "medium"_n));
        bridge::append(actions, bridge::dict_of({{"type"_n, action_type("THROTTLE"_n)}, {"level"_n, "moderate"_n}}));
        bridge::append(actions, optimize("reduce_batch_size"_n));
    } else if (is(policy_result, "state"_n, "ResourceState"_n, "AVAILABLE"_n) &&
               is(policy_result, "target"_n, "ExecutionTarget"_n, "LOCAL_GPU"_n)) {
        auto local_gpu = [] { return member_value("ExecutionTarget"_n, "LOCAL_GPU"_n); };
        bridge::append(actions, route(local_gpu, "normal"_n));
        bridge::append(actions, optimize("enable_gpu_acceleration"_n));
    } else {
        // Takes AVAILABLE with a target other than LOCAL_GPU, and also a state that equals none of
        // the members tested above. AVAILABLE/LOCAL_CPU yields a single action: type "route",
        // target "local_cpu", priority "normal".
        bridge::append(actions, route(own_target, "normal"_n));
    }

    // State and target go out as the members' values, such as "critical" and "cloud", so a reader
    // of the response needs no enumeration. The entries are evaluated from top to bottom, and a
    // failing read in one of them abandons the whole response.
    nb::dict response = bridge::dict_of({{"state"_n, value_of(policy_result, "state"_n)},
                                     {"target"_n, value_of(policy_result, "target"_n)},
                                     {"reason"_n, bridge::getattr(policy_result, "reason"_n)},
                                     {"actions"_n, actions},
                                     {"state_changed"_n, state_changed ? Py_True : Py_False},
                                     {"metrics"_n, bridge::getattr(policy_result, "metrics"_n)}});

    // The null default stands for an empty dict, so metrics without a "gpu" section reach the next
    // test, find no "available" and leave `gpu_info` out.
    nb::object gpu_metrics = bridge::get_or(bridge::getattr(policy_result, "metrics"_n), "gpu"_n, nullptr);
    if (bridge::truth(bridge::get_or(gpu_metrics, "available"_n, Py_False))) {
        nb::dict gpu_info =
            bridge::dict_of({{"name"_n, bridge::get_or(gpu_metrics, "name"_n, "Unknown"_n)},
                         {"type"_n, bridge::get_or(gpu_metrics, "type"_n, "Unknown"_n)},
                         {"metal_support"_n, bridge::get_or(gpu_metrics, "metal_support"_n, Py_False)}});
        // Passed on as SystemMetrics carries them: fractions, not percentages.
        for (PyObject* key : {"utilization"_n, "memory_utilization"_n}) {
            // A missing key and a stored None both end as None and are left out of `gpu_info`. The
            // test is for None and not for truth, so an idle GPU's 0.0 is kept.
            nb::object value = bridge::get_or(gpu_metrics, key, Py_None);
            if (!value.is_none()) bridge::set_item(gpu_info, key, value);
        }
        // Added after the fact because the key is optional: readers of the response must expect it
        // to be absent when no GPU is available.
        bridge::set_item(response, "gpu_info"_n, gpu_info);
    }
    return response;
}

/// The answer when acting failed: route everything to the cloud.
nb::dict error_form(nb::handle text) {
    // Wrapped in a callable so that the route's enumeration reads happen in the last entry of the
    // dict, after those for "state" and "target".
    auto actions = [] {
        nb::list entries = bridge::new_list();
        bridge::append(entries, route_to_cloud());
        return entries;
    };
    // This form has an "error" entry but no "metrics", "state_changed" or "gpu_info", so callers
    // can't rely on those keys. Its one action is the high-priority route to "cloud", without the
    // throttling that an ordinary CONSTRAINED plan carries.
    return bridge::dict_of({{"error"_n, text},
                    {"state"_n, member_value("ResourceState"_n, "CONSTRAINED"_n)},
                    {"target"_n, member_value("ExecutionTarget"_n, "CLOUD"_n)},
                    {"reason"_n, "Error in action execution - defaulting to cloud"_n},
                    {"actions"_n, actions()}});
}

// The parameters are owning objects, not handles, because the coroutine's frame can outlive the
// call that created it. The body awaits nothing, so `act` runs from start to end in one go.
bridge::Coroutine execute(nb::object self, nb::object policy_result) {
    bridge::Outcome acted = bridge::attempt([&] { return act(self, policy_result); });
    if (acted) co_return acted.value;
    bridge::LoggedError e(acted.error, {"Error executing resource action: "_n});
    // Built outside the attempt above: an exception raised here is not turned into a second
    // fallback answer.
    co_return error_form(e.text);
}

}  // namespace

BRIDGE_MODULE(actions, m) {
    bridge::import_from(m, "typing", 0, {"Dict", "Any", "Optional"});
    bridge::import_from(m, "enum", 0, {"Enum"});
    bridge::import_module(m, "logging", "logging");
    // These names must be in the module's namespace because `member` looks the enumerations up
    // there by name each time a plan is built.
    bridge::import_from(m, "policies", 1, {"PolicyResult", "ExecutionTarget", "ResourceState"});
    bridge::setattr(m, "logger"_n, bridge::get_logger(bridge::module_name()));
    // The second string of each pair is what appears as "type" in the actions, so changing one
    // changes the response that callers read.
    bridge::make_enum(m, "ActionType",
                      {{"ROUTE", "route"}, {"NOTIFY", "notify"}, {"THROTTLE", "throttle"}, {"OPTIMIZE", "optimize"}});
    nb::object cls = bridge::Class("ResourceAction", "Handles actions based on policy decisions")
                         .def<action_init>("__init__", {{bridge::arg("self")}})
                         .def<execute>("execute", {{bridge::arg("self"), bridge::arg("policy_result")}},
                                       "Execute appropriate actions based on policy result\n\n"
                                       "Returns:\n"
                                       "    Dict containing action results and recommendations")
                         .finish(m);
    // Builds `Dict[str, Any]` from the module's own names, so it has to come after the typing
    // import above.
    nb::object results = bridge::global("Dict")[nb::make_tuple(nb::borrow((PyObject*)&PyUnicode_Type), bridge::global("Any"))];
    bridge::annotate(bridge::getattr(cls, "__init__"_n), {{"return", nb::none()}});
    bridge::annotate(bridge::getattr(cls, "execute"_n), {{"policy_result", bridge::global("PolicyResult")}, {"return", results}});
}
