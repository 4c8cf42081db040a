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
} n;

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) bridge::raise_pending();
    return s;
}

nb::object attr(nb::handle obj, PyObject* name) { return bridge::check(PyObject_GetAttr(obj.ptr(), name)); }

/// The module global `name`, read when used, as Python code reads a global.
nb::object global(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(g.module().ptr()), name);  // borrowed
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        bridge::raise_pending();
    }
    return nb::borrow(v);
}

/// `<Enum>.<MEMBER>`.
nb::object member(PyObject* enumeration, PyObject* name) { return attr(global(enumeration), name); }

/// `<Enum>.<MEMBER>.value`.
nb::object value_of(PyObject* enumeration, PyObject* name) { return attr(member(enumeration, name), n.value); }

/// `section.get(key, default)`; a null `dflt` stands for a fresh empty dictionary.
/// An exact dict answers as `dict.get` does, without the method call. Where that
/// fresh dictionary would be a section that only this module reads, a null object
/// stands for it: it reads as empty and is never handed to Python code.
nb::object get(nb::handle section, PyObject* key, PyObject* dflt) {
    if (!section.is_valid()) return nb::borrow(dflt);
    if (PyDict_CheckExact(section.ptr())) {
        PyObject* v = PyDict_GetItemWithError(section.ptr(), key);  // borrowed
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) bridge::raise_pending();
        return nb::borrow(dflt);
    }
    nb::object d = dflt ? nb::borrow(dflt) : nb::object(nb::dict());
    PyObject* args[] = {section.ptr(), key, d.ptr()};
    return bridge::check(PyObject_VectorcallMethod(n.get, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `a == b` or `a != b` as a truth value: the host's operator, then its truth test (no
/// identity shortcut, so an object that is unequal to itself stays unequal).
bool compare(nb::handle a, nb::handle b, int op) {
    nb::object r = bridge::check(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) bridge::raise_pending();
    return t != 0;
}

bool truth(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) bridge::raise_pending();
    return r != 0;
}

/// `{"type": ActionType.ROUTE.value, "target": target(), "priority": priority}`, the
/// target read after the type, as the dictionary display reads them.
template <class Target>
nb::dict route(Target target, const char* priority) {
    nb::dict entry;
    entry[n.type] = value_of(n.ActionType, n.ROUTE);
    entry[n.target] = target();
    entry[n.priority] = priority;
    return entry;
}

/// `{"type": ActionType.<kind>.value, <key>: text}`.
nb::dict entry_of(PyObject* kind, PyObject* key, const char* text) {
    nb::dict entry;
    entry[n.type] = value_of(n.ActionType, kind);
    entry[key] = text;
    return entry;
}

void action_init(nb::object self) {
    self.attr("current_state") = nb::none();
    self.attr("current_target") = nb::none();
}

/// The body of `execute`; every failure leaves as nb::python_error for its guard.
nb::dict act(nb::handle self, nb::handle result) {
    // Change test: the targets are compared only when the states are equal.
    nb::object remembered = attr(self, n.current_state);
    bool state_changed = compare(remembered, attr(result, n.state), Py_NE);
    if (!state_changed) {
        remembered = attr(self, n.current_target);
        state_changed = compare(remembered, attr(result, n.target), Py_NE);
    }

    // Remembered before the plan is built; a later failure leaves it so.
    self.attr(n.current_state) = attr(result, n.state);
    self.attr(n.current_target) = attr(result, n.target);

    auto target_value = [&] { return attr(attr(result, n.target), n.value); };
    nb::list actions;
    if (compare(attr(result, n.state), member(n.ResourceState, n.CRITICAL), Py_EQ)) {
        actions.append(route([] { return value_of(n.ExecutionTarget, n.CLOUD); }, "high"));
        nb::dict notify;
        notify[n.type] = value_of(n.ActionType, n.NOTIFY);
        notify[n.message] = "System resources critical - forcing cloud execution";
        notify[n.level] = "error";
        actions.append(notify);
        actions.append(entry_of(n.OPTIMIZE, n.action, "terminate_intensive_tasks"));
    } else if (compare(attr(result, n.state), member(n.ResourceState, n.CONSTRAINED), Py_EQ)) {
        actions.append(route(target_value, "medium"));
        actions.append(entry_of(n.THROTTLE, n.level, "moderate"));
        actions.append(entry_of(n.OPTIMIZE, n.action, "reduce_batch_size"));
    } else if (compare(attr(result, n.state), member(n.ResourceState, n.AVAILABLE), Py_EQ) &&
               compare(attr(result, n.target), member(n.ExecutionTarget, n.LOCAL_GPU), Py_EQ)) {
        actions.append(route([] { return value_of(n.ExecutionTarget, n.LOCAL_GPU); }, "normal"));
        actions.append(entry_of(n.OPTIMIZE, n.action, "enable_gpu_acceleration"));
    } else {
        actions.append(route(target_value, "normal"));
    }

    nb::dict response;
    response[n.state] = attr(attr(result, n.state), n.value);
    response[n.target] = attr(attr(result, n.target), n.value);
    response[n.reason] = attr(result, n.reason);
    response[n.actions] = actions;
    response[n.state_changed] = nb::bool_(state_changed);
    response[n.metrics] = attr(result, n.metrics);

    nb::object gpu_metrics = get(attr(result, n.metrics), n.gpu, nullptr);
    if (truth(get(gpu_metrics, n.available, Py_False))) {
        nb::dict gpu_info;
        gpu_info[n.name] = get(gpu_metrics, n.name, n.Unknown);
        gpu_info[n.type] = get(gpu_metrics, n.type, n.Unknown);
        gpu_info[n.metal_support] = get(gpu_metrics, n.metal_support, Py_False);
        // Passed on as SystemMetrics carries them: fractions, not percentages.
        for (PyObject* key : {n.utilization, n.memory_utilization}) {
            nb::object v = get(gpu_metrics, key, Py_None);
            if (!v.is_none()) gpu_info[key] = v;
        }
        response[n.gpu_info] = gpu_info;
    }
    return response;
}

/// The answer when acting failed: route everything to the cloud.
nb::dict error_form(nb::handle text) {
    nb::dict response;
    response[n.error] = text;
    response[n.state] = value_of(n.ResourceState, n.CONSTRAINED);
    response[n.target] = value_of(n.ExecutionTarget, n.CLOUD);
    response[n.reason] = "Error in action execution - defaulting to cloud";
    nb::list actions;
    actions.append(route([] { return value_of(n.ExecutionTarget, n.CLOUD); }, "high"));
    response[n.actions] = actions;
    return response;
}

bridge::Coroutine execute(nb::object self, nb::object policy_result) {
    try {
        co_return act(self, policy_result);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e)) throw;
        nb::str text = bridge::error_text(e);
        bridge::log_error(g, bridge::join({nb::str("Error executing resource action: "), text}));
        co_return error_form(text);
    }
}

void make_names() {
    if (n.get) return;  // loaded again under a new module object: the texts are the same
    n = Names{
        .get = intern("get"),
        .state = intern("state"),
        .target = intern("target"),
        .reason = intern("reason"),
        .metrics = intern("metrics"),
        .value = intern("value"),
        .current_state = intern("current_state"),
        .current_target = intern("current_target"),
        .ResourceState = intern("ResourceState"),
        .ExecutionTarget = intern("ExecutionTarget"),
        .ActionType = intern("ActionType"),
        .CRITICAL = intern("CRITICAL"),
        .CONSTRAINED = intern("CONSTRAINED"),
        .AVAILABLE = intern("AVAILABLE"),
        .LOCAL_GPU = intern("LOCAL_GPU"),
        .CLOUD = intern("CLOUD"),
        .ROUTE = intern("ROUTE"),
        .NOTIFY = intern("NOTIFY"),
        .THROTTLE = intern("THROTTLE"),
        .OPTIMIZE = intern("OPTIMIZE"),
        .type = intern("type"),
        .priority = intern("priority"),
        .message = intern("message"),
        .level = intern("level"),
        .action = intern("action"),
        .actions = intern("actions"),
        .state_changed = intern("state_changed"),
        .gpu = intern("gpu"),
        .available = intern("available"),
        .name = intern("name"),
        .metal_support = intern("metal_support"),
        .utilization = intern("utilization"),
        .memory_utilization = intern("memory_utilization"),
        .gpu_info = intern("gpu_info"),
        .error = intern("error"),
        .Unknown = intern("Unknown"),
    };
}

}  // namespace

BRIDGE_MODULE(actions, m) {
    bridge::init(m);
    g.bind(m);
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
    nb::dict execute_types;
    execute_types["policy_result"] = g.get("PolicyResult");
    execute_types["return"] = g.get("Dict")[nb::make_tuple(nb::borrow((PyObject*)&PyUnicode_Type), g.get("Any"))];
    cls.attr("execute").attr("__annotations__") = execute_types;
}
