"""Resource states, targets, PolicyResult and ResourcePolicy.evaluate."""

import contextlib
import copy
import dataclasses
import enum
import logging
import math
import pickle
import sys
from collections import OrderedDict
from typing import Any, Dict

import pytest

from quenda.agents.resource_monitor import policies
from quenda.agents.resource_monitor.policies import ExecutionTarget, PolicyResult, ResourcePolicy, ResourceState

LOGGER = "quenda.agents.resource_monitor.policies"
CPU = (ResourceState.AVAILABLE, ExecutionTarget.LOCAL_CPU, "Sufficient CPU resources available")
CONSTRAINED = (ResourceState.CONSTRAINED, ExecutionTarget.CLOUD, "System resources constrained")
CRITICAL = (ResourceState.CRITICAL, ExecutionTarget.CLOUD, "System resources critically low")


def gpu_result(name, shown):
    return (ResourceState.AVAILABLE, ExecutionTarget.LOCAL_GPU, f"GPU available with {name} (utilization: {shown}%)")


def gpu(**section):
    return {"gpu": {"available": True, **section}}


def decided(result):
    return result.state, result.target, result.reason


def log_lines(caplog):
    return [(r.name, r.levelno, r.msg, r.args, r.exc_info) for r in caplog.records]


def error_line(text):
    return (LOGGER, logging.ERROR, "Error evaluating resource policy: " + text, (), None)


@pytest.fixture
def policy():
    return ResourcePolicy()


class TestModule:
    def test_load_order_and_logger(self):
        names = [n for n in vars(policies) if n in ("logger", "ResourceState", "ExecutionTarget", "PolicyResult",
                                                     "ResourcePolicy")]
        assert names == ["logger", "ResourceState", "ExecutionTarget", "PolicyResult", "ResourcePolicy"]
        assert policies.logger is logging.getLogger(LOGGER)

    def test_classes_belong_to_the_module(self):
        for cls in (ResourceState, ExecutionTarget, PolicyResult, ResourcePolicy):
            assert cls.__module__ == LOGGER
            assert cls.__qualname__ == cls.__name__
        assert PolicyResult.__init__.__module__ == LOGGER
        assert ResourcePolicy.evaluate.__qualname__ == "ResourcePolicy.evaluate"


class TestEnumerations:
    @pytest.mark.parametrize(
        "enumeration, members",
        [
            (ResourceState, [("AVAILABLE", "available"), ("CONSTRAINED", "constrained"), ("CRITICAL", "critical")]),
            (ExecutionTarget, [("LOCAL_CPU", "local_cpu"), ("LOCAL_GPU", "local_gpu"), ("CLOUD", "cloud")]),
        ],
    )
    def test_members_in_order(self, enumeration, members):
        assert issubclass(enumeration, enum.Enum) and not issubclass(enumeration, str)
        assert [(m.name, m.value) for m in enumeration] == members
        for name, value in members:
            member = enumeration[name]
            assert enumeration(value) is member and getattr(enumeration, name) is member
            assert member != value and hash(member) == hash(member)

    def test_unknown_value(self):
        with pytest.raises(ValueError):
            ExecutionTarget("gpu")
        assert ResourceState("critical") is ResourceState.CRITICAL


class TestPolicyResult:
    def test_is_a_dataclass_of_four_annotated_fields(self):
        fields = [(f.name, f.type) for f in dataclasses.fields(PolicyResult)]
        assert fields == [("state", ResourceState), ("target", ExecutionTarget), ("reason", str),
                          ("metrics", Dict[str, Any])]
        assert PolicyResult.__bases__ == (object,)

    def test_construction_equality_and_text_form(self):
        metrics = {"cpu": {"usage_percent": 1}}
        a = PolicyResult(ResourceState.AVAILABLE, ExecutionTarget.CLOUD, "why", metrics)
        b = PolicyResult(state=ResourceState.AVAILABLE, target=ExecutionTarget.CLOUD, reason="why",
                         metrics=copy.deepcopy(metrics))
        assert a == b and a.metrics is metrics
        assert repr(a) == ("PolicyResult(state=<ResourceState.AVAILABLE: 'available'>, "
                           "target=<ExecutionTarget.CLOUD: 'cloud'>, reason='why', "
                           "metrics={'cpu': {'usage_percent': 1}})")
        b.reason = "other"
        assert a != b
        assert a != (ResourceState.AVAILABLE, ExecutionTarget.CLOUD, "why", metrics)
        with pytest.raises(TypeError, match="unhashable"):
            {a: 1}

    def test_stores_values_unchecked(self):
        result = PolicyResult("critical", None, 3, [])
        assert (result.state, result.target, result.reason, result.metrics) == ("critical", None, 3, [])

    def test_missing_field(self):
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'metrics'"):
            PolicyResult(ResourceState.AVAILABLE, ExecutionTarget.CLOUD, "why")

    def test_pickles_by_reference(self, policy):
        result = policy.evaluate({"cpu": {"usage_percent": 95.0}})
        assert pickle.loads(pickle.dumps(result)) == result


class TestConstruction:
    def test_defaults(self, policy):
        assert list(policy.thresholds.items()) == [
            ("cpu_percent", 80.0), ("memory_percent", 85.0), ("load_average_5min", 4.0), ("gpu_percent", 85.0),
            ("critical_cpu", 90.0), ("critical_memory", 95.0), ("critical_gpu", 95.0)]
        assert type(policy.thresholds) is dict and vars(policy) == {"thresholds": policy.thresholds}
        assert ResourcePolicy().thresholds is not policy.thresholds
        assert ResourcePolicy.__doc__ == "Defines resource monitoring policies and thresholds"

    def test_values_by_position_and_keyword_become_floats(self):
        class Floaty:
            def __float__(self):
                return 1.5

        class Indexy:
            def __index__(self):
                return 7

        policy = ResourcePolicy(70, 71.5, True, Floaty(), Indexy(), critical_gpu=10**20, critical_memory=-0.0)
        assert list(policy.thresholds.values()) == [70.0, 71.5, 1.0, 1.5, 7.0, -0.0, 1e20]
        assert all(type(v) is float for v in policy.thresholds.values())

    @pytest.mark.parametrize("bad", ["80", None, [80], {}])
    def test_non_numbers_rejected(self, bad):
        with pytest.raises(TypeError):
            ResourcePolicy(cpu_threshold=bad)
        with pytest.raises(TypeError):
            ResourcePolicy(80.0, 85.0, 4.0, 85.0, 90.0, 95.0, bad)

    def test_argument_errors(self):
        with pytest.raises(TypeError, match=r"takes from 1 to 8 positional arguments but 9 were given"):
            ResourcePolicy(*range(8))
        with pytest.raises(TypeError, match="unexpected keyword argument 'gpu_percent'"):
            ResourcePolicy(gpu_percent=1)


DECISIONS = [
    ({}, CPU),
    ({"cpu": {"usage_percent": 80.0}}, CPU),
    ({"cpu": {"usage_percent": 80.01}}, CONSTRAINED),
    ({"cpu": {"usage_percent": 90.0}}, CONSTRAINED),
    ({"cpu": {"usage_percent": 90}}, CONSTRAINED),
    ({"cpu": {"usage_percent": 90.5}}, CRITICAL),
    ({"memory": {"ram": {"usage_percent": 85}}}, CPU),
    ({"memory": {"ram": {"usage_percent": 85.5}}}, CONSTRAINED),
    ({"memory": {"ram": {"usage_percent": 95}}}, CONSTRAINED),
    ({"memory": {"ram": {"usage_percent": 95.1}}}, CRITICAL),
    ({"cpu": {"load_average": {"5min": 4.0}}}, CPU),
    ({"cpu": {"load_average": {"5min": 4.01}}}, CONSTRAINED),
    ({"cpu": {"load_average": {"5min": 400.0, "1min": 1.0}}}, CONSTRAINED),  # no critical load
    ({"memory": {}, "cpu": {"load_average": {}}}, CPU),
    # A GPU that is not available is not read at all.
    ({"gpu": {"available": False, "utilization": 0.99}}, CPU),
    ({"gpu": {"utilization": 0.99, "name": "unused"}}, CPU),
    ({"gpu": {"available": 0, "utilization": 0.99}}, CPU),
    ({"gpu": {"available": "", "utilization": 0.99}}, CPU),
    ({"gpu": {"available": None, "utilization": "not read"}}, CPU),
    ({"gpu": {"available": False, "performance": None}}, CPU),
    # Utilization boundaries, as a fraction of 1.
    (gpu(utilization=0.84), gpu_result("Unknown GPU", "84.0")),
    (gpu(utilization=0.85), CPU),
    (gpu(utilization=0.9), CONSTRAINED),
    (gpu(utilization=0.95), CONSTRAINED),
    (gpu(utilization=0.96), CRITICAL),
    (gpu(utilization=1), CRITICAL),
    # The performance section's figure is already a percentage.
    (gpu(performance={"utilization": 84}), gpu_result("Unknown GPU", "84")),
    (gpu(performance={"utilization": 90}), CONSTRAINED),
    (gpu(performance={"utilization": 96.0}), CRITICAL),
    (gpu(utilization=0.5, performance={"utilization": 99}), gpu_result("Unknown GPU", "50.0")),
    # Truthy availability of other kinds.
    ({"gpu": {"available": 1, "name": "One"}}, gpu_result("One", "unknown")),
    ({"gpu": {"available": "yes", "utilization": 0.1}}, gpu_result("Unknown GPU", "10.0")),
    # A critical CPU wins over a free GPU; CPU and RAM tests come before the GPU's.
    ({"cpu": {"usage_percent": 91}, **gpu(utilization=0.1)}, CRITICAL),
    ({"cpu": {"load_average": {"5min": 5}}, **gpu(utilization=0.1)}, CONSTRAINED),
    # Not a number compares false both ways.
    (gpu(utilization=math.nan), CPU),
    ({"cpu": {"usage_percent": math.nan}}, CPU),
    # Whole numbers of any size are compared exactly.
    ({"cpu": {"usage_percent": 10**400}}, CRITICAL),
    ({"cpu": {"usage_percent": -10**400}}, CPU),
    ({"cpu": {"usage_percent": True}}, CPU),
]


@pytest.mark.parametrize("metrics, expected", DECISIONS)
def test_decision(policy, caplog, metrics, expected):
    before = copy.deepcopy(metrics)
    result = policy.evaluate(metrics)
    assert type(result) is PolicyResult and list(vars(result)) == ["state", "target", "reason", "metrics"]
    assert decided(result) == expected
    assert result.metrics is metrics and metrics == before
    assert caplog.records == []


class OwnFormat(float):
    """A number whose format() differs from its plain text conversion."""

    def __format__(self, fmt):
        return "formatted"


class OwnText:
    def __str__(self):
        return "plain text"

    def __format__(self, fmt):
        return "formatted"


@pytest.mark.parametrize(
    "section, shown",
    [
        ({"utilization": 0.453}, "45.300000000000004"),
        ({"utilization": 0.29}, "28.999999999999996"),
        ({"utilization": 0.5}, "50.0"),
        ({"utilization": 0}, "0"),
        ({"utilization": 0.0}, "0.0"),
        ({"utilization": None, "performance": {"utilization": 42}}, "42"),
        ({"performance": {"utilization": 0}}, "0"),
        ({}, "unknown"),
        ({"utilization": None}, "unknown"),
        ({"performance": {"utilization": None}}, "unknown"),
        ({"performance": {}}, "unknown"),
        ({"performance": {"utilization": OwnFormat(42.5)}}, "42.5"),
    ],
)
def test_gpu_reason_text_forms(policy, section, shown):
    assert decided(policy.evaluate(gpu(**section))) == gpu_result("Unknown GPU", shown)


@pytest.mark.parametrize(
    "name, text",
    [("Radeon 7900", "Radeon 7900"), ("", ""), (None, "None"), (3, "3"), (True, "True"), ("100%s {x}", "100%s {x}"),
     (OwnFormat(7.0), "7.0"), (OwnText(), "plain text")],
)
def test_gpu_name_text_form(policy, name, text):
    assert policy.evaluate(gpu(name=name, utilization=0.25)).reason == (
        f"GPU available with {text} (utilization: 25.0%)")


class Recorder:
    """A section that offers only get(key, default) and records each call."""

    def __init__(self, log, label, data):
        self.log, self.label, self.data = log, label, data

    def get(self, key, default):
        self.log.append((self.label, key, default))
        return self.data.get(key, default)


class Thresholds(dict):
    """The thresholds dictionary, recording each lookup."""

    def __init__(self, log, values):
        super().__init__(values)
        self.log = log

    def __getitem__(self, key):
        self.log.append(("thresholds", key))
        return super().__getitem__(key)


def recorded(policy, cpu, memory, gpu_data):
    log = []
    policy.thresholds = Thresholds(log, policy.thresholds)
    metrics = {"cpu": Recorder(log, "cpu", cpu), "memory": Recorder(log, "memory", memory),
               "gpu": Recorder(log, "gpu", gpu_data)}
    return policy.evaluate(metrics), log


def test_reads_each_value_when_its_test_runs(policy):
    result, log = recorded(policy, {"usage_percent": 10}, {"ram": {"usage_percent": 20}},
                           {"available": True, "utilization": 0.5, "name": "N"})
    assert decided(result) == gpu_result("N", "50.0")
    assert log == [
        ("gpu", "available", False), ("gpu", "utilization", None),
        ("cpu", "usage_percent", 0), ("thresholds", "critical_cpu"),
        ("memory", "ram", {}), ("thresholds", "critical_memory"),
        ("thresholds", "critical_gpu"),
        ("cpu", "usage_percent", 0), ("thresholds", "cpu_percent"),
        ("memory", "ram", {}), ("thresholds", "memory_percent"),
        ("cpu", "load_average", {}), ("thresholds", "load_average_5min"),
        ("thresholds", "gpu_percent"),
        ("gpu", "available", False), ("thresholds", "gpu_percent"), ("gpu", "name", "Unknown GPU"),
    ]


def test_first_test_that_holds_ends_the_tests(policy):
    result, log = recorded(policy, {"usage_percent": 99}, {}, {"available": False})
    assert decided(result) == CRITICAL
    assert log == [("gpu", "available", False), ("cpu", "usage_percent", 0), ("thresholds", "critical_cpu")]


def test_gpu_availability_is_read_again_for_each_gpu_test(policy):
    result, log = recorded(policy, {}, {}, {"available": True, "utilization": 0.97, "performance": None})
    assert decided(result) == CRITICAL
    assert log[-3:] == [("thresholds", "critical_memory"), ("thresholds", "critical_gpu"),
                        ("gpu", "available", False)]


def test_absent_sections_read_as_fresh_empty_dictionaries(policy):
    seen = []

    class Keeper:
        def get(self, key, default):
            seen.append(default)
            return default

    policy.evaluate({"cpu": Keeper(), "memory": Keeper(), "gpu": {"available": True, "performance": Keeper()}})
    dictionaries = [d for d in seen if isinstance(d, dict)]
    assert len(dictionaries) == 3 and all(d == {} for d in dictionaries)
    assert len({id(d) for d in dictionaries}) == 3


def test_generic_number_protocol_is_used(policy):
    class Always(float):
        def __gt__(self, other):
            return True

    class Scaled:
        def __mul__(self, other):
            assert type(other) is int and other == 100
            return 99.5

    class Never(int):
        def __gt__(self, other):
            return False

    class Low(float):
        def __lt__(self, other):  # reflected `value > threshold`, tried first for a subclass
            return True

    assert decided(policy.evaluate({"cpu": {"usage_percent": Always(1.0)}})) == CRITICAL
    assert decided(policy.evaluate({"cpu": {"usage_percent": Never(99)}})) == CPU
    assert decided(policy.evaluate(gpu(utilization=Scaled()))) == CRITICAL
    policy.thresholds["critical_cpu"] = Low(90.0)
    for usage in (1, 1.0, -0.0):
        assert decided(policy.evaluate({"cpu": {"usage_percent": usage}})) == CRITICAL


def test_big_whole_numbers_compare_exactly(policy):
    policy.thresholds["critical_cpu"] = float(2**53)
    assert decided(policy.evaluate({"cpu": {"usage_percent": 2**53}}))[0] is ResourceState.CONSTRAINED
    assert decided(policy.evaluate({"cpu": {"usage_percent": 2**53 + 1}})) == CRITICAL
    policy.thresholds["critical_cpu"] = float(2**63)
    assert decided(policy.evaluate({"cpu": {"usage_percent": 2**63}}))[0] is ResourceState.CONSTRAINED
    assert decided(policy.evaluate({"cpu": {"usage_percent": 2**63 + 1}})) == CRITICAL
    policy.thresholds["critical_cpu"] = -float(2**53 + 4)  # as a double, -(2**53 + 3) would round onto it
    assert decided(policy.evaluate({"cpu": {"usage_percent": -(2**53 + 3)}})) == CRITICAL


def test_thresholds_are_read_when_used(policy):
    metrics = {"cpu": {"usage_percent": 60}}
    assert decided(policy.evaluate(metrics)) == CPU
    policy.thresholds["cpu_percent"] = 50  # another kind of number, compared unchanged
    assert decided(policy.evaluate(metrics)) == CONSTRAINED
    policy.thresholds["critical_cpu"] = 59.5
    assert decided(policy.evaluate(metrics)) == CRITICAL
    policy.thresholds = OrderedDict(policy.thresholds, critical_cpu=100)
    assert decided(policy.evaluate(metrics)) == CONSTRAINED


@pytest.mark.parametrize(
    "removed, metrics, expected",
    [
        ("critical_cpu", {}, None),
        ("critical_cpu", gpu(utilization=0.1), None),
        ("cpu_percent", {"memory": {"ram": {"usage_percent": 99}}}, CRITICAL),
        ("cpu_percent", {}, None),
        ("load_average_5min", {"cpu": {"usage_percent": 85}}, CONSTRAINED),
        ("load_average_5min", {}, None),
        ("critical_gpu", gpu(), gpu_result("Unknown GPU", "unknown")),
        ("gpu_percent", gpu(), gpu_result("Unknown GPU", "unknown")),
        ("critical_gpu", {"gpu": {"available": False, "utilization": 0.5}}, CPU),
        ("critical_gpu", gpu(utilization=0.5), None),
        ("gpu_percent", gpu(utilization=0.5), None),
    ],
)
def test_missing_threshold_fails_only_when_reached(policy, caplog, removed, metrics, expected):
    del policy.thresholds[removed]
    result = policy.evaluate(metrics)
    if expected is None:
        assert decided(result) == (ResourceState.CONSTRAINED, ExecutionTarget.CLOUD,
                                   f"Error evaluating resources: '{removed}'")
        assert log_lines(caplog) == [error_line(f"'{removed}'")]
    else:
        assert decided(result) == expected and caplog.records == []


class Raises:
    """A section whose get raises a new exc(*args) on every call."""

    def __init__(self, exc, *args):
        self.exc, self.args = exc, args

    def get(self, key, default):
        raise self.exc(*self.args)


class BadBool:
    def __bool__(self):
        raise ValueError("no truth")


class BadOrder:
    def __gt__(self, other):
        raise ArithmeticError("cannot order")


class BadText:
    def __str__(self):
        raise LookupError("no text")


NOT_GET = "'{}' object has no attribute 'get'"
ORDER = "'>' not supported between instances of '{}' and 'float'"

BAD_METRICS = [
    ({"cpu": None}, NOT_GET.format("NoneType")),
    ({"gpu": None}, NOT_GET.format("NoneType")),
    ({"gpu": None, "cpu": {"usage_percent": 99}}, NOT_GET.format("NoneType")),
    ({"memory": None}, NOT_GET.format("NoneType")),
    ({"memory": {"ram": None}}, NOT_GET.format("NoneType")),
    ({"cpu": {"load_average": None}}, NOT_GET.format("NoneType")),
    (gpu(performance=None), NOT_GET.format("NoneType")),
    (gpu(utilization=None, performance=None), NOT_GET.format("NoneType")),
    ({"cpu": [1, 2]}, NOT_GET.format("list")),
    ({"cpu": "cpu"}, NOT_GET.format("str")),
    ({"memory": 7}, NOT_GET.format("int")),
    ({"memory": {"ram": 0.5}}, NOT_GET.format("float")),
    ({"gpu": ("available", True)}, NOT_GET.format("tuple")),
    (gpu(performance=[42]), NOT_GET.format("list")),
    ({"cpu": {"usage_percent": "95"}}, ORDER.format("str")),
    ({"cpu": {"usage_percent": None}}, ORDER.format("NoneType")),
    ({"memory": {"ram": {"usage_percent": [90]}}}, ORDER.format("list")),
    ({"cpu": {"load_average": {"5min": {}}}}, ORDER.format("dict")),
    ({"cpu": {"usage_percent": 1 + 2j}}, ORDER.format("complex")),
    (gpu(utilization={"x": 1}), "unsupported operand type(s) for *: 'dict' and 'int'"),
    (gpu(utilization="0.5"), ORDER.format("str")),
    (gpu(utilization=[0.5]), ORDER.format("list")),
    (gpu(performance={"utilization": "42"}), ORDER.format("str")),
    ({"cpu": Raises(ValueError, "100% broken")}, "100% broken"),
    ({"gpu": Raises(RuntimeError, "gpu driver gone")}, "gpu driver gone"),
    ({"gpu": {"available": BadBool()}}, "no truth"),
    ({"cpu": {"usage_percent": BadOrder()}}, "cannot order"),
    (gpu(name=BadText(), utilization=0.1), "no text"),
    ({"cpu": Raises(KeyError, "cpu")}, "'cpu'"),
    ({"cpu": Raises(RecursionError)}, ""),
]


@pytest.mark.parametrize("metrics, text", BAD_METRICS)
def test_bad_metrics_end_in_the_error_result(policy, caplog, metrics, text):
    before = repr(metrics)
    result = policy.evaluate(metrics)
    assert type(result) is PolicyResult
    assert decided(result) == (ResourceState.CONSTRAINED, ExecutionTarget.CLOUD, "Error evaluating resources: " + text)
    assert result.metrics is metrics and repr(metrics) == before
    assert log_lines(caplog) == [error_line(text)]


def test_evaluation_is_repeatable(policy):
    for metrics in [{}, gpu(utilization=0.3), {"cpu": None}]:
        assert policy.evaluate(metrics) == policy.evaluate(metrics)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit, BaseException])
@pytest.mark.parametrize("where", ["section", "value"])
def test_non_ordinary_errors_pass_through(policy, caplog, exc, where):
    class Interrupting:
        def __gt__(self, other):
            raise exc("stop")

    metrics = {"cpu": Raises(exc, "stop")} if where == "section" else {"cpu": {"usage_percent": Interrupting()}}
    with pytest.raises(exc, match="stop"):
        policy.evaluate(metrics)
    assert caplog.records == []


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None,), {}, "Argument 'metrics' has incorrect type (expected dict, got NoneType)"),
        (([],), {}, "Argument 'metrics' has incorrect type (expected dict, got list)"),
        ((OrderedDict(),), {}, "Argument 'metrics' has incorrect type (expected dict, got collections.OrderedDict)"),
        ((type("Metrics", (dict,), {})(),), {}, "Argument 'metrics' has incorrect type (expected dict, got Metrics)"),
        (((("cpu", {}),),), {}, "Argument 'metrics' has incorrect type (expected dict, got tuple)"),
        ((), {}, "ResourcePolicy.evaluate() missing 1 required positional argument: 'metrics'"),
        (({}, {}), {}, "ResourcePolicy.evaluate() takes 2 positional arguments but 3 were given"),
        ((), {"metric": {}}, "ResourcePolicy.evaluate() got an unexpected keyword argument 'metric'"),
    ],
)
def test_argument_type_errors(policy, caplog, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        policy.evaluate(*args, **kwargs)
    assert str(info.value) == message
    assert caplog.records == []


def test_metrics_by_keyword(policy):
    metrics = {}
    assert policy.evaluate(metrics=metrics).metrics is metrics


def test_result_holds_the_callers_dictionary(policy):
    metrics = {"cpu": {"usage_percent": 10.0}}
    result = policy.evaluate(metrics)
    metrics["added"] = 1
    metrics["cpu"]["usage_percent"] = 99.0
    assert result.metrics is metrics and result.metrics["added"] == 1


def test_documentation(policy):
    assert ResourcePolicy.evaluate.__doc__.splitlines() == [
        "Evaluate system metrics against policy thresholds", "", "Returns:",
        "    PolicyResult with resource state and recommended action"]



@contextlib.contextmanager
def profiled(codes):
    """Notes the code of every Python call while a profiler is installed."""
    def profile(frame, event, arg):
        if event == "call":
            codes.append(frame.f_code)

    installed = sys.getprofile()
    sys.setprofile(profile)
    try:
        yield
    finally:
        sys.setprofile(installed)


@contextlib.contextmanager
def monitored(codes):
    """Notes the code of every Python function started while a sys.monitoring tool watches."""
    monitoring = sys.monitoring
    tool = next(t for t in range(6) if monitoring.get_tool(t) is None)
    monitoring.use_tool_id(tool, "test")
    try:
        monitoring.register_callback(tool, monitoring.events.PY_START, lambda code, offset: codes.append(code))
        monitoring.set_events(tool, monitoring.events.PY_START)
        yield
    finally:
        monitoring.set_events(tool, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)


WATCHERS = [
    pytest.param(profiled, id="profiler"),
    pytest.param(monitored, id="sys.monitoring",
                 marks=pytest.mark.skipif(not hasattr(sys, "monitoring"), reason="sys.monitoring is new in 3.12")),
]

class TestNamesReadWhenUsed:
    def test_result_class_is_called_with_keywords(self, policy, monkeypatch):
        calls = []

        def record(**fields):
            calls.append(fields)
            return "made"

        monkeypatch.setattr(policies, "PolicyResult", record)
        metrics = {}
        assert policy.evaluate(metrics) == "made"
        assert calls == [{"state": ResourceState.AVAILABLE, "target": ExecutionTarget.LOCAL_CPU,
                          "reason": "Sufficient CPU resources available", "metrics": metrics}]
        assert calls[0]["metrics"] is metrics

    def test_subclass_bound_in_the_module_is_called(self, policy, monkeypatch):
        calls = []

        class Result(PolicyResult):
            def __init__(self, **fields):
                calls.append(list(fields))
                super().__init__(**fields)

        class Plain(PolicyResult):
            pass

        monkeypatch.setattr(policies, "PolicyResult", Result)
        assert type(policy.evaluate({})) is Result and calls == [["state", "target", "reason", "metrics"]]
        monkeypatch.setattr(policies, "PolicyResult", Plain)
        result = policy.evaluate({"cpu": None})
        assert type(result) is Plain and result.reason.startswith("Error evaluating resources: ")

    @pytest.mark.parametrize("method", ["__init__", "__setattr__"])
    def test_replaced_method_of_the_result_class_is_called(self, policy, monkeypatch, method):
        calls = []
        original = getattr(PolicyResult, method)

        def spy(self, *args, **kwargs):
            calls.append((args, kwargs))
            return original(self, *args, **kwargs)

        monkeypatch.setattr(PolicyResult, method, spy)
        metrics = {}
        result = policy.evaluate(metrics)
        assert type(result) is PolicyResult and decided(result) == CPU and result.metrics is metrics
        if method == "__init__":
            assert calls == [((), {"state": ResourceState.AVAILABLE, "target": ExecutionTarget.LOCAL_CPU,
                                   "reason": "Sufficient CPU resources available", "metrics": metrics})]
        else:  # the generated __init__ stores the fields in order
            assert [args[0] for args, _ in calls] == ["state", "target", "reason", "metrics"]
        monkeypatch.undo()
        calls.clear()
        assert policy.evaluate(metrics) == result and calls == []

    def test_replaced_new_of_the_result_class_is_called(self, run_fresh):
        # In a process of its own: deleting a replaced __new__ does not give the class back its own.
        code = (
            "from quenda.agents.resource_monitor.policies import PolicyResult, ResourcePolicy\n"
            "calls = []\n"
            "def new(cls, *args, **kwargs):\n"
            "    calls.append(list(kwargs))\n"
            "    return object.__new__(cls)\n"
            "PolicyResult.__new__ = staticmethod(new)\n"
            "result = ResourcePolicy().evaluate({})\n"
            "print(type(result).__name__, result.reason, calls)\n"
        )
        assert run_fresh(code) == ("PolicyResult Sufficient CPU resources available "
                               "[['state', 'target', 'reason', 'metrics']]\n")

    @pytest.mark.parametrize("watching", WATCHERS)
    def test_what_watches_calls_sees_the_result_class_initialised(self, policy, watching):
        codes = []
        policy.evaluate({})  # a call that has run before anything watches
        with watching(codes):
            policy.evaluate({})
        assert PolicyResult.__init__.__code__ in codes

    def test_logger_is_read_when_used(self, policy, monkeypatch):
        lines = []

        class Logger:
            def error(self, *args):
                lines.append(args)

        monkeypatch.setattr(policies, "logger", Logger())
        policy.evaluate({"cpu": None})
        assert lines == [("Error evaluating resource policy: 'NoneType' object has no attribute 'get'",)]

    def test_failing_logger_passes_through(self, policy, monkeypatch):
        handled = []

        class Logger:
            def error(self, message):
                handled.append(sys.exc_info()[1])
                raise OSError("disk full")

        monkeypatch.setattr(policies, "logger", Logger())
        with pytest.raises(OSError, match="disk full") as info:
            policy.evaluate({"cpu": None})
        # As inside an except block: the error being handled is the context.
        assert type(info.value.__context__) is AttributeError and handled == [info.value.__context__]

    def test_handled_error_does_not_outlive_evaluate(self, policy):
        policy.evaluate({"cpu": None})
        assert sys.exc_info() == (None, None, None)

    def test_failing_error_result_passes_through(self, policy, monkeypatch, caplog):
        def broken(**fields):
            raise ValueError("no record")

        monkeypatch.setattr(policies, "PolicyResult", broken)
        with pytest.raises(ValueError, match="no record") as info:
            policy.evaluate({})
        assert log_lines(caplog) == [error_line("no record")]
        assert info.value.__context__.args == ("no record",)


class TestRememberedReads:
    """Names, members, thresholds and the result class may be remembered between calls
    while nothing about them changed; any change is seen at the very next read."""

    def test_module_global_replaced_and_removed_between_calls(self, policy, monkeypatch, caplog):
        assert decided(policy.evaluate({})) == CPU
        monkeypatch.setattr(policies, "PolicyResult", lambda **fields: ("made", fields["reason"]))
        assert policy.evaluate({}) == ("made", "Sufficient CPU resources available")
        monkeypatch.undo()
        assert type(policy.evaluate({})) is PolicyResult
        monkeypatch.delattr(policies, "ExecutionTarget")
        with pytest.raises(NameError, match="name 'ExecutionTarget' is not defined") as info:
            policy.evaluate({})
        assert type(info.value.__context__) is NameError
        assert log_lines(caplog) == [error_line("name 'ExecutionTarget' is not defined")]

    def test_namespace_with_a_key_that_is_no_text(self, policy, monkeypatch):
        monkeypatch.setitem(vars(policies), 1, "not a name")
        assert decided(policy.evaluate({})) == CPU
        monkeypatch.setattr(policies, "PolicyResult", lambda **fields: "made")
        assert policy.evaluate({}) == "made"

    def test_member_replaced_in_the_class_namespace(self, policy, monkeypatch):
        class State(enum.Enum):
            AVAILABLE, CONSTRAINED, CRITICAL = "available", "constrained", "critical"

        monkeypatch.setattr(policies, "ResourceState", State)
        assert policy.evaluate({}).state is State.AVAILABLE
        type.__setattr__(State, "AVAILABLE", "replaced")  # past EnumType's own guard
        assert policy.evaluate({}).state == "replaced"

    def test_attribute_given_to_the_metaclass(self, policy, monkeypatch):
        class Meta(enum.EnumMeta):
            pass

        class Target(enum.Enum, metaclass=Meta):
            LOCAL_CPU, LOCAL_GPU, CLOUD = "local_cpu", "local_gpu", "cloud"

        monkeypatch.setattr(policies, "ExecutionTarget", Target)
        assert policy.evaluate({}).target is Target.LOCAL_CPU
        Meta.LOCAL_CPU = property(lambda cls: "from the metaclass")
        assert policy.evaluate({}).target == "from the metaclass"

    def test_class_attribute_whose_type_becomes_a_descriptor(self, policy, monkeypatch):
        class Marker:
            pass

        marker = Marker()
        monkeypatch.setattr(policies, "ResourceState", type("States", (), {"AVAILABLE": marker}))
        assert policy.evaluate({}).state is marker
        Marker.__get__ = lambda self, obj, owner: "described"
        assert policy.evaluate({}).state == "described"

    @pytest.mark.parametrize(
        "change",
        [
            lambda p: p.thresholds.__setitem__("cpu_percent", 50.0),
            lambda p: setattr(p, "thresholds", {**p.thresholds, "cpu_percent": 50.0}),
            lambda p: setattr(p, "__dict__", {"thresholds": {**p.thresholds, "cpu_percent": 50.0}}),
            lambda p: setattr(p, "__class__", type("Lower", (ResourcePolicy,), {
                "thresholds": property(lambda self: {**vars(self)["thresholds"], "cpu_percent": 50.0})})),
        ],
        ids=["entry", "dictionary", "namespace", "class"],
    )
    def test_thresholds_changed_between_calls(self, policy, change):
        metrics = {"cpu": {"usage_percent": 60}}
        assert decided(policy.evaluate(metrics)) == CPU
        change(policy)
        assert decided(policy.evaluate(metrics)) == CONSTRAINED

    def test_thresholds_made_a_property_of_the_class(self, policy, monkeypatch):
        metrics = {"cpu": {"usage_percent": 60}}
        assert decided(policy.evaluate(metrics)) == CPU
        lower = {**policy.thresholds, "cpu_percent": 50.0}
        monkeypatch.setattr(ResourcePolicy, "thresholds", property(lambda self: lower), raising=False)
        assert decided(policy.evaluate(metrics)) == CONSTRAINED

    def test_threshold_removed_between_calls(self, policy, caplog):
        assert decided(policy.evaluate({})) == CPU
        del policy.thresholds["cpu_percent"]
        assert policy.evaluate({}).reason == "Error evaluating resources: 'cpu_percent'"
        assert log_lines(caplog) == [error_line("'cpu_percent'")]

    def test_own_attribute_access_sees_every_read(self):
        class Counting(ResourcePolicy):
            reads = 0

            def __getattribute__(self, name):
                if name == "thresholds":
                    type(self).reads += 1
                return super().__getattribute__(name)

        policy = Counting()
        for _ in range(3):
            assert decided(policy.evaluate({})) == CPU
        assert Counting.reads == 15  # five tests read the thresholds, at each call

    def test_key_with_its_own_equality_takes_part_in_every_read(self, policy):
        class Collider:
            calls = 0

            def __hash__(self):
                return hash("critical_cpu")

            def __eq__(self, other):
                Collider.calls += 1
                return False

        policy.thresholds = {Collider(): 0.0, **policy.thresholds}  # probed before "critical_cpu"
        Collider.calls = 0
        policy.thresholds["critical_cpu"]
        per_read, Collider.calls = Collider.calls, 0
        for _ in range(3):
            assert decided(policy.evaluate({})) == CPU
        assert per_read and Collider.calls == 3 * per_read

    def test_replaced_code_of_the_generated_init_is_run(self, policy):
        def marked(self, state, target, reason, metrics):
            self.state, self.target, self.reason, self.metrics = state, target, reason, "marked"

        init = PolicyResult.__init__
        original = init.__code__
        assert policy.evaluate({}).metrics == {}
        init.__code__ = marked.__code__
        try:
            assert policy.evaluate({}).metrics == "marked"
        finally:
            init.__code__ = original
        assert policy.evaluate({}).metrics == {}
