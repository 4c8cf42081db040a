// quenda.agents.resource_monitor.policies: resource states, execution targets, the
// policy result record and the resource policy that turns system metrics into one.
#include "bridge/bridge.h"

namespace nb = nanobind;
using bridge::Kind;
using namespace bridge::literals;

namespace {

// ---------------------------------------------------------------------------
// Python building blocks
// ---------------------------------------------------------------------------

/// `of.get(key, {})`: a section of the metrics, or of a section.
nb::object section(nb::handle of, PyObject* key) { return bridge::get_or(of, key, nullptr); }

// These stand for expressions written out where they are used, so each use is a read site of
// its own (`At`), as the expression is at each place in Python.

/// `self.thresholds[key]`, read when the test that needs it runs.
template <class At = decltype([] {})> nb::object threshold(nb::handle self, PyObject* key) {
    // Both reads happen on every test, so replacing `thresholds` or one of its entries takes
    // effect at the next comparison. A missing key raises, which `evaluate` turns into its
    // fallback result.
    return bridge::item<bridge::Part<At, 1>>(bridge::getattr<At>(self, "thresholds"_n), key);
}

/// `value > self.thresholds[key]`.
template <class At = decltype([] {})> [[gnu::noinline]] bool above(nb::handle value, nb::handle self, PyObject* key) {
    // The comparison is strict: with a threshold of 80.0, a usage of 80.0 is not above it and 80.1
    // is.
    return bridge::compare(value, threshold<At>(self, key), Py_GT);
}

// ---------------------------------------------------------------------------
// PolicyResult(state=..., target=..., reason=..., metrics=...)
// ---------------------------------------------------------------------------

/// `PolicyResult(state=ResourceState.<state>, target=ExecutionTarget.<target>,
/// reason=reason(), metrics=metrics)`, the names read in the order the call expression
/// reads them, the reason built after them.
template <class Reason>
nb::object policy_result(PyObject* state, PyObject* target, Reason reason, nb::handle metrics) {
    // Each lookup sits in a statement of its own because the order of evaluation among function
    // arguments is not fixed in C++. A failing lookup leaves before the reason is built.
    nb::object cls = bridge::global("PolicyResult"_n);
    nb::object s = bridge::getattr(bridge::global("ResourceState"_n), state);
    nb::object t = bridge::getattr(bridge::global("ExecutionTarget"_n), target);
    // `reason` may hand back either a borrowed literal or a newly made string. Borrowing takes a
    // reference before the temporary goes away at the end of the statement, so both kinds work.
    nb::object r = nb::borrow(nb::handle(reason()));
    return bridge::call_kw(cls, "state"_kw = s, "target"_kw = t, "reason"_kw = r, "metrics"_kw = metrics);
}

// ---------------------------------------------------------------------------
// ResourcePolicy
// ---------------------------------------------------------------------------

void policy_init(nb::handle self, nb::handle cpu_threshold, nb::handle memory_threshold, nb::handle load_threshold,
                 nb::handle gpu_threshold, nb::handle critical_cpu, nb::handle critical_memory,
                 nb::handle critical_gpu) {
    // The keys differ from the parameter names: `cpu_threshold` is stored as "cpu_percent" and
    // `load_threshold` as "load_average_5min". `decide` looks the limits up under these keys, so
    // both places must change together. Nothing here checks that a critical limit lies above its
    // ordinary one.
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
    // A missing section becomes an empty dict, and the readings below then fall back to 0 or None.
    // With the default thresholds, an empty metrics dict therefore passes every limit and ends as
    // AVAILABLE/LOCAL_CPU.
    nb::object cpu = section(metrics, "cpu"_n);
    nb::object memory = section(metrics, "memory"_n);
    nb::object gpu = section(metrics, "gpu"_n);
    // These are callables, so the metrics are read again at each test that needs them and not at
    // all once an earlier test has decided.
    auto gpu_available = [&] { return bridge::truth(bridge::get_or(gpu, "available"_n, Py_False)); };
    auto cpu_usage = [&] { return bridge::get_or(cpu, "usage_percent"_n, 0_i); };
    auto ram_usage = [&] { return bridge::get_or(section(memory, "ram"_n), "usage_percent"_n, 0_i); };

    // GPU utilization in percent; None while there is no value.
    nb::object gpu_utilization = nb::none();
    // Without an available GPU the utilization stays None, which switches off both GPU limits
    // below.
    if (gpu_available()) {
        // This reading is a fraction and is scaled to match the percent thresholds: 0.9 becomes
        // 90.0, which is above 85 but not above 95. The fallback under "performance" is used as it
        // stands, without scaling.
        nb::object fraction = bridge::get_or(gpu, "utilization"_n, Py_None);
        if (!fraction.is_none())
            gpu_utilization = bridge::check(PyNumber_Multiply(fraction.ptr(), 100_i));
        else
            gpu_utilization = bridge::get_or(section(gpu, "performance"_n), "utilization"_n, Py_None);
    }
    // The None test has to come first, since ordering None against a number raises TypeError in
    // Python.
    auto gpu_above = [&](PyObject* key) {
        return !gpu_utilization.is_none() && above(gpu_utilization, self, key) && gpu_available();
    };

    // The critical limits are tested first because a value above them is normally above the
    // ordinary ones too. With the defaults, a CPU usage of 92 is CRITICAL here, while 85 passes on
    // and becomes CONSTRAINED below. The chain stops at the first limit exceeded.
    if (above(cpu_usage(), self, "critical_cpu"_n) || above(ram_usage(), self, "critical_memory"_n) ||
        gpu_above("critical_gpu"_n))
        return policy_result("CRITICAL"_n, "CLOUD"_n, [] { return "System resources critically low"_n; }, metrics);

    // The load average has no critical counterpart, so load alone leads to CONSTRAINED at most. It
    // is compared as reported, not divided by a number of cores: 4.5 is over the default of 4.0.
    if (above(cpu_usage(), self, "cpu_percent"_n) || above(ram_usage(), self, "memory_percent"_n) ||
        above(bridge::get_or(section(cpu, "load_average"_n), "5min"_n, 0_i), self, "load_average_5min"_n) ||
        gpu_above("gpu_percent"_n))
        return policy_result("CONSTRAINED"_n, "CLOUD"_n, [] { return "System resources constrained"_n; }, metrics);

    // An available GPU with unknown utilization still counts as usable. The test is strictly
    // below, while the one above was strictly over, so a utilization of exactly 85.0 with the
    // default limit is neither constrained nor given to the GPU and ends as LOCAL_CPU.
    if (gpu_available() &&
        (gpu_utilization.is_none() || bridge::compare(gpu_utilization, threshold(self, "gpu_percent"_n), Py_LT))) {
        // Capturing by reference works because `policy_result` calls this before `decide` returns.
        // A fraction of 0.5 reads "(utilization: 50.0%)", and a missing one "(utilization:
        // unknown%)".
        auto reason = [&] {
            nb::str name = bridge::str(bridge::get_or(gpu, "name"_n, "Unknown GPU"_n));
            nb::str shown = gpu_utilization.is_none() ? nb::borrow<nb::str>("unknown"_n) : bridge::str(gpu_utilization);
            return bridge::join({"GPU available with "_n, name, " (utilization: "_n, shown, "%)"_n});
        };
        return policy_result("AVAILABLE"_n, "LOCAL_GPU"_n, reason, metrics);
    }
    // Reached with no GPU available, or with one whose utilization is not below its limit.
    return policy_result("AVAILABLE"_n, "LOCAL_CPU"_n, [] { return "Sufficient CPU resources available"_n; }, metrics);
}

// Callers get a PolicyResult even when the metrics are malformed, for example when a usage is a
// string that can't be compared with a number.
nb::object evaluate(nb::handle self, nb::handle metrics) {
    bridge::Outcome decision = bridge::attempt([&] { return decide(self, metrics); });
    if (decision) return decision.value;
    bridge::LoggedError e(decision.error, {"Error evaluating resource policy: "_n});
    auto reason = [&] { return bridge::join({"Error evaluating resources: "_n, e.text}); };
    // State and target are the same as for an ordinary constrained result, so the reason text is
    // what tells the two apart. ResourceAction then plans throttling and a cloud route as usual.
    // This call is outside the attempt, so its own failure reaches the caller.
    return policy_result("CONSTRAINED"_n, "CLOUD"_n, reason, metrics);
}

}  // namespace

BRIDGE_MODULE(policies, m) {
    bridge::import_module(m, "logging", "logging");
    bridge::import_from(m, "enum", 0, {"Enum"});
    bridge::import_from(m, "typing", 0, {"Dict", "Any"});
    bridge::setattr(m, "logger"_n, bridge::get_logger(bridge::module_name()));
    bridge::make_enum(m, "ResourceState",
                      {{"AVAILABLE", "available"}, {"CONSTRAINED", "constrained"}, {"CRITICAL", "critical"}});
    // Both enumerations have to exist before the dataclass below, whose field types are looked up
    // by these names. The lower-case values are the strings that the action plan puts in its
    // response.
    bridge::make_enum(m, "ExecutionTarget",
                      {{"LOCAL_CPU", "local_cpu"}, {"LOCAL_GPU", "local_gpu"}, {"CLOUD", "cloud"}});
    nb::object metrics = bridge::global("Dict")[nb::make_tuple(nb::borrow((PyObject*)&PyUnicode_Type), bridge::global("Any"))];
    // The field names must match the keywords that `policy_result` passes.
    bridge::make_dataclass(m, "PolicyResult",
                           {{"state", bridge::global("ResourceState")},
                            {"target", bridge::global("ExecutionTarget")},
                            {"reason", nb::handle((PyObject*)&PyUnicode_Type)},
                            {"metrics", metrics}});

    // Each critical default lies above its ordinary one (90 over 80 for CPU, 95 over 85 for memory
    // and GPU), which leaves a band where the result is CONSTRAINED and not yet CRITICAL.
    bridge::Signature init_sig{{bridge::arg("self"), bridge::opt("cpu_threshold", Kind::Real, nb::float_(80.0)),
                                bridge::opt("memory_threshold", Kind::Real, nb::float_(85.0)),
                                bridge::opt("load_threshold", Kind::Real, nb::float_(4.0)),
                                bridge::opt("gpu_threshold", Kind::Real, nb::float_(85.0)),
                                bridge::opt("critical_cpu", Kind::Real, nb::float_(90.0)),
                                bridge::opt("critical_memory", Kind::Real, nb::float_(95.0)),
                                bridge::opt("critical_gpu", Kind::Real, nb::float_(95.0))}};
    nb::object cls = bridge::Class("ResourcePolicy", "Defines resource monitoring policies and thresholds")
                         .def<policy_init>("__init__", std::move(init_sig))
                         .def<evaluate>("evaluate", {{bridge::arg("self"), bridge::arg("metrics", Kind::Dict)}},
                                        "Evaluate system metrics against policy thresholds\n\n"
                                        "Returns:\n"
                                        "    PolicyResult with resource state and recommended action")
                         .finish(m);

    // The annotations a hand-written module would carry.
    nb::object real = nb::borrow((PyObject*)&PyFloat_Type);

    // Annotations are attached to the functions fetched from the class, so this has to follow
    // `finish`.
    bridge::annotate(bridge::getattr(cls, "__init__"_n), {{"cpu_threshold", real},
                                            {"memory_threshold", real},
                                            {"load_threshold", real},
                                            {"gpu_threshold", real},
                                            {"critical_cpu", real},
                                            {"critical_memory", real},
                                            {"critical_gpu", real},
                                            {"return", nb::none()}});
    bridge::annotate(bridge::getattr(cls, "evaluate"_n), {{"metrics", metrics}, {"return", bridge::global("PolicyResult")}});
}
