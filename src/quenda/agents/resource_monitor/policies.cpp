// quenda.agents.resource_monitor.policies: resource states, execution targets, the
// policy result record and the resource policy that turns system metrics into one.
#include "bridge/bridge.h"

namespace nb = nanobind;
using bridge::Kind;
using namespace bridge::literals;

namespace {

bridge::Globals g;

// ---------------------------------------------------------------------------
// Python building blocks
// ---------------------------------------------------------------------------

/// `of.get(key, {})`: a section of the metrics, or of a section.
nb::object section(nb::handle of, PyObject* key) { return bridge::get_or(of, key, nullptr); }

/// An exact float, or an exact whole number that a C double holds exactly, as that
/// double; false for anything else.
inline bool exact_double(PyObject* o, double& x) {
    if (PyFloat_CheckExact(o)) {
        x = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!PyLong_CheckExact(o)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact((PyLongObject*)o)) {
        x = (double)PyUnstable_Long_CompactValue((PyLongObject*)o);
        return true;
    }
#else
    if (Py_SIZE(o) >= -1 && Py_SIZE(o) <= 1) {  // one digit at most
        x = (double)(Py_SIZE(o) * (long)((PyLongObject*)o)->ob_digit[0]);
        return true;
    }
#endif
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    constexpr long long exact = 1LL << 53;
    if (overflow || v < -exact || v > exact) return false;
    x = (double)v;
    return true;
}

/// `a > b` (op Py_GT) or `a < b` (Py_LT) as a truth value, by the host's ordering. Where
/// the threshold is an exact float and the value an exact float or whole number that a
/// double holds, C's comparison of the doubles is the host's answer, NaN included.
inline bool compare(nb::handle a, nb::handle b, int op) {
    double x, y;
    if (PyFloat_CheckExact(b.ptr()) && exact_double(a.ptr(), x)) {
        y = PyFloat_AS_DOUBLE(b.ptr());
        return op == Py_GT ? x > y : x < y;
    }
    // For ordering (not equality) the host's bool comparison has no identity shortcut.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) bridge::raise_pending();
    return r != 0;
}

/// `self.thresholds[key]`, read when the test that needs it runs. The policy and its
/// thresholds live long and seldom change, so both reads are remembered while the
/// version tags show them unchanged.
inline nb::object threshold(nb::handle self, PyObject* key) {
    return bridge::remembered_item(bridge::remembered_attr(self, "thresholds"_n), key);
}

/// `value > self.thresholds[key]`.
bool above(nb::handle value, nb::handle self, PyObject* key) { return compare(value, threshold(self, key), Py_GT); }

// ---------------------------------------------------------------------------
// PolicyResult(state=..., target=..., reason=..., metrics=...)
// ---------------------------------------------------------------------------

/// The PolicyResult class made at load and its generated __init__, as weak references
/// (only compared by identity, they keep nothing alive; a freed object's address can
/// never match), with the code of that __init__; and the class's version tag when it
/// was last found to construct as below, with what its __init__ was then.
struct MadeResultClass {
    PyObject* cls = nullptr;
    PyObject* init = nullptr;
    PyObject* code = nullptr;
    unsigned int checked = 0;
    PyObject* checked_init = nullptr;  // borrowed: the unchanged class holds it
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

/// True when calling `cls` can do nothing but run the generated __init__ of the class
/// made at load: it is that class, called by `type` itself, with object's __new__ and
/// __setattr__, that very __init__ with its own code, and no tracer or profiler is
/// installed to watch the __init__ run. While the class keeps the version tag it had
/// when last checked, its namespace and bases are as they were then.
bool constructs_as_made(PyObject* cls) {
    PyThreadState* thread = PyThreadState_Get();
    if (thread->c_tracefunc || thread->c_profilefunc || Py_TYPE(cls) != &PyType_Type) return false;
    unsigned int version = bridge::type_version(cls);
    if (!version || version != made.checked) {
        auto type = (PyTypeObject*)cls;
        PyObject* init = _PyType_Lookup(type, "__init__"_n);  // borrowed
        if (cls != referent(made.cls) || type->tp_new != PyBaseObject_Type.tp_new ||
            type->tp_setattro != PyObject_GenericSetAttr || (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) || !init ||
            init != referent(made.init))
            return false;
        made.checked = bridge::type_version(cls);  // the lookup assigns a tag where there was none
        made.checked_init = init;
    }
    return PyFunction_GET_CODE(made.checked_init) == made.code;
}

/// `PolicyResult(state=ResourceState.<state>, target=ExecutionTarget.<target>,
/// reason=reason(), metrics=metrics)`, the names read in the order the call expression
/// reads them, the reason built after them.
template <class Reason>
nb::object policy_result(PyObject* state, PyObject* target, Reason reason, nb::handle metrics) {
    nb::object cls = g.get("PolicyResult"_n);
    nb::object s = bridge::class_attr(g.get("ResourceState"_n), state);
    nb::object t = bridge::class_attr(g.get("ExecutionTarget"_n), target);
    nb::object r = nb::borrow(nb::handle(reason()));
    PyObject* values[] = {s.ptr(), t.ptr(), r.ptr(), metrics.ptr()};
    static PyObject* const fields =
        bridge::check(PyTuple_Pack(4, (PyObject*)"state"_n, (PyObject*)"target"_n, (PyObject*)"reason"_n,
                                   (PyObject*)"metrics"_n)).release().ptr();
    if (constructs_as_made(cls.ptr())) {
        // What type.__call__ does for it: object.__new__, then the __init__ body,
        // `self.<field> = <field>` for each field in order.
        static PyObject* const no_args = bridge::check(PyTuple_New(0)).release().ptr();
        nb::object result = bridge::check(PyBaseObject_Type.tp_new((PyTypeObject*)cls.ptr(), no_args, nullptr));
        for (Py_ssize_t i = 0; i < 4; ++i)
            if (PyObject_GenericSetAttr(result.ptr(), PyTuple_GET_ITEM(fields, i), values[i]) < 0)
                bridge::raise_pending();
        return result;
    }
    return bridge::check(PyObject_Vectorcall(cls.ptr(), values, 0, fields));
}

// ---------------------------------------------------------------------------
// ResourcePolicy
// ---------------------------------------------------------------------------

void policy_init(nb::handle self, nb::handle cpu_threshold, nb::handle memory_threshold, nb::handle load_threshold,
                 nb::handle gpu_threshold, nb::handle critical_cpu, nb::handle critical_memory,
                 nb::handle critical_gpu) {
    bridge::setattr(self, "thresholds"_n,
                    bridge::dict_of({{"cpu_percent"_n, cpu_threshold},
                                     {"memory_percent"_n, memory_threshold},
                                     {"load_average_5min"_n, load_threshold},
                                     {"gpu_percent"_n, gpu_threshold},
                                     {"critical_cpu"_n, critical_cpu},
                                     {"critical_memory"_n, critical_memory},
                                     {"critical_gpu"_n, critical_gpu}}));
}

/// The body of `evaluate`'s guard; every failure leaves as nb::python_error.
nb::object decide(nb::handle self, nb::handle metrics) {
    nb::object cpu = section(metrics, "cpu"_n);
    nb::object memory = section(metrics, "memory"_n);
    nb::object gpu = section(metrics, "gpu"_n);
    auto gpu_available = [&] { return bridge::truth(bridge::get_or(gpu, "available"_n, Py_False)); };
    auto cpu_usage = [&] { return bridge::get_or(cpu, "usage_percent"_n, 0_i); };
    auto ram_usage = [&] { return bridge::get_or(section(memory, "ram"_n), "usage_percent"_n, 0_i); };

    // GPU utilization in percent; None while there is no value.
    nb::object gpu_utilization = nb::none();
    if (gpu_available()) {
        nb::object fraction = bridge::get_or(gpu, "utilization"_n, Py_None);
        if (!fraction.is_none())
            gpu_utilization = bridge::check(PyNumber_Multiply(fraction.ptr(), 100_i));
        else
            gpu_utilization = bridge::get_or(section(gpu, "performance"_n), "utilization"_n, Py_None);
    }
    auto gpu_above = [&](PyObject* key) {
        return !gpu_utilization.is_none() && above(gpu_utilization, self, key) && gpu_available();
    };

    if (above(cpu_usage(), self, "critical_cpu"_n) || above(ram_usage(), self, "critical_memory"_n) ||
        gpu_above("critical_gpu"_n))
        return policy_result("CRITICAL"_n, "CLOUD"_n, [] { return "System resources critically low"_n; }, metrics);

    if (above(cpu_usage(), self, "cpu_percent"_n) || above(ram_usage(), self, "memory_percent"_n) ||
        above(bridge::get_or(section(cpu, "load_average"_n), "5min"_n, 0_i), self, "load_average_5min"_n) ||
        gpu_above("gpu_percent"_n))
        return policy_result("CONSTRAINED"_n, "CLOUD"_n, [] { return "System resources constrained"_n; }, metrics);

    if (gpu_available() &&
        (gpu_utilization.is_none() || compare(gpu_utilization, threshold(self, "gpu_percent"_n), Py_LT))) {
        auto reason = [&] {
            nb::str name = bridge::str(bridge::get_or(gpu, "name"_n, "Unknown GPU"_n));
            nb::str shown = gpu_utilization.is_none() ? nb::borrow<nb::str>("unknown"_n) : bridge::str(gpu_utilization);
            return bridge::join({"GPU available with "_n, name, " (utilization: "_n, shown, "%)"_n});
        };
        return policy_result("AVAILABLE"_n, "LOCAL_GPU"_n, reason, metrics);
    }
    return policy_result("AVAILABLE"_n, "LOCAL_CPU"_n, [] { return "Sufficient CPU resources available"_n; }, metrics);
}

nb::object evaluate(nb::handle self, nb::handle metrics) {
    bridge::Outcome decision = bridge::attempt([&] { return decide(self, metrics); });
    if (decision) return decision.value;
    bridge::LoggedError e(g, decision.error, "Error evaluating resource policy: "_n);
    auto reason = [&] { return bridge::join({"Error evaluating resources: "_n, e.text}); };
    return policy_result("CONSTRAINED"_n, "CLOUD"_n, reason, metrics);
}

/// `@dataclass class PolicyResult` with the four annotated fields. The module is in
/// sys.modules while it loads, so the generated methods take its globals, as they would
/// from a class statement. `metrics_type` is `Dict[str, Any]`.
void make_policy_result(nb::module_& m, nb::handle metrics_type) {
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
    PyObject* init = _PyType_Lookup((PyTypeObject*)cls.ptr(), "__init__"_n);  // borrowed
    nb::object cls_ref = bridge::check(PyWeakref_NewRef(cls.ptr(), nullptr));
    nb::object init_ref = bridge::check(PyWeakref_NewRef(init, nullptr));
    Py_XDECREF(made.cls);
    Py_XDECREF(made.init);
    Py_XDECREF(made.code);
    made = MadeResultClass{cls_ref.release().ptr(), init_ref.release().ptr(),
                           bridge::getattr(init, "__code__"_n).release().ptr()};
}

}  // namespace

BRIDGE_MODULE(policies, m, g) {
    bridge::import_module(m, "logging", "logging");
    bridge::import_from(m, g, "enum", 0, {"Enum"});
    bridge::import_from(m, g, "typing", 0, {"Dict", "Any"});
    m.attr("logger") = bridge::get_logger(g.module_name());
    bridge::make_enum(m, g, "ResourceState",
                      {{"AVAILABLE", "available"}, {"CONSTRAINED", "constrained"}, {"CRITICAL", "critical"}});
    bridge::make_enum(m, g, "ExecutionTarget",
                      {{"LOCAL_CPU", "local_cpu"}, {"LOCAL_GPU", "local_gpu"}, {"CLOUD", "cloud"}});
    nb::object metrics = g.get("Dict")[nb::make_tuple(nb::borrow((PyObject*)&PyUnicode_Type), g.get("Any"))];
    make_policy_result(m, metrics);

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
    bridge::annotate(cls.attr("evaluate"), {{"metrics", metrics}, {"return", g.get("PolicyResult")}});
}
