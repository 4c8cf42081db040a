// quenda.agents.resource_monitor.actions: action types and the resource action that turns
// a policy result into a plan of route, notify, throttle and optimize actions.
#include "bridge/bridge.h"

namespace nb = nanobind;

namespace {

bridge::Globals g;

/// Interned texts for the attributes and keys `execute` reads and writes, made once at
/// load. Texts are immutable and nobody patches them, so unlike the module's globals
/// they may be kept here.
struct Names {
    PyObject *get, *state, *target, *reason, *metrics, *value, *current_state, *current_target, *ResourceState,
        *ExecutionTarget, *ActionType, *CRITICAL, *CONSTRAINED, *AVAILABLE, *LOCAL_GPU, *CLOUD, *ROUTE, *NOTIFY,
        *THROTTLE, *OPTIMIZE, *type, *priority, *message, *level, *action, *actions, *state_changed, *gpu,
        *available, *name, *metal_support, *utilization, *memory_utilization, *gpu_info, *error, *Unknown;
    // The fixed texts of the plan and the answers, like the constants of a code object.
    PyObject *high, *medium, *normal, *critical_message, *error_level, *moderate, *terminate_intensive_tasks,
        *reduce_batch_size, *enable_gpu_acceleration, *error_reason, *log_prefix;
} n;

/// `<Enum>.<MEMBER>`.
nb::object member(PyObject* enumeration, PyObject* name) { return bridge::class_attr(g.get(enumeration), name); }

/// `<Enum>.<MEMBER>.value`.
nb::object value_of(PyObject* enumeration, PyObject* name) { return bridge::enum_value(member(enumeration, name)); }

/// `result.<attr>.value`.
nb::object value_of(nb::handle result, PyObject* attr) { return bridge::enum_value(bridge::getattr(result, attr)); }

/// `{"type": ActionType.ROUTE.value, "target": target(), "priority": priority}`, the
/// target read after the type, as the dictionary display reads them.
template <class Target>
nb::dict route(Target target, nb::handle priority) {
    nb::dict entry = bridge::new_dict();
    entry[n.type] = value_of(n.ActionType, n.ROUTE);
    entry[n.target] = target();
    entry[n.priority] = priority;
    return entry;
}

/// `{"type": ActionType.<kind>.value, <key>: text}`.
nb::dict entry_of(PyObject* kind, PyObject* key, nb::handle text) {
    nb::dict entry = bridge::new_dict();
    entry[n.type] = value_of(n.ActionType, kind);
    entry[key] = text;
    return entry;
}

/// `a == b` (op Py_EQ) or `a != b` (Py_NE) as a truth value. When both types keep
/// object's own comparison, as enumeration members do, the operator ends in identity.
bool compare(nb::handle a, nb::handle b, int op) {
    richcmpfunc object_compare = PyBaseObject_Type.tp_richcompare;
    if (Py_TYPE(a.ptr())->tp_richcompare == object_compare && Py_TYPE(b.ptr())->tp_richcompare == object_compare)
        return (a.ptr() == b.ptr()) == (op == Py_EQ);
    return bridge::compare(a, b, op);
}

void action_init(nb::object self) {
    self.attr("current_state") = nb::none();
    self.attr("current_target") = nb::none();
}

/// The body of `execute`; every failure leaves as nb::python_error for its guard.
nb::dict act(nb::handle self, nb::handle result) {
    // Change test: the targets are compared only when the states are equal.
    nb::object remembered = bridge::getattr(self, n.current_state);
    bool state_changed = compare(remembered, bridge::getattr(result, n.state), Py_NE);
    if (!state_changed) {
        remembered = bridge::getattr(self, n.current_target);
        state_changed = compare(remembered, bridge::getattr(result, n.target), Py_NE);
    }

    // Remembered before the plan is built; a later failure leaves it so.
    self.attr(n.current_state) = bridge::getattr(result, n.state);
    self.attr(n.current_target) = bridge::getattr(result, n.target);

    auto target_value = [&] { return value_of(result, n.target); };
    // `result.<attr> == <Enum>.<MEMBER>`: the left operand is read first (C++ leaves the
    // order of call arguments open).
    auto is = [&](PyObject* attr, PyObject* enumeration, PyObject* name) {
        nb::object left = bridge::getattr(result, attr);
        return compare(left, member(enumeration, name), Py_EQ);
    };
    nb::list actions = bridge::new_list();
    if (is(n.state, n.ResourceState, n.CRITICAL)) {
        actions.append(route([] { return value_of(n.ExecutionTarget, n.CLOUD); }, n.high));
        nb::dict notify = bridge::new_dict();
        notify[n.type] = value_of(n.ActionType, n.NOTIFY);
        notify[n.message] = nb::handle(n.critical_message);
        notify[n.level] = nb::handle(n.error_level);
        actions.append(notify);
        actions.append(entry_of(n.OPTIMIZE, n.action, n.terminate_intensive_tasks));
    } else if (is(n.state, n.ResourceState, n.CONSTRAINED)) {
        actions.append(route(target_value, n.medium));
        actions.append(entry_of(n.THROTTLE, n.level, n.moderate));
        actions.append(entry_of(n.OPTIMIZE, n.action, n.reduce_batch_size));
    } else if (is(n.state, n.ResourceState, n.AVAILABLE) && is(n.target, n.ExecutionTarget, n.LOCAL_GPU)) {
        actions.append(route([] { return value_of(n.ExecutionTarget, n.LOCAL_GPU); }, n.normal));
        actions.append(entry_of(n.OPTIMIZE, n.action, n.enable_gpu_acceleration));
    } else {
        actions.append(route(target_value, n.normal));
    }

    nb::dict response = bridge::new_dict();
    response[n.state] = value_of(result, n.state);
    response[n.target] = value_of(result, n.target);
    response[n.reason] = bridge::getattr(result, n.reason);
    response[n.actions] = actions;
    response[n.state_changed] = nb::bool_(state_changed);
    response[n.metrics] = bridge::getattr(result, n.metrics);

    nb::object gpu_metrics = bridge::get_or(bridge::getattr(result, n.metrics), n.gpu, nullptr);
    if (bridge::truth(bridge::get_or(gpu_metrics, n.available, Py_False))) {
        nb::dict gpu_info = bridge::new_dict();
        gpu_info[n.name] = bridge::get_or(gpu_metrics, n.name, n.Unknown);
        gpu_info[n.type] = bridge::get_or(gpu_metrics, n.type, n.Unknown);
        gpu_info[n.metal_support] = bridge::get_or(gpu_metrics, n.metal_support, Py_False);
        // Passed on as SystemMetrics carries them: fractions, not percentages.
        for (PyObject* key : {n.utilization, n.memory_utilization}) {
            nb::object v = bridge::get_or(gpu_metrics, key, Py_None);
            if (!v.is_none()) gpu_info[key] = v;
        }
        response[n.gpu_info] = gpu_info;
    }
    return response;
}

/// The answer when acting failed: route everything to the cloud.
nb::dict error_form(nb::handle text) {
    nb::dict response = bridge::new_dict();
    response[n.error] = text;
    response[n.state] = value_of(n.ResourceState, n.CONSTRAINED);
    response[n.target] = value_of(n.ExecutionTarget, n.CLOUD);
    response[n.reason] = nb::handle(n.error_reason);
    nb::list actions = bridge::new_list();
    actions.append(route([] { return value_of(n.ExecutionTarget, n.CLOUD); }, n.high));
    response[n.actions] = actions;
    return response;
}

bridge::Coroutine execute(nb::object self, nb::object policy_result) {
    try {
        co_return act(self, policy_result);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e)) throw;
        bridge::Handling handling(e);  // what fails from here on has the error as its context
        nb::str text = bridge::error_text(e);
        bridge::log_error(g, bridge::join({n.log_prefix, text}));
        co_return error_form(text);
    }
}

void make_names() {
    if (n.get) return;  // loaded again under a new module object: the texts are the same
    n = Names{
        .get = bridge::intern("get"),
        .state = bridge::intern("state"),
        .target = bridge::intern("target"),
        .reason = bridge::intern("reason"),
        .metrics = bridge::intern("metrics"),
        .value = bridge::intern("value"),
        .current_state = bridge::intern("current_state"),
        .current_target = bridge::intern("current_target"),
        .ResourceState = bridge::intern("ResourceState"),
        .ExecutionTarget = bridge::intern("ExecutionTarget"),
        .ActionType = bridge::intern("ActionType"),
        .CRITICAL = bridge::intern("CRITICAL"),
        .CONSTRAINED = bridge::intern("CONSTRAINED"),
        .AVAILABLE = bridge::intern("AVAILABLE"),
        .LOCAL_GPU = bridge::intern("LOCAL_GPU"),
        .CLOUD = bridge::intern("CLOUD"),
        .ROUTE = bridge::intern("ROUTE"),
        .NOTIFY = bridge::intern("NOTIFY"),
        .THROTTLE = bridge::intern("THROTTLE"),
        .OPTIMIZE = bridge::intern("OPTIMIZE"),
        .type = bridge::intern("type"),
        .priority = bridge::intern("priority"),
        .message = bridge::intern("message"),
        .level = bridge::intern("level"),
        .action = bridge::intern("action"),
        .actions = bridge::intern("actions"),
        .state_changed = bridge::intern("state_changed"),
        .gpu = bridge::intern("gpu"),
        .available = bridge::intern("available"),
        .name = bridge::intern("name"),
        .metal_support = bridge::intern("metal_support"),
        .utilization = bridge::intern("utilization"),
        .memory_utilization = bridge::intern("memory_utilization"),
        .gpu_info = bridge::intern("gpu_info"),
        .error = bridge::intern("error"),
        .Unknown = bridge::intern("Unknown"),
        .high = bridge::intern("high"),
        .medium = bridge::intern("medium"),
        .normal = bridge::intern("normal"),
        .critical_message = bridge::intern("System resources critical - forcing cloud execution"),
        .error_level = bridge::intern("error"),
        .moderate = bridge::intern("moderate"),
        .terminate_intensive_tasks = bridge::intern("terminate_intensive_tasks"),
        .reduce_batch_size = bridge::intern("reduce_batch_size"),
        .enable_gpu_acceleration = bridge::intern("enable_gpu_acceleration"),
        .error_reason = bridge::intern("Error in action execution - defaulting to cloud"),
        .log_prefix = bridge::intern("Error executing resource action: "),
    };
}

}  // namespace

BRIDGE_MODULE(actions, m, g) {
    make_names();
    bridge::import_from(m, g, "typing", 0, {"Dict", "Any", "Optional"});
    bridge::import_from(m, g, "enum", 0, {"Enum"});
    bridge::import_module(m, "logging", "logging");
    bridge::import_from(m, g, "policies", 1, {"PolicyResult", "ExecutionTarget", "ResourceState"});
    m.attr("logger") = bridge::get_logger(g.module_name());
    bridge::make_enum(m, g, "ActionType",
                      {{"ROUTE", "route"}, {"NOTIFY", "notify"}, {"THROTTLE", "throttle"}, {"OPTIMIZE", "optimize"}});
    nb::object cls = bridge::Class(g, "ResourceAction", "Handles actions based on policy decisions")
                         .def<action_init>("__init__", {{bridge::arg("self")}})
                         .def<execute>("execute", {{bridge::arg("self"), bridge::arg("policy_result")}},
                                       "Execute appropriate actions based on policy result\n\n"
                                       "Returns:\n"
                                       "    Dict containing action results and recommendations")
                         .finish(m);
    nb::object results = g.get("Dict")[nb::make_tuple(nb::borrow((PyObject*)&PyUnicode_Type), g.get("Any"))];
    bridge::annotate(cls.attr("__init__"), {{"return", nb::none()}});
    bridge::annotate(cls.attr("execute"), {{"policy_result", g.get("PolicyResult")}, {"return", results}});
}
