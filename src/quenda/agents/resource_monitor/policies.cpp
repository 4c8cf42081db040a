// quenda.agents.resource_monitor.policies: resource states, execution targets, the
// policy result record and the resource policy that turns system metrics into one.
#include "bridge/bridge.h"

namespace nb = nanobind;
using bridge::Kind;

namespace {

bridge::Globals g;

/// Interned texts for the keys and names evaluation reads, made once at load. Texts
/// are immutable and nobody patches them, so unlike the module's globals they may be
/// kept here.
struct Names {
    PyObject *get, *cpu, *memory, *gpu, *ram, *load_average, *performance, *usage_percent, *five_min,
        *available, *utilization, *name, *thresholds, *cpu_percent, *memory_percent, *load_average_5min,
        *gpu_percent, *critical_cpu, *critical_memory, *critical_gpu, *CRITICAL, *CONSTRAINED, *AVAILABLE,
        *CLOUD, *LOCAL_GPU, *LOCAL_CPU, *PolicyResult, *ResourceState, *ExecutionTarget, *init, *result_fields,
        *zero, *hundred, *no_args;
    // The fixed texts of the results and the log line, like the constants of a code object.
    PyObject *critical_reason, *constrained_reason, *cpu_reason, *unknown_gpu, *unknown, *gpu_prefix,
        *utilization_prefix, *percent_suffix, *log_prefix, *error_prefix;
} n;

/// The PolicyResult class made at load and its generated __init__, as weak references:
/// they are only compared by identity, keep nothing alive, and a freed object's address
/// can never match.
struct MadeResultClass {
    PyObject* cls = nullptr;
    PyObject* init = nullptr;
} made;

/// What the weak reference `ref` refers to, or null when it is gone; only for comparing.
PyObject* referent(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = nullptr;
    if (PyWeakref_GetRef(ref, &obj) < 0) bridge::raise_pending();
    Py_XDECREF(obj);  // alive, so someone else holds it
    return obj;
#else
    PyObject* obj = PyWeakref_GetObject(ref);
    return obj == Py_None ? nullptr : obj;
#endif
}

/// A section of `section`: an empty dictionary when the key is absent.
nb::object section_of(nb::handle section, PyObject* key) { return bridge::get_or(section, key, nullptr); }

/// `a > b` or `a < b` as a truth value, by the host's ordering. Exact floats, and whole
/// numbers small enough to convert to a double exactly, compare as C doubles: that
/// gives the host's answer, NaN included.
bool compare(nb::handle a, nb::handle b, int op) {
    if (PyFloat_CheckExact(b.ptr())) {
        double x = 0.0, y = PyFloat_AS_DOUBLE(b.ptr());
        bool fast = false;
        if (PyFloat_CheckExact(a.ptr())) {
            x = PyFloat_AS_DOUBLE(a.ptr());
            fast = true;
        } else if (PyLong_CheckExact(a.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(a.ptr(), &overflow);
            constexpr long long exact = 1LL << 53;
            if (!overflow && v >= -exact && v <= exact) {
                x = (double)v;
                fast = true;
            }
        }
        if (fast) return op == Py_GT ? x > y : x < y;
    }
    // For ordering (not equality) the host's bool comparison has no identity shortcut.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) bridge::raise_pending();
    return r != 0;
}

/// `self.thresholds[key]`, read when the test that needs it runs.
nb::object threshold(nb::handle self, PyObject* key) {
    nb::object thresholds = bridge::check(PyObject_GetAttr(self.ptr(), n.thresholds));
    return bridge::check(PyObject_GetItem(thresholds.ptr(), key));
}

bool greater(nb::handle value, nb::handle self, PyObject* key) {
    nb::object limit = threshold(self, key);
    return compare(value, limit, Py_GT);
}

/// True when calling `cls` can do nothing but run the generated __init__ of the class
/// made at load: it is that class, called by `type` itself, with object's __new__ and
/// that very __init__, and no tracer or profiler is installed to watch the __init__ run.
bool is_made_result_class(PyObject* cls) {
    auto type = (PyTypeObject*)cls;
    if (cls != referent(made.cls) || Py_TYPE(cls) != &PyType_Type ||
        type->tp_new != PyBaseObject_Type.tp_new || _PyType_Lookup(type, n.init) != referent(made.init))
        return false;
    PyThreadState* thread = PyThreadState_Get();
    return !thread->c_tracefunc && !thread->c_profilefunc;
}

/// `PolicyResult(state=ResourceState.<state>, target=ExecutionTarget.<target>,
/// reason=..., metrics=metrics)`, the names read in the order the call expression reads
/// them; `reason()` builds the text after them.
template <class Reason>
nb::object make_result(PyObject* state, PyObject* target, Reason reason, nb::handle metrics) {
    nb::object cls = g.get(n.PolicyResult);
    nb::object s = bridge::class_attr(g.get(n.ResourceState), state);
    nb::object t = bridge::class_attr(g.get(n.ExecutionTarget), target);
    nb::object r = reason();
    PyObject* values[] = {s.ptr(), t.ptr(), r.ptr(), metrics.ptr()};
    if (is_made_result_class(cls.ptr())) {
        // What type.__call__ does for it: object.__new__, then the __init__ body, which
        // is `self.<field> = <field>` for each field in order (a plain attribute store).
        nb::object result = bridge::check(PyBaseObject_Type.tp_new((PyTypeObject*)cls.ptr(), n.no_args, nullptr));
        for (Py_ssize_t i = 0; i < 4; ++i)
            if (PyObject_SetAttr(result.ptr(), PyTuple_GET_ITEM(n.result_fields, i), values[i]) < 0)
                bridge::raise_pending();
        return result;
    }
    return bridge::check(PyObject_Vectorcall(cls.ptr(), values, 0, n.result_fields));
}

nb::object fixed(PyObject* text) { return nb::borrow(text); }

void policy_init(nb::object self, nb::object cpu_threshold, nb::object memory_threshold, nb::object load_threshold,
                 nb::object gpu_threshold, nb::object critical_cpu, nb::object critical_memory,
                 nb::object critical_gpu) {
    nb::dict thresholds = bridge::new_dict();
    thresholds[n.cpu_percent] = cpu_threshold;
    thresholds[n.memory_percent] = memory_threshold;
    thresholds[n.load_average_5min] = load_threshold;
    thresholds[n.gpu_percent] = gpu_threshold;
    thresholds[n.critical_cpu] = critical_cpu;
    thresholds[n.critical_memory] = critical_memory;
    thresholds[n.critical_gpu] = critical_gpu;
    self.attr("thresholds") = thresholds;
}

/// The decision itself; every failure leaves as nb::python_error for `evaluate`'s guard.
nb::object decide(nb::handle self, nb::handle metrics) {
    nb::object cpu = section_of(metrics, n.cpu);
    nb::object memory = section_of(metrics, n.memory);
    nb::object gpu = section_of(metrics, n.gpu);

    // GPU utilization in percent; None: no value.
    nb::object gpu_utilization = nb::none();
    if (bridge::truth(bridge::get_or(gpu, n.available, Py_False))) {
        nb::object fraction = bridge::get_or(gpu, n.utilization, Py_None);
        if (!fraction.is_none()) {
            gpu_utilization = bridge::check(PyNumber_Multiply(fraction.ptr(), n.hundred));
        } else {
            nb::object percent = bridge::get_or(section_of(gpu, n.performance), n.utilization, Py_None);
            if (!percent.is_none()) gpu_utilization = percent;
        }
    }
    auto gpu_above = [&](PyObject* key) {
        return !gpu_utilization.is_none() && greater(gpu_utilization, self, key) &&
               bridge::truth(bridge::get_or(gpu, n.available, Py_False));
    };
    auto ram_usage = [&] { return bridge::get_or(section_of(memory, n.ram), n.usage_percent, n.zero); };

    if (greater(bridge::get_or(cpu, n.usage_percent, n.zero), self, n.critical_cpu) ||
        greater(ram_usage(), self, n.critical_memory) || gpu_above(n.critical_gpu))
        return make_result(n.CRITICAL, n.CLOUD, [] { return fixed(n.critical_reason); }, metrics);

    if (greater(bridge::get_or(cpu, n.usage_percent, n.zero), self, n.cpu_percent) ||
        greater(ram_usage(), self, n.memory_percent) ||
        greater(bridge::get_or(section_of(cpu, n.load_average), n.five_min, n.zero), self, n.load_average_5min) ||
        gpu_above(n.gpu_percent))
        return make_result(n.CONSTRAINED, n.CLOUD, [] { return fixed(n.constrained_reason); }, metrics);

    if (bridge::truth(bridge::get_or(gpu, n.available, Py_False))) {
        bool low = gpu_utilization.is_none();
        if (!low) {
            nb::object limit = threshold(self, n.gpu_percent);
            low = compare(gpu_utilization, limit, Py_LT);
        }
        if (low) {
            auto reason = [&] {
                nb::object name = bridge::get_or(gpu, n.name, n.unknown_gpu);
                nb::str name_text = bridge::str(name);
                nb::str shown = gpu_utilization.is_none() ? nb::borrow<nb::str>(n.unknown) : bridge::str(gpu_utilization);
                return bridge::join({n.gpu_prefix, name_text, n.utilization_prefix, shown, n.percent_suffix});
            };
            return make_result(n.AVAILABLE, n.LOCAL_GPU, reason, metrics);
        }
    }
    return make_result(n.AVAILABLE, n.LOCAL_CPU, [] { return fixed(n.cpu_reason); }, metrics);
}

nb::object evaluate(nb::object self, nb::object metrics) {
    try {
        return decide(self, metrics);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e)) throw;
        bridge::Handling handling(e);  // what fails from here on has the error as its context
        nb::str text = bridge::error_text(e);
        bridge::log_error(g, bridge::join({n.log_prefix, text}));
        auto reason = [&] { return bridge::join({n.error_prefix, text}); };
        return make_result(n.CONSTRAINED, n.CLOUD, reason, metrics);
    }
}

void make_names() {
    if (n.get) return;  // loaded again under a new module object: the texts are the same
    n = Names{
        .get = bridge::intern("get"),
        .cpu = bridge::intern("cpu"),
        .memory = bridge::intern("memory"),
        .gpu = bridge::intern("gpu"),
        .ram = bridge::intern("ram"),
        .load_average = bridge::intern("load_average"),
        .performance = bridge::intern("performance"),
        .usage_percent = bridge::intern("usage_percent"),
        .five_min = bridge::intern("5min"),
        .available = bridge::intern("available"),
        .utilization = bridge::intern("utilization"),
        .name = bridge::intern("name"),
        .thresholds = bridge::intern("thresholds"),
        .cpu_percent = bridge::intern("cpu_percent"),
        .memory_percent = bridge::intern("memory_percent"),
        .load_average_5min = bridge::intern("load_average_5min"),
        .gpu_percent = bridge::intern("gpu_percent"),
        .critical_cpu = bridge::intern("critical_cpu"),
        .critical_memory = bridge::intern("critical_memory"),
        .critical_gpu = bridge::intern("critical_gpu"),
        .CRITICAL = bridge::intern("CRITICAL"),
        .CONSTRAINED = bridge::intern("CONSTRAINED"),
        .AVAILABLE = bridge::intern("AVAILABLE"),
        .CLOUD = bridge::intern("CLOUD"),
        .LOCAL_GPU = bridge::intern("LOCAL_GPU"),
        .LOCAL_CPU = bridge::intern("LOCAL_CPU"),
        .PolicyResult = bridge::intern("PolicyResult"),
        .ResourceState = bridge::intern("ResourceState"),
        .ExecutionTarget = bridge::intern("ExecutionTarget"),
        .init = bridge::intern("__init__"),
        // Interned like the dataclass's parameter names, so keyword matching is by identity.
        .result_fields = nb::make_tuple(nb::steal(bridge::intern("state")), nb::steal(bridge::intern("target")),
                                        nb::steal(bridge::intern("reason")), nb::steal(bridge::intern("metrics")))
                             .release()
                             .ptr(),
        .zero = bridge::check(PyLong_FromLong(0)).release().ptr(),
        .hundred = bridge::check(PyLong_FromLong(100)).release().ptr(),
        .no_args = bridge::check(PyTuple_New(0)).release().ptr(),
        .critical_reason = bridge::intern("System resources critically low"),
        .constrained_reason = bridge::intern("System resources constrained"),
        .cpu_reason = bridge::intern("Sufficient CPU resources available"),
        .unknown_gpu = bridge::intern("Unknown GPU"),
        .unknown = bridge::intern("unknown"),
        .gpu_prefix = bridge::intern("GPU available with "),
        .utilization_prefix = bridge::intern(" (utilization: "),
        .percent_suffix = bridge::intern("%)"),
        .log_prefix = bridge::intern("Error evaluating resource policy: "),
        .error_prefix = bridge::intern("Error evaluating resources: "),
    };
}

/// `@dataclass class PolicyResult` with the four annotated fields. The module is in
/// sys.modules while it loads, so the generated methods take its globals, as they would
/// from a class statement.
void make_policy_result(nb::module_& m) {
    nb::object Dict = g.get("Dict"), Any = g.get("Any");
    nb::object metrics_type = Dict[nb::make_tuple(nb::handle((PyObject*)&PyUnicode_Type), Any)];
    nb::list fields = bridge::new_list();
    fields.append(nb::make_tuple("state", g.get("ResourceState")));
    fields.append(nb::make_tuple("target", g.get("ExecutionTarget")));
    fields.append(nb::make_tuple("reason", nb::handle((PyObject*)&PyUnicode_Type)));
    fields.append(nb::make_tuple("metrics", metrics_type));
    nb::dict ns = bridge::new_dict();
    ns["__module__"] = g.module_name();
    nb::object make_dataclass = nb::module_::import_("dataclasses").attr("make_dataclass");
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 make_dataclass sets __module__ itself, from its caller unless told.
    nb::object cls = make_dataclass("PolicyResult", fields, nb::arg("namespace") = ns,
                                    nb::arg("module") = g.module_name());
#else
    nb::object cls = make_dataclass("PolicyResult", fields, nb::arg("namespace") = ns);
#endif
    m.attr("PolicyResult") = cls;
    // Loaded again under a new module object: its own class replaces the earlier one.
    Py_XDECREF(made.cls);
    Py_XDECREF(made.init);
    made.cls = bridge::check(PyWeakref_NewRef(cls.ptr(), nullptr)).release().ptr();
    PyObject* init = _PyType_Lookup((PyTypeObject*)cls.ptr(), n.init);  // borrowed
    made.init = bridge::check(PyWeakref_NewRef(init, nullptr)).release().ptr();
}

}  // namespace

BRIDGE_MODULE(policies, m, g) {
    make_names();
    bridge::import_module(m, "logging", "logging");
    bridge::import_from(m, g, "enum", 0, {"Enum"});
    bridge::import_from(m, g, "typing", 0, {"Dict", "Any"});
    m.attr("logger") = bridge::get_logger(g.module_name());
    bridge::make_enum(m, g, "ResourceState",
                      {{"AVAILABLE", "available"}, {"CONSTRAINED", "constrained"}, {"CRITICAL", "critical"}});
    bridge::make_enum(m, g, "ExecutionTarget",
                      {{"LOCAL_CPU", "local_cpu"}, {"LOCAL_GPU", "local_gpu"}, {"CLOUD", "cloud"}});
    make_policy_result(m);

    bridge::Signature init_sig{{bridge::arg("self"), bridge::opt("cpu_threshold", Kind::Real, nb::float_(80.0)),
                                bridge::opt("memory_threshold", Kind::Real, nb::float_(85.0)),
                                bridge::opt("load_threshold", Kind::Real, nb::float_(4.0)),
                                bridge::opt("gpu_threshold", Kind::Real, nb::float_(85.0)),
                                bridge::opt("critical_cpu", Kind::Real, nb::float_(90.0)),
                                bridge::opt("critical_memory", Kind::Real, nb::float_(95.0)),
                                bridge::opt("critical_gpu", Kind::Real, nb::float_(95.0))}};
    nb::object cls = bridge::Class(g, "ResourcePolicy", "Defines resource monitoring policies and thresholds")
                         .def<policy_init>("__init__", std::move(init_sig))
                         .def<evaluate>("evaluate", {{bridge::arg("self"), bridge::arg("metrics", Kind::Dict)}},
                                        "Evaluate system metrics against policy thresholds\n\n"
                                        "Returns:\n"
                                        "    PolicyResult with resource state and recommended action")
                         .finish(m);

    // The annotations a hand-written module would carry.
    nb::object real = nb::borrow((PyObject*)&PyFloat_Type);

    bridge::annotate(cls.attr("__init__"), {{"cpu_threshold", real},
                                            {"memory_threshold", real},
                                            {"load_threshold", real},
                                            {"gpu_threshold", real},
                                            {"critical_cpu", real},
                                            {"critical_memory", real},
                                            {"critical_gpu", real},
                                            {"return", nb::none()}});
    nb::object metrics = g.get("Dict")[nb::make_tuple(nb::borrow((PyObject*)&PyUnicode_Type), g.get("Any"))];
    bridge::annotate(cls.attr("evaluate"), {{"metrics", metrics}, {"return", g.get("PolicyResult")}});
}
