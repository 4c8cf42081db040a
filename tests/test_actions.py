"""ActionType and ResourceAction.execute."""

import asyncio
import copy
import enum
import gc
import logging
import sys
import textwrap
import types
from typing import Any, Dict

import pytest

from quenda.agents.resource_monitor import ResourceMonitor, actions
from quenda.agents.resource_monitor.actions import ActionType, ResourceAction
from quenda.agents.resource_monitor.policies import ExecutionTarget, PolicyResult, ResourcePolicy, ResourceState

LOGGER = "quenda.agents.resource_monitor.actions"
S, T = ResourceState, ExecutionTarget
NORMAL_KEYS = ["state", "target", "reason", "actions", "state_changed", "metrics"]
ERROR_ACTIONS = [{"type": "route", "target": "cloud", "priority": "high"}]


def drive(coro):
    """Runs a coroutine that must finish at its first resumption."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


def run(action, result):
    return drive(action.execute(result))


def policy_result(state=S.AVAILABLE, target=T.LOCAL_CPU, reason="why", metrics=None):
    return PolicyResult(state=state, target=target, reason=reason, metrics={} if metrics is None else metrics)


def error_form(text):
    return {"error": text, "state": "constrained", "target": "cloud",
            "reason": "Error in action execution - defaulting to cloud", "actions": ERROR_ACTIONS}


def log_lines(caplog):
    return [(r.name, r.levelno, r.msg, r.args, r.exc_info) for r in caplog.records]


def error_line(text):
    return (LOGGER, logging.ERROR, "Error executing resource action: " + text, (), None)


@pytest.fixture
def action():
    return ResourceAction()


class TestModule:
    def test_load_order_and_logger(self):
        names = [n for n in vars(actions) if not n.startswith("__")]
        assert names == ["Dict", "Any", "Optional", "Enum", "logging", "PolicyResult", "ExecutionTarget",
                         "ResourceState", "logger", "ActionType", "ResourceAction"]
        assert actions.logger is logging.getLogger(LOGGER)
        assert actions.PolicyResult is PolicyResult and actions.ResourceState is S and actions.ExecutionTarget is T

    def test_action_type(self):
        assert issubclass(ActionType, enum.Enum) and ActionType.__module__ == LOGGER
        assert [(m.name, m.value) for m in ActionType] == [
            ("ROUTE", "route"), ("NOTIFY", "notify"), ("THROTTLE", "throttle"), ("OPTIMIZE", "optimize")]
        assert ActionType("notify") is ActionType.NOTIFY and ActionType.ROUTE != "route"

        class Plain(enum.Enum):
            A = "a"

        assert ActionType.__doc__ == Plain.__doc__

    def test_resource_action_class(self, action):
        assert ResourceAction.__doc__ == "Handles actions based on policy decisions"
        assert ResourceAction.__bases__ == (object,) and ResourceAction.__module__ == LOGGER
        assert vars(action) == {"current_state": None, "current_target": None}
        assert list(vars(action)) == ["current_state", "current_target"]
        with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
            ResourceAction(1)

    def test_execute_is_a_documented_coroutine_function(self):
        assert asyncio.iscoroutinefunction(ResourceAction.execute)
        assert ResourceAction.execute.__doc__.splitlines() == [
            "Execute appropriate actions based on policy result", "", "Returns:",
            "    Dict containing action results and recommendations"]
        assert ResourceAction.execute.__annotations__ == {"policy_result": PolicyResult, "return": Dict[str, Any]}

    @pytest.mark.parametrize(
        "policies, error",
        [
            ("types.ModuleType('quenda.agents.resource_monitor.policies')",
             "ImportError: cannot import name 'PolicyResult' from 'quenda.agents.resource_monitor.policies' "
             "(unknown location)"),
            ("types.SimpleNamespace(PolicyResult=1, ExecutionTarget=2)",
             "ImportError: cannot import name 'ResourceState' from 'quenda.agents.resource_monitor.policies'"),
            ("None", "ModuleNotFoundError: import of quenda.agents.resource_monitor.policies halted"),
        ],
    )
    def test_load_fails_without_policies(self, run_fresh, policies, error):
        code = (
            "import sys, types\n"
            f"sys.modules['quenda.agents.resource_monitor.policies'] = {policies}\n"
            "try:\n"
            "    import quenda.agents.resource_monitor.actions\n"
            "except ImportError as e:\n"
            "    print(f'{type(e).__name__}: {e}')\n"
            "    print('quenda.agents.resource_monitor.actions' in sys.modules)\n"
        )
        message, loaded = run_fresh(code).splitlines()
        assert message.startswith(error) and loaded == "False"


class TestCoroutine:
    def test_calling_only_creates_the_coroutine(self, action):
        coro = action.execute(policy_result())
        assert asyncio.iscoroutine(coro) and action.current_state is None
        assert drive(coro)["state"] == "available" and action.current_state is S.AVAILABLE
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)

    def test_awaited_on_the_event_loop(self, action):
        async def main():
            first = await action.execute(policy_result=policy_result())
            second = await asyncio.gather(*(action.execute(policy_result()) for _ in range(3)))
            return [first["state_changed"]] + [r["state_changed"] for r in second]

        assert asyncio.run(main()) == [True, False, False, False]

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, "ResourceAction.execute() missing 1 required positional argument: 'policy_result'"),
            ((1, 2), {}, "ResourceAction.execute() takes 2 positional arguments but 3 were given"),
            ((), {"result": 1}, "ResourceAction.execute() got an unexpected keyword argument 'result'"),
        ],
    )
    def test_wrong_arguments_fail_at_the_call(self, action, caplog, args, kwargs, message):
        with pytest.raises(TypeError) as info:
            action.execute(*args, **kwargs)
        assert str(info.value) == message
        assert caplog.records == [] and action.current_state is None


ROUTE_CLOUD_HIGH = {"type": "route", "target": "cloud", "priority": "high"}
NOTIFY = {"type": "notify", "message": "System resources critical - forcing cloud execution", "level": "error"}
THROTTLE = {"type": "throttle", "level": "moderate"}


def route(target, priority):
    return {"type": "route", "target": target, "priority": priority}


def optimize(what):
    return {"type": "optimize", "action": what}


PLANS = [
    (S.CRITICAL, T.CLOUD, [ROUTE_CLOUD_HIGH, NOTIFY, optimize("terminate_intensive_tasks")]),
    (S.CRITICAL, T.LOCAL_GPU, [ROUTE_CLOUD_HIGH, NOTIFY, optimize("terminate_intensive_tasks")]),
    (S.CRITICAL, T.LOCAL_CPU, [ROUTE_CLOUD_HIGH, NOTIFY, optimize("terminate_intensive_tasks")]),
    (S.CONSTRAINED, T.CLOUD, [route("cloud", "medium"), THROTTLE, optimize("reduce_batch_size")]),
    (S.CONSTRAINED, T.LOCAL_CPU, [route("local_cpu", "medium"), THROTTLE, optimize("reduce_batch_size")]),
    (S.CONSTRAINED, T.LOCAL_GPU, [route("local_gpu", "medium"), THROTTLE, optimize("reduce_batch_size")]),
    (S.AVAILABLE, T.LOCAL_GPU, [route("local_gpu", "normal"), optimize("enable_gpu_acceleration")]),
    (S.AVAILABLE, T.LOCAL_CPU, [route("local_cpu", "normal")]),
    (S.AVAILABLE, T.CLOUD, [route("cloud", "normal")]),
]


@pytest.mark.parametrize("state, target, plan", PLANS)
def test_plan_for_each_state_and_target(action, caplog, state, target, plan):
    metrics = {"cpu": {"usage_percent": 1.0}}
    response = run(action, policy_result(state, target, "the reason", metrics))
    assert list(response) == NORMAL_KEYS
    assert response == {"state": state.value, "target": target.value, "reason": "the reason", "actions": plan,
                        "state_changed": True, "metrics": metrics}
    assert response["metrics"] is metrics
    assert action.current_state is state and action.current_target is target
    assert [list(entry) for entry in response["actions"]] == [list(entry) for entry in plan]
    assert caplog.records == []


def test_plan_of_real_evaluations(action):
    policy = ResourcePolicy()
    assert run(action, policy.evaluate({"gpu": {"available": True, "utilization": 0.2}}))["actions"] == [
        route("local_gpu", "normal"), optimize("enable_gpu_acceleration")]
    assert run(action, policy.evaluate({"cpu": None}))["actions"] == [
        route("cloud", "medium"), THROTTLE, optimize("reduce_batch_size")]


def test_change_test(action):
    sequence = [
        ((S.AVAILABLE, T.LOCAL_CPU), True),
        ((S.AVAILABLE, T.LOCAL_CPU), False),
        ((S.AVAILABLE, T.LOCAL_GPU), True),
        ((S.CONSTRAINED, T.LOCAL_GPU), True),
        ((S.CONSTRAINED, T.LOCAL_GPU), False),
        ((S.CRITICAL, T.CLOUD), True),
        ((S.CRITICAL, T.CLOUD), False),
    ]
    for (state, target), changed in sequence:
        assert run(action, policy_result(state, target))["state_changed"] is changed
        assert (action.current_state, action.current_target) == (state, target)


def test_change_test_uses_inequality_without_identity_shortcut(action):
    nan = float("nan")

    class Valued(float):
        value = "odd"

    same = Valued(nan)
    action.current_state = same
    action.current_target = T.CLOUD
    response = run(action, policy_result(same, T.CLOUD))
    assert response["state_changed"] is True  # nan != nan
    assert response["state"] == "odd" and response["actions"] == [route("cloud", "normal")]


def test_comparisons_use_each_operands_own_operators(action, monkeypatch):
    class Anything:
        value = "any"

        def __eq__(self, other):
            return True

        def __ne__(self, other):
            return False

    action.current_state, action.current_target = S.AVAILABLE, T.LOCAL_CPU
    response = run(action, policy_result(Anything(), T.LOCAL_CPU))
    assert response["state_changed"] is False and response["state"] == "any"
    assert response["actions"][0] == ROUTE_CLOUD_HIGH  # equal to ResourceState.CRITICAL
    monkeypatch.setattr(actions, "ResourceState", types.SimpleNamespace(CRITICAL=Anything()))
    assert run(action, policy_result(S.AVAILABLE, T.LOCAL_CPU))["actions"][0] == ROUTE_CLOUD_HIGH


def recording_result(reads, state, target):
    """A policy result that appends "state" or "target" to `reads` at each read of them."""

    class Result:
        reason, metrics = "r", {}

        @property
        def state(self):
            reads.append("state")
            return state

        @property
        def target(self):
            reads.append("target")
            return target

    return Result()


def test_targets_are_compared_only_when_states_are_equal(action):
    reads = []
    drive(action.execute(recording_result(reads, S.AVAILABLE, T.LOCAL_CPU)))
    assert reads[:3] == ["state", "state", "target"]  # changed: remember state, then target
    reads.clear()
    drive(action.execute(recording_result(reads, S.AVAILABLE, T.LOCAL_CPU)))
    assert reads[:4] == ["state", "target", "state", "target"]


def test_plan_reads_the_result_before_each_member(action, monkeypatch):
    reads = []

    class Members:
        def __init__(self, enumeration):
            self.enumeration = enumeration

        def __getattr__(self, name):
            reads.append(name)
            return getattr(self.enumeration, name)

    action.current_state, action.current_target = S.AVAILABLE, T.LOCAL_GPU
    monkeypatch.setattr(actions, "ResourceState", Members(S))
    monkeypatch.setattr(actions, "ExecutionTarget", Members(T))
    run(action, recording_result(reads, S.AVAILABLE, T.LOCAL_GPU))
    assert reads[4:12] == ["state", "CRITICAL", "state", "CONSTRAINED", "state", "AVAILABLE", "target", "LOCAL_GPU"]


@pytest.mark.parametrize(
    "gpu, info",
    [
        (None, None),
        ({}, None),
        ({"available": False, "name": "x"}, None),
        ({"available": 0}, None),
        ({"available": ""}, None),
        ({"available": None}, None),
        ({"name": "no availability"}, None),
        ({"available": True}, {"name": "Unknown", "type": "Unknown", "metal_support": False}),
        ({"available": 1, "name": None, "type": None, "metal_support": None},
         {"name": None, "type": None, "metal_support": None}),
        ({"available": "yes", "utilization": 0.0}, {"name": "Unknown", "type": "Unknown", "metal_support": False,
                                                    "utilization": 0.0}),
        ({"available": True, "utilization": None, "memory_utilization": None},
         {"name": "Unknown", "type": "Unknown", "metal_support": False}),
        ({"available": True, "memory_utilization": 0, "utilization": 0.42, "name": "Arc", "type": "intel",
          "metal_support": True, "performance": {"utilization": 42}},
         {"name": "Arc", "type": "intel", "metal_support": True, "utilization": 0.42, "memory_utilization": 0}),
    ],
)
def test_gpu_info(action, gpu, info):
    metrics = {} if gpu is None else {"gpu": gpu}
    before = copy.deepcopy(metrics)
    response = run(action, policy_result(metrics=metrics))
    if info is None:
        assert list(response) == NORMAL_KEYS
    else:
        assert list(response) == NORMAL_KEYS + ["gpu_info"]
        assert response["gpu_info"] == info and list(response["gpu_info"]) == list(info)
    assert response["metrics"] is metrics and metrics == before


def test_gpu_section_of_any_mapping_with_get(action):
    calls = []

    class Section:
        def get(self, key, default):
            calls.append((key, default))
            return {"available": True, "utilization": 0.5}.get(key, default)

    class Metrics:
        def get(self, key, default):
            calls.append((key, default))
            return Section()

    response = run(action, policy_result(metrics=Metrics()))
    assert response["gpu_info"] == {"name": "Unknown", "type": "Unknown", "metal_support": False,
                                    "utilization": 0.5}
    assert calls == [("gpu", {}), ("available", False), ("name", "Unknown"), ("type", "Unknown"),
                     ("metal_support", False), ("utilization", None), ("memory_utilization", None)]


def test_response_holds_the_callers_dictionary(action):
    metrics = {"gpu": {"available": False}}
    response = run(action, policy_result(metrics=metrics))
    metrics["later"] = True
    assert response["metrics"] is metrics and response["metrics"]["later"] is True


def test_metrics_are_read_twice(action):
    reads = []

    class Result:
        state, target, reason = S.AVAILABLE, T.CLOUD, "r"

        @property
        def metrics(self):
            reads.append(1)
            return {}

    run(action, Result())
    assert len(reads) == 2


class Attrs:
    """An argument offering only the attributes given."""

    def __init__(self, **attributes):
        vars(self).update(attributes)


class FailingTarget:
    state, reason, metrics = S.CRITICAL, "r", {}

    @property
    def target(self):
        raise LookupError("no target")


class NoGet:
    pass


ERRORS = [
    # (argument, error text, remembered state, remembered target), starting from (AVAILABLE, LOCAL_CPU)
    (policy_result(S.CRITICAL, T.LOCAL_GPU, metrics={"gpu": None}), "'NoneType' object has no attribute 'get'",
     S.CRITICAL, T.LOCAL_GPU),
    (policy_result(S.CONSTRAINED, T.CLOUD, metrics={"gpu": [1]}), "'list' object has no attribute 'get'",
     S.CONSTRAINED, T.CLOUD),
    (policy_result("critical", T.CLOUD), "'str' object has no attribute 'value'", "critical", T.CLOUD),
    (policy_result(S.AVAILABLE, "local_gpu"), "'str' object has no attribute 'value'", S.AVAILABLE, "local_gpu"),
    (Attrs(state=S.CONSTRAINED, target=T.CLOUD, reason="r", metrics=5), "'int' object has no attribute 'get'",
     S.CONSTRAINED, T.CLOUD),
    (Attrs(state=S.CONSTRAINED, target=T.CLOUD, reason="r", metrics=NoGet()),
     "'NoGet' object has no attribute 'get'", S.CONSTRAINED, T.CLOUD),
    (Attrs(state=S.CONSTRAINED, target=T.CLOUD, metrics={}), "'Attrs' object has no attribute 'reason'",
     S.CONSTRAINED, T.CLOUD),
    (Attrs(target=T.CLOUD), "'Attrs' object has no attribute 'state'", S.AVAILABLE, T.LOCAL_CPU),
    (None, "'NoneType' object has no attribute 'state'", S.AVAILABLE, T.LOCAL_CPU),
    (FailingTarget(), "no target", S.CRITICAL, T.LOCAL_CPU),
]


@pytest.mark.parametrize("argument, text, state, target", ERRORS)
def test_error_form_and_what_stays_remembered(action, caplog, argument, text, state, target):
    run(action, policy_result(S.AVAILABLE, T.LOCAL_CPU))
    response = run(action, argument)
    assert response == error_form(text) and list(response) == ["error", "state", "target", "reason", "actions"]
    assert (action.current_state, action.current_target) == (state, target)
    assert log_lines(caplog) == [error_line(text)]


def test_gpu_entry_that_fails_its_truth_test(action, caplog):
    class BadBool:
        def __bool__(self):
            raise ValueError("100% undecidable")

    response = run(action, policy_result(S.CRITICAL, T.CLOUD, metrics={"gpu": {"available": BadBool()}}))
    assert response == error_form("100% undecidable")
    assert (action.current_state, action.current_target) == (S.CRITICAL, T.CLOUD)
    assert log_lines(caplog) == [error_line("100% undecidable")]


def test_error_form_is_built_from_the_members(action, monkeypatch):
    class Target(enum.Enum):
        CLOUD = "elsewhere"

    monkeypatch.setattr(actions, "ExecutionTarget", Target)
    response = run(action, None)
    assert response["target"] == "elsewhere" and response["actions"][0]["target"] == "elsewhere"


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, asyncio.CancelledError, GeneratorExit])
def test_non_ordinary_errors_pass_through(action, caplog, exc):
    class Interrupting:
        state, target, reason = S.AVAILABLE, T.CLOUD, "r"

        @property
        def metrics(self):
            raise exc("stop")

    with pytest.raises(exc, match="stop"):
        run(action, Interrupting())
    assert caplog.records == []
    assert (action.current_state, action.current_target) == (S.AVAILABLE, T.CLOUD)


def test_failing_logger_passes_through(action, monkeypatch):
    handled = []

    class Logger:
        def error(self, message):
            handled.append(sys.exc_info()[1])
            raise OSError("log closed")

    monkeypatch.setattr(actions, "logger", Logger())
    with pytest.raises(OSError, match="log closed") as info:
        run(action, None)
    # As inside an except block: the error being handled is the context.
    assert type(info.value.__context__) is AttributeError and handled == [info.value.__context__]
    run(ResourceAction(), policy_result())
    assert sys.exc_info() == (None, None, None)


def test_real_machine_metrics_through_evaluate_and_execute(action, caplog):
    metrics = ResourceMonitor().collect_metrics()
    before = copy.deepcopy(metrics)
    result = ResourcePolicy().evaluate(metrics)
    assert result.metrics is metrics and result.state in S and result.target in T
    response = asyncio.run(action.execute(result))
    assert response["state"] == result.state.value and response["target"] == result.target.value
    assert response["reason"] == result.reason and response["metrics"] is metrics
    assert response["state_changed"] is True
    assert response["actions"][0]["type"] == "route"
    assert ("gpu_info" in response) == bool(metrics["gpu"]["available"])
    assert metrics == before
    assert caplog.records == []


class TestRememberedReads:
    """Module names, enumeration members and their values may be remembered between calls
    while nothing about them changed; any change is seen at the very next call."""

    @pytest.fixture
    def kinds(self, monkeypatch):
        class Kind(enum.Enum):
            ROUTE, NOTIFY, THROTTLE, OPTIMIZE = "route", "notify", "throttle", "optimize"

        monkeypatch.setattr(actions, "ActionType", Kind)
        return Kind

    def test_member_value_changed_between_calls(self, action, kinds):
        assert run(action, policy_result())["actions"] == [route("local_cpu", "normal")]
        kinds.ROUTE._value_ = "moved"
        assert run(action, policy_result())["actions"] == [{"type": "moved", "target": "local_cpu",
                                                            "priority": "normal"}]

    def test_value_property_of_the_class_replaced(self, action, kinds, monkeypatch):
        assert run(action, policy_result())["actions"][0]["type"] == "route"
        monkeypatch.setattr(kinds, "value", property(lambda member: "own " + member._value_), raising=False)
        assert run(action, policy_result())["actions"][0]["type"] == "own route"

    def test_member_replaced_in_the_class_namespace(self, action, monkeypatch):
        class Target(enum.Enum):
            LOCAL_CPU, LOCAL_GPU, CLOUD = "local_cpu", "local_gpu", "cloud"

        monkeypatch.setattr(actions, "ExecutionTarget", Target)
        assert run(action, policy_result(S.CRITICAL))["actions"][0] == ROUTE_CLOUD_HIGH
        type.__setattr__(Target, "CLOUD", Target.LOCAL_GPU)  # past EnumType's own guard
        assert run(action, policy_result(S.CRITICAL))["actions"][0] == route("local_gpu", "high")

    def test_enumeration_replaced_between_calls(self, action, monkeypatch):
        assert run(action, policy_result(S.CRITICAL))["actions"][0] == ROUTE_CLOUD_HIGH

        class Target(enum.Enum):
            CLOUD = "elsewhere"

        monkeypatch.setattr(actions, "ExecutionTarget", Target)
        assert run(action, policy_result(S.CRITICAL))["actions"][0] == route("elsewhere", "high")


class TestFieldReads:
    """A field of the result read again within one call is the field as it is then: a change
    made meanwhile to the result, its namespace or its class shows at the next read."""

    class Constrained(PolicyResult):
        state = property(lambda self: S.CONSTRAINED)

    @staticmethod
    def set_by_warm_code(result, state):
        def set_state(result, state):
            result.state = state  # specialised by the interpreter after a few runs

        for _ in range(100):
            set_state(policy_result(), S.CRITICAL)
        set_state(result, state)

    CHANGES = {
        "field set": lambda result, monkeypatch: setattr(result, "state", S.CONSTRAINED),
        "field set by specialised code": lambda result, monkeypatch: TestFieldReads.set_by_warm_code(
            result, S.CONSTRAINED),
        "namespace replaced": lambda result, monkeypatch: setattr(
            result, "__dict__", dict(vars(result), state=S.CONSTRAINED)),
        "class gains a property": lambda result, monkeypatch: monkeypatch.setattr(
            PolicyResult, "state", property(lambda self: S.CONSTRAINED), raising=False),
        "class changed": lambda result, monkeypatch: setattr(result, "__class__", TestFieldReads.Constrained),
    }

    @pytest.mark.parametrize("change", CHANGES)
    def test_change_between_two_reads_of_a_field(self, action, monkeypatch, change):
        result = policy_result(S.AVAILABLE, T.LOCAL_GPU)
        run(action, result)  # its fields read before, and again below before the change

        class Members:
            def __getattr__(self, name):
                if name == "CRITICAL":  # read after the first test's read of the state
                    self.CHANGES[change](result, monkeypatch)
                return getattr(S, name)

        Members.CHANGES = self.CHANGES
        monkeypatch.setattr(actions, "ResourceState", Members())
        response = run(action, result)
        assert response["state"] == "constrained" and response["state_changed"] is False
        assert response["actions"] == [route("local_gpu", "medium"), THROTTLE, optimize("reduce_batch_size")]
        assert action.current_state is S.AVAILABLE

    def test_field_deleted_after_reads(self, action, caplog):
        result = policy_result()
        for _ in range(3):
            assert run(action, result)["reason"] == "why"
        del result.reason
        assert run(action, result) == error_form("'PolicyResult' object has no attribute 'reason'")
        result.reason = "back"
        assert run(action, result)["reason"] == "back"

    def test_fields_holding_one_object_are_each_read(self, action):
        # Two fields, one object: a changed field is read as changed, the other as it was.
        shared = {}
        result = policy_result(reason=shared, metrics=shared)
        for _ in range(3):
            run(action, result)
        result.metrics = {"gpu": {"available": True, "name": "g"}}
        response = run(action, result)
        assert response["reason"] is shared and response["metrics"] is result.metrics
        assert response["gpu_info"]["name"] == "g"

    def test_results_made_one_after_another_are_each_read(self, action):
        # Each result is freed before the next, which the allocator then tends to place
        # where it was, its namespace too.
        for i in range(300):
            state, target = list(S)[i % 3], list(T)[i % 2]
            response = run(action, policy_result(state, target, f"reason {i}"))
            assert (response["state"], response["target"], response["reason"]) == (
                state.value, target.value, f"reason {i}")

    def test_namespace_with_a_key_of_its_own_comparison(self):
        # Where a key's __eq__ takes part in finding the state, each read runs it.
        compared = []

        class Key(str):
            def __hash__(self):
                return hash("state")

            def __eq__(self, other):
                compared.append(other)
                return False

        result = policy_result(S.AVAILABLE, T.LOCAL_CPU)
        namespace = vars(result)
        state = namespace.pop("state")
        namespace[Key("other")] = None  # where a lookup of "state" looks first
        namespace["state"] = state
        compared.clear()
        assert result.state is S.AVAILABLE
        per_read = len(compared)  # a lookup may pass that key more than once, as the hash seed has it
        compared.clear()
        response = run(ResourceAction(), result)
        reads = []
        assert run(ResourceAction(), recording_result(reads, S.AVAILABLE, T.LOCAL_CPU)) == dict(
            response, reason="r", metrics={})
        assert per_read and compared == ["state"] * (per_read * reads.count("state")) and reads.count("state") > 1


class TestDisplays:
    """Every dict of a response is what inserting its entries one by one into a new dict
    gives, at each call: the same entries, table size and GC tracking."""

    @staticmethod
    def inserted(d):
        made = {}
        for key, value in d.items():
            made[key] = value
        return made

    CALLS = [
        (S.AVAILABLE, T.LOCAL_GPU, {"gpu": {"available": True, "name": "A", "type": "t", "utilization": 0.5}}),
        (S.AVAILABLE, T.LOCAL_GPU, {"gpu": {"available": True, "name": None, "metal_support": True}}),
        (S.CRITICAL, T.CLOUD, {}),
        (S.CONSTRAINED, T.LOCAL_CPU, {}),
        (S.CONSTRAINED, T.CLOUD, {}),
        (S.AVAILABLE, T.LOCAL_CPU, {}),
        (S.AVAILABLE, T.CLOUD, {}),
    ]

    def test_dicts_as_inserted(self, action):
        for state, target, metrics in self.CALLS * 2:
            for response in run(action, policy_result(state, target, "why", metrics)), run(action, None):
                made = [response, *response["actions"]] + ([response["gpu_info"]] if "gpu_info" in response else [])
                for d in made:
                    expected = self.inserted(d)
                    assert list(d.items()) == list(expected.items())
                    assert sys.getsizeof(d) == sys.getsizeof(expected)
                    assert gc.is_tracked(d) == gc.is_tracked(expected)

    def test_each_call_gives_its_own_values(self, action, monkeypatch):
        calls = [("A", "first", True, "cuda"), ("B", "second", False, "cuda"), (None, "third", False, "metal")]
        for name, reason, changed, kind in calls:
            metrics = {"gpu": {"available": True, "name": name, "type": kind}}
            response = run(action, policy_result(S.AVAILABLE, T.LOCAL_GPU, reason, metrics))
            assert response["reason"] is reason and response["metrics"] is metrics
            assert response["state_changed"] is changed
            assert response["gpu_info"] == {"name": name, "type": kind, "metal_support": False}

        class Kind(enum.Enum):
            ROUTE, NOTIFY, THROTTLE, OPTIMIZE = "r", "n", "t", "o"

        monkeypatch.setattr(actions, "ActionType", Kind)
        assert run(action, policy_result(S.CRITICAL, T.CLOUD))["actions"] == [
            {"type": "r", "target": "cloud", "priority": "high"},
            {"type": "n", "message": "System resources critical - forcing cloud execution", "level": "error"},
            {"type": "o", "action": "terminate_intensive_tasks"}]

    def test_no_value_is_kept_alive(self, run_fresh):
        # In a process of its own, so that its calls are the first of each display.
        code = textwrap.dedent("""\
            import gc, weakref
            from quenda.agents.resource_monitor.actions import ResourceAction
            from quenda.agents.resource_monitor.policies import PolicyResult, ResourceState, ExecutionTarget

            class Text(str):
                pass

            class Metrics(dict):
                pass

            texts = [Text("why"), Text("gpu"), Text("cuda")]
            metrics = Metrics(gpu={"available": True, "name": texts[1], "type": texts[2]})
            refs = [weakref.ref(o) for o in texts + [metrics]]
            try:
                ResourceAction().execute(
                    PolicyResult(ResourceState.AVAILABLE, ExecutionTarget.LOCAL_GPU, texts[0], metrics)).send(None)
            except StopIteration as stop:
                assert stop.value["gpu_info"] == {"name": "gpu", "type": "cuda", "metal_support": False}
            del texts, metrics
            gc.collect()
            print([ref() for ref in refs])
        """)
        assert run_fresh(code) == "[None, None, None, None]\n"
