"""Each loaded module object has its own state: a module loaded twice gives two independent
modules, either copy may be freed, and a subinterpreter's copy leaves the main one alone."""

import textwrap

import pytest

# Per module: code defining `probe(m)`, which reads module globals through the module's
# functions, and a patch of the second copy `m` that changes what the probe gives.
MODULES = {
    "quenda.models.roster": (
        "def probe(m): return len(m.get_roster('claude'))",
        "m.SUPPORTED_CLAUDE_MODELS = []",
    ),
    "quenda.agents.resource_monitor.policies": (
        "def probe(m): return str(m.ResourcePolicy().evaluate({}).target)",
        "m.ExecutionTarget = type('T', (), {'LOCAL_CPU': 'patched'})",
    ),
    "quenda.agents.resource_monitor.actions": (
        "import asyncio\n"
        "from quenda.agents.resource_monitor.policies import ResourcePolicy\n"
        "def probe(m):\n"
        "    plan = asyncio.run(m.ResourceAction().execute(ResourcePolicy().evaluate({})))\n"
        "    return plan['actions'][0]['type']",
        "m.ActionType = type('A', (), {'ROUTE': type('V', (), {'value': 'patched'})()})",
    ),
    "quenda.cli.commands.agents": (
        "import contextlib, io\n"
        "def probe(m):\n"
        "    out = io.StringIO()\n"
        "    with contextlib.redirect_stdout(out):\n"
        "        m.print_info('x')\n"
        "    return out.getvalue()",
        "m.print = lambda *args, **kwargs: None",
    ),
    "quenda.core.websocket": (
        "def probe(m): return len(m.WebSocketManager().subscriptions)",
        "m.WebSocketMessageType = []",
    ),
    "quenda.client.keystone": (
        "def probe(m): return type(m.QuendaKeystone(config_path='').config_manager).__name__",
        "m.ConfigManager = lambda path: None",
    ),
    "quenda.models.claude": (
        "def probe(m): return type(m.ClaudeModel('claude-3-haiku-20240307', api_key='k').metrics_collector).__name__",
        "m.ModelMetricsCollector = lambda: None",
    ),
}

TWICE = """
import gc, importlib, sys
{setup}
first = importlib.import_module({name!r})
before = probe(first)
del sys.modules[{name!r}]
m = importlib.import_module({name!r})
assert m is not first and m.__dict__ is not first.__dict__
{patch}
# Each copy sees its own globals: the second its patch, the first none of it.
assert probe(m) != before, probe(m)
assert probe(first) == before, probe(first)
# The second copy freed and its memory reused: the first still works.
parent, _, leaf = {name!r}.rpartition(".")
sys.modules[{name!r}] = first
setattr(sys.modules[parent], leaf, first)
del m
gc.collect()
junk = [bytearray(40) for _ in range(200000)]
assert probe(first) == before, probe(first)
print("ok")
"""


@pytest.mark.parametrize("name", sorted(MODULES))
def test_a_module_loaded_twice_gives_two_independent_modules(run_fresh, name):
    setup, patch = MODULES[name]
    assert run_fresh(TWICE.format(name=name, setup=setup, patch=patch)).split() == ["ok"]


def test_the_older_copy_works_once_the_newer_is_freed(run_fresh):
    out = run_fresh(
        textwrap.dedent(
            """
            import sys, gc, importlib
            import quenda.models.roster as first
            del sys.modules["quenda.models.roster"]
            second = importlib.import_module("quenda.models.roster")
            del sys.modules["quenda.models.roster"], second
            sys.modules["quenda.models"].roster = first
            gc.collect(); junk = [bytearray(40) for _ in range(200000)]
            print(len(first.get_roster("claude")))
            """
        )
    )
    assert out.split() == ["3"]


def test_a_freed_copy_is_collected_with_its_state(run_fresh):
    out = run_fresh(
        textwrap.dedent(
            """
            import gc, importlib, sys, weakref
            import quenda.models.roster as first
            del sys.modules["quenda.models.roster"]
            second = importlib.import_module("quenda.models.roster")
            second.get_roster("claude"), second.is_model_supported("claude", "x")
            namespace = weakref.ref(second.get_roster)
            del sys.modules["quenda.models.roster"], second
            sys.modules["quenda.models"].roster = first
            gc.collect()
            print(namespace() is None)
            """
        )
    )
    assert out.split() == ["True"]


def _testcapi():
    try:
        import _testcapi
    except ImportError:
        return None
    return _testcapi if hasattr(_testcapi, "run_in_subinterp") else None


SUBINTERPRETER = '''
import gc, textwrap, _testcapi
import quenda.models.roster as roster
from quenda.agents.resource_monitor.policies import ResourcePolicy
tables = roster.get_roster("claude")
code = textwrap.dedent("""
    import quenda.models.roster as roster
    from quenda.agents.resource_monitor.policies import ResourcePolicy
    assert len(roster.get_roster("claude")) == 3
    assert ResourcePolicy().evaluate({}).reason == "Sufficient CPU resources available"
    roster.SUPPORTED_CLAUDE_MODELS = []
    assert roster.get_roster("claude") == []
""")
assert _testcapi.run_in_subinterp(code) == 0
gc.collect(); junk = [bytearray(40) for _ in range(200000)]
assert roster.get_roster("claude") is tables
print(ResourcePolicy().evaluate({}).reason)
'''


@pytest.mark.skipif(_testcapi() is None, reason="needs _testcapi.run_in_subinterp")
def test_a_legacy_subinterpreter_leaves_the_main_interpreters_modules_alone(run_fresh):
    assert run_fresh(SUBINTERPRETER).strip() == "Sufficient CPU resources available"


def test_builtins_are_the_modules_own_not_the_callers(capsys):
    from quenda.cli.commands import agents as cli

    # A Python function reads the builtins of its own module, whatever the caller's are.
    exec("cli.print_info('x')", {"cli": cli, "__builtins__": {}})
    assert "x" in capsys.readouterr().out
    calls = []
    exec("cli.print_info('y')", {"cli": cli, "__builtins__": {"print": lambda *a, **k: calls.append(a)}})
    assert calls == [] and "y" in capsys.readouterr().out


def test_a_global_missing_from_the_module_is_read_from_its_builtins(run_fresh):
    # In a process of its own: the module's namespace keeps the order of what it was given.
    out = run_fresh(
        textwrap.dedent(
            """
            import builtins, logging
            from quenda.agents.resource_monitor import policies
            lines = []
            class Logger:
                def error(self, message):
                    lines.append(message)
            builtins.logger = Logger()
            del policies.logger
            result = policies.ResourcePolicy().evaluate({"cpu": None})
            print(result.reason.startswith("Error evaluating resources: "), lines)
            """
        )
    )
    assert out.strip() == "True [\"Error evaluating resource policy: 'NoneType' object has no attribute 'get'\"]"
