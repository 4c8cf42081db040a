"""QuendaKeystone: construction, requirements, hooking models and agents, metrics, shutdown."""

import asyncio
import enum
import gc
import logging
import os
import subprocess
import sys
import threading
from collections import OrderedDict
from types import MappingProxyType, SimpleNamespace

import pytest

import quenda
from quenda.agents.base import BaseAgent
from quenda.agents.connectivity import BaseConnectivityAgent, ConnectivityAgent
from quenda.agents.resource_monitor import ResourceMonitor
from quenda.client import keystone
from quenda.client.keystone import QuendaKeystone
from quenda.config.manager import ConfigManager
from quenda.core.execution import ExecutionManager
from quenda.models.base import BaseModel, ModelType
from quenda.models.factory import ModelFactory, OllamaModel, OpenAIModel
from quenda.sessions.manager import SessionManager

LOGGER = "quenda.client.keystone"
SRC = os.path.dirname(os.path.dirname(os.path.abspath(quenda.__file__)))


def run(coro):
    return asyncio.run(coro)


def lines(caplog):
    """The client's log lines as (level, message); none may carry a traceback."""
    records = [r for r in caplog.records if r.name == LOGGER]
    assert all(r.exc_info is None and r.args == () for r in records)
    return [(r.levelname, r.getMessage()) for r in records]


# ---------------------------------------------------------------------------
# Stand-ins, made the way an application would: subclasses of the real classes
# ---------------------------------------------------------------------------


async def _stop(obj, label):
    """Shutdown behaviour a test sets on a model or agent: run `during`, wait for `gate`, then record or fail."""
    if obj.during is not None:
        await obj.during()
    if obj.gate is not None:
        await obj.gate.wait()
    if obj.fail is not None:
        raise obj.fail
    obj.journal.append(label)


class Model(BaseModel):
    """A model whose shutdown records itself in `journal`."""

    def __init__(self, model_type, model_name, journal=None):
        super().__init__(model_type, model_name)
        self.journal = journal if journal is not None else []
        self.during = self.gate = self.fail = None

    async def shutdown(self):
        await _stop(self, f"model {self.model_name}")


class Probe(BaseConnectivityAgent):
    """A connectivity agent that counts its initialisations and measures what the test sets."""

    def __init__(self, name="probe", result=None, journal=None):
        super().__init__(name)
        self.result = result
        self.journal = journal if journal is not None else []
        self.initialized = 0
        self.during = self.gate = self.fail = None

    async def initialize(self):
        self.initialized += 1

    async def measure_connection_metrics(self):
        if self.gate is not None:
            await self.gate.wait()
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    async def shutdown(self):
        await _stop(self, f"agent {self.name}")


class Monitor(ResourceMonitor):
    def __init__(self, name="monitor", journal=None):
        super().__init__(name)
        self.journal = journal if journal is not None else []
        self.during = self.gate = self.fail = None

    async def shutdown(self):
        await _stop(self, f"agent {self.name}")


class MonitorAndProbe(ResourceMonitor, BaseConnectivityAgent):
    """A resource monitor that is a connectivity agent too."""

    def __init__(self, name="both"):
        super().__init__(name)

    async def measure_connection_metrics(self):
        return {"connection_type": "loopback"}


class InfoFails:
    """Stands in for the module's logger: info lines fail, the others reach the real logger."""

    def __init__(self, real):
        self.real = real

    def info(self, message):
        raise OSError("log device full")

    def __getattr__(self, name):
        return getattr(self.real, name)


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch, caplog):
    """A temporary home directory, no update index, and the client's log lines captured."""
    path = tmp_path / "home"
    path.mkdir()
    monkeypatch.setenv("HOME", str(path))
    monkeypatch.delenv("QUENDA_UPDATE_URL", raising=False)
    caplog.set_level(logging.INFO, logger=LOGGER)
    return path


@pytest.fixture
def config_calls(monkeypatch):
    """ConfigManager is the real one, recording how the client calls it."""
    calls = []

    class RecordingConfigManager(ConfigManager):
        def __init__(self, *args):
            calls.append(("init", args))
            super().__init__(*args)

        def add_model(self, *args, **kwargs):
            calls.append(("add_model", args, kwargs))
            super().add_model(*args, **kwargs)

    monkeypatch.setattr(keystone, "ConfigManager", RecordingConfigManager)
    return calls


@pytest.fixture
def factory(monkeypatch):
    """The real model factory, recording every instance and ModelConfig; a `model` entry in the
    configuration is handed back as the model (or raised, when it is an exception)."""

    class Factory(ModelFactory):
        instances = []
        gate = None

        def __init__(self):
            super().__init__()
            self.configs = []
            Factory.instances.append(self)

        async def create_model(self, config):
            self.configs.append((config, list(config.items())))
            if Factory.gate is not None:
                await Factory.gate.wait()
            if "model" in config:
                if isinstance(config["model"], BaseException):
                    raise config["model"]
                return config["model"]
            return await super().create_model(config)

    monkeypatch.setattr(keystone, "ModelFactory", Factory)
    return Factory


@pytest.fixture
def client(tmp_path, config_calls):
    return QuendaKeystone(config_path=str(tmp_path / "config.yaml"))


def added(config_calls):
    return [call[1:] for call in config_calls if call[0] == "add_model"]


# ---------------------------------------------------------------------------
# Module load
# ---------------------------------------------------------------------------


def test_module_binds_its_imports_logger_and_a_plain_class():
    import quenda.agents.base as agents_base
    import quenda.agents.connectivity as connectivity
    import quenda.core.execution as execution

    assert keystone.os is os and keystone.asyncio is asyncio and keystone.logging is logging
    assert (keystone.BaseModel, keystone.ModelType, keystone.ModelFactory) == (BaseModel, ModelType, ModelFactory)
    assert keystone.BaseAgent is agents_base.BaseAgent
    assert keystone.ResourceMonitor is ResourceMonitor
    assert keystone.BaseConnectivityAgent is connectivity.BaseConnectivityAgent
    assert keystone.ExecutionManager is execution.ExecutionManager
    assert keystone.SessionManager is SessionManager
    assert keystone.logger is logging.getLogger(LOGGER)
    assert type(QuendaKeystone) is type and QuendaKeystone.__bases__ == (object,)
    assert QuendaKeystone.__module__ == LOGGER and QuendaKeystone.__qualname__ == "QuendaKeystone"
    operations = [name for name in vars(QuendaKeystone) if not name.startswith("__") or name == "__init__"]
    assert operations == ["__init__", "_validate_requirements", "hook_model", "hook_agent",
                          "get_connectivity_metrics", "shutdown", "_check_for_updates"]
    coroutines = {name for name in operations if asyncio.iscoroutinefunction(getattr(QuendaKeystone, name))}
    assert coroutines == {"_validate_requirements", "hook_model", "get_connectivity_metrics", "shutdown"}


IMPORT_PROBE = """
import importlib.abc, sys
seen = []
class Recorder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        seen.append(name)
{prelude}
sys.meta_path.insert(0, Recorder())
def describe(exc):
    return type(exc).__name__ + ": " + str(exc) if exc is not None else "-"
try:
    import quenda.client.keystone
    print("loaded")
    print("-")
except ImportError as exc:
    print(describe(exc))
    print(describe(exc.__cause__))
print(" ".join(seen))
"""

SIBLINGS = ["quenda.models.base", "quenda.models.factory", "quenda.agents.base", "quenda.agents.resource_monitor",
            "quenda.agents.connectivity", "quenda.config.manager", "quenda.sessions.manager",
            "quenda.core.execution"]


def probe_import(prelude=""):
    """Imports the module in a new interpreter after `prelude`; gives the error raised, its cause,
    and the sibling modules first imported meanwhile, in order."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", IMPORT_PROBE.format(prelude=prelude)], env=env,
                            capture_output=True, text=True, check=True)
    raised, cause, imported = result.stdout.splitlines()
    return raised, cause, [name for name in imported.split() if name in SIBLINGS]


def test_module_imports_its_siblings_in_order():
    assert probe_import() == ("loaded", "-", SIBLINGS)


FAILING_IMPORTS = [
    pytest.param("sys.modules['quenda.agents.connectivity'] = None",
                 "ModuleNotFoundError: import of quenda.agents.connectivity halted; None in sys.modules",
                 SIBLINGS[:4], id="blocked module"),
    pytest.param("import quenda.models.factory as f; del f.ModelFactory",
                 "ImportError: cannot import name 'ModelFactory' from 'quenda.models.factory' (", [],
                 id="missing name"),
]


@pytest.mark.parametrize("prelude, error, imported", FAILING_IMPORTS)
def test_failing_import_stops_the_module_load(prelude, error, imported):
    raised, cause, seen = probe_import(prelude)
    # The import's own error reaches the importer unchanged.
    assert raised.startswith(error)
    # The imports after the failing one are not attempted.
    assert seen == imported


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------

ATTRIBUTES = ["host", "port", "config_manager", "session_manager", "models", "agents", "execution_manager",
              "_has_local_model", "_has_cloud_model", "_has_resource_monitor", "_has_connectivity_monitor",
              "current_session_id", "is_connected"]


def test_default_configuration_path_under_home(home, config_calls, caplog):
    first = QuendaKeystone()
    second = QuendaKeystone()
    expected = os.path.join(str(home), ".quenda", "config.yaml")
    assert config_calls == [("init", (expected,)), ("init", (expected,))]
    assert (home / ".quenda").is_dir()
    assert list(vars(first)) == ATTRIBUTES
    assert (first.host, first.port, first.current_session_id, first.is_connected) == ("localhost", 4321, None, False)
    assert [first._has_local_model, first._has_cloud_model, first._has_resource_monitor,
            first._has_connectivity_monitor] == [False] * 4
    assert isinstance(first.session_manager, SessionManager)
    assert isinstance(first.execution_manager, ExecutionManager)
    assert not hasattr(first, "model_factory")
    assert first.models == {} and first.models is not second.models and first.agents is not second.agents
    assert lines(caplog) == []


def test_default_directory_is_made_with_its_missing_parents(tmp_path, monkeypatch, config_calls):
    home = tmp_path / "not" / "yet" / "home"
    monkeypatch.setenv("HOME", str(home))
    QuendaKeystone()
    assert (home / ".quenda").is_dir()
    assert config_calls == [("init", (os.path.join(str(home), ".quenda", "config.yaml"),))]


@pytest.mark.parametrize("path", ["", "relative/config.yaml", "{tmp}/missing/dir/config.yaml"])
def test_given_configuration_path_is_used_unchanged(path, home, tmp_path, config_calls):
    path = path.format(tmp=tmp_path)
    client = QuendaKeystone("example.org", 8080, path)
    assert (client.host, client.port) == ("example.org", 8080)
    assert config_calls == [("init", (path,))]
    assert client.config_manager.config_path == path
    assert not (home / ".quenda").exists() and not (tmp_path / "missing").exists()


class Text(str):
    pass


@pytest.mark.parametrize("kwargs, message", [
    ({"host": None}, "Argument 'host' has incorrect type (expected str, got NoneType)"),
    ({"host": Text("h")}, "Argument 'host' has incorrect type (expected str, got Text)"),
    ({"port": "4321"}, "Argument 'port' has incorrect type (expected int, got str)"),
    ({"port": True}, "Argument 'port' has incorrect type (expected int, got bool)"),
    ({"config_path": 5}, "Argument 'config_path' has incorrect type (expected str, got int)"),
])
def test_argument_types_are_checked_before_any_step(kwargs, message, home, config_calls, caplog):
    with pytest.raises(TypeError) as raised:
        QuendaKeystone(**kwargs)
    assert str(raised.value) == message
    assert config_calls == [] and not (home / ".quenda").exists() and lines(caplog) == []


def test_too_many_arguments_are_refused_like_python():
    with pytest.raises(TypeError, match=r"^QuendaKeystone.__init__\(\) takes from 1 to 4 positional arguments "
                                        r"but 5 were given$"):
        QuendaKeystone("h", 1, "p", "extra")


class Checked(QuendaKeystone):
    """Replaces the update check and records what the client held when it was started."""

    def _check_for_updates(self):
        self.started_with = list(vars(self))


def test_update_check_is_the_last_step_and_can_be_overridden(tmp_path):
    client = Checked(config_path=str(tmp_path / "c.yaml"))
    assert client.started_with == ATTRIBUTES


def test_quenda_path_that_is_a_file_is_logged_and_raised(home, caplog):
    (home / ".quenda").write_text("not a directory")
    with pytest.raises(FileExistsError) as raised:
        Checked()
    assert lines(caplog) == [("ERROR", f"Error initializing Quenda client: {raised.value}")]
    assert str(raised.value).startswith("[Errno 17] File exists")


@pytest.mark.parametrize("component", ["ConfigManager", "SessionManager", "ExecutionManager"])
@pytest.mark.parametrize("text", ["cannot build it", ""])
def test_failing_manager_is_logged_and_raised_unchanged(component, text, monkeypatch, tmp_path, caplog):
    error = ValueError(text)

    def fail(*args):
        raise error

    monkeypatch.setattr(keystone, component, fail)
    made = []
    monkeypatch.setattr(Checked, "_check_for_updates", lambda self: made.append(self))
    with pytest.raises(ValueError) as raised:
        Checked(config_path=str(tmp_path / "c.yaml"))
    assert raised.value is error
    assert lines(caplog) == [("ERROR", "Error initializing Quenda client: " + text)]
    assert made == []


@pytest.mark.parametrize("target", [(keystone, "SessionManager"), (threading.Thread, "start")],
                         ids=["manager", "update check"])
def test_interrupt_in_constructor_passes_unlogged(target, monkeypatch, tmp_path, caplog):
    def interrupt(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(*target, interrupt)
    with pytest.raises(KeyboardInterrupt):
        QuendaKeystone(config_path=str(tmp_path / "c.yaml"))
    assert lines(caplog) == []


# ---------------------------------------------------------------------------
# Update check
# ---------------------------------------------------------------------------


def test_each_client_starts_its_own_update_thread_without_waiting(monkeypatch, tmp_path):
    release = threading.Event()
    started = []
    both = threading.Semaphore(0)

    def check_for_updates(*args):
        started.append((threading.current_thread(), args))
        both.release()
        release.wait(30)

    monkeypatch.setattr(quenda, "check_for_updates", check_for_updates)
    try:
        QuendaKeystone(config_path=str(tmp_path / "a.yaml"))
        QuendaKeystone(config_path=str(tmp_path / "b.yaml"))
        assert both.acquire(timeout=10) and both.acquire(timeout=10)
        threads = [thread for thread, _ in started]
        # Both checks are still running: construction did not wait for them.
        assert all(thread.is_alive() and thread.daemon for thread in threads)
        assert threads[0] is not threads[1] and threading.main_thread() not in threads
        assert [args for _, args in started] == [(), ()]
    finally:
        release.set()
        for thread, _ in started:
            thread.join(10)


class Refused(Exception):
    pass


def refuse(*args, **kwargs):
    raise Refused("refused")


@pytest.mark.parametrize("breakage", ["no check_for_updates", "Thread fails", "start fails"])
def test_update_check_failures_are_dropped_silently(breakage, monkeypatch, tmp_path, caplog):
    if breakage == "no check_for_updates":
        monkeypatch.delattr(quenda, "check_for_updates")
    elif breakage == "Thread fails":
        monkeypatch.setattr(threading, "Thread", refuse)
    else:
        monkeypatch.setattr(threading.Thread, "start", refuse)
    client = QuendaKeystone(config_path=str(tmp_path / "c.yaml"))
    assert list(vars(client)) == ATTRIBUTES
    assert client._check_for_updates() is None
    assert caplog.records == []


# ---------------------------------------------------------------------------
# Requirements
# ---------------------------------------------------------------------------

LOCAL = "Local model not hooked. Hook an Ollama model first"
CLOUD = "Cloud model not hooked. Hook an OpenAI or Claude model first"
MONITORING = "No monitoring agent attached. Hook either ResourceMonitor or ConnectivityAgent first"


@pytest.mark.parametrize("flags, message", [
    ((False, False, False, False), LOCAL),
    ((False, True, True, True), LOCAL),
    ((True, False, True, True), CLOUD),
    ((True, True, False, False), MONITORING),
    ((True, True, True, False), None),
    ((True, True, False, True), None),
    ((1, "yes", 0, [0]), None),
    ((1, "", 1, 1), CLOUD),
    ((1, 1, None, ()), MONITORING),
])
def test_validate_requirements(flags, message, client, caplog):
    coro = client._validate_requirements()
    # The flags are read when the coroutine runs, not when it is made.
    (client._has_local_model, client._has_cloud_model, client._has_resource_monitor,
     client._has_connectivity_monitor) = flags
    if message is None:
        assert run(coro) is None
    else:
        with pytest.raises(RuntimeError) as raised:
            run(coro)
        assert str(raised.value) == message
    assert lines(caplog) == []


# ---------------------------------------------------------------------------
# hook_model
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("args, kwargs, config, endpoint, api_key", [
    ((), {}, [("type", ModelType.OLLAMA), ("name", "llama")], None, None),
    (("http://127.0.0.1:11434", "k-1"), {},
     [("type", ModelType.OLLAMA), ("name", "llama"), ("endpoint", "http://127.0.0.1:11434"), ("api_key", "k-1")],
     "http://127.0.0.1:11434", "k-1"),
    ((), {"endpoint": "", "api_key": ""}, [("type", ModelType.OLLAMA), ("name", "llama")], None, None),
    ((), {"api_key": "k-2", "temperature": 0.2, "max_tokens": 5, "endpoint": "e"},
     [("type", ModelType.OLLAMA), ("name", "llama"), ("temperature", 0.2), ("max_tokens", 5), ("endpoint", "e"),
      ("api_key", "k-2")], "e", "k-2"),
    ((), {"top_p": 1, "name": "other", "type": "kind"},
     [("type", "kind"), ("name", "other"), ("top_p", 1)], None, None),
])
def test_model_config_contents_and_order(args, kwargs, config, endpoint, api_key, client, factory, config_calls,
                                         caplog):
    model = Model(ModelType.OLLAMA, "llama")

    async def hook():
        return await client.hook_model(ModelType.OLLAMA, "llama", *args, model=model, **kwargs)

    assert run(hook()) is True
    [(_, items)] = factory.instances[0].configs
    assert items[:2] == config[:2] and [item for item in items if item[0] != "model"] == config
    # The extra keywords shape the configuration only; the identifier and managers use the arguments.
    assert list(client.models.items()) == [("ollama:llama", model)]
    assert added(config_calls) == [(("ollama", "llama"), {"endpoint": endpoint, "api_key": api_key})]
    assert lines(caplog) == [("INFO", "Successfully hooked model: ollama:llama")]


def test_factory_changes_to_the_config_reach_the_config_manager(client, monkeypatch, config_calls):
    seen = []

    class Rewriting(ModelFactory):
        async def create_model(self, config):
            seen.append(config)
            config["endpoint"] = "http://127.0.0.1:9"
            del config["api_key"]
            return Model(ModelType.OPENAI, "gpt")

    monkeypatch.setattr(keystone, "ModelFactory", Rewriting)
    assert run(client.hook_model(ModelType.OPENAI, "gpt", api_key="k")) is True
    assert added(config_calls) == [(("openai", "gpt"), {"endpoint": "http://127.0.0.1:9", "api_key": None})]
    assert seen[0] == {"type": ModelType.OPENAI, "name": "gpt", "endpoint": "http://127.0.0.1:9"}


class Numbered(enum.Enum):
    SEVEN = 7
    HALF = 0.5


class OtherTypes(enum.Enum):
    OLLAMA = "local"
    OPENAI = "remote"
    CLAUDE = "claude"


class LikeOllama:
    """Equal to ModelType.OLLAMA without being it."""

    value = "alike"

    def __eq__(self, other):
        return other is ModelType.OLLAMA

    __hash__ = object.__hash__


@pytest.mark.parametrize("model_type, patched, model_id, value, flags", [
    (ModelType.OLLAMA, None, "ollama:m", "ollama", (True, False)),
    (ModelType.OPENAI, None, "openai:m", "openai", (False, True)),
    (ModelType.CLAUDE, None, "claude:m", "claude", (False, True)),
    (Numbered.SEVEN, None, "7:m", 7, (False, False)),
    (Numbered.HALF, None, "0.5:m", 0.5, (False, False)),
    (LikeOllama(), None, "alike:m", "alike", (True, False)),
    # ModelType is looked up when the call runs.
    (OtherTypes.OPENAI, OtherTypes, "remote:m", "remote", (False, True)),
    (ModelType.OLLAMA, OtherTypes, "ollama:m", "ollama", (False, False)),
])
def test_model_identifier_and_flags(model_type, patched, model_id, value, flags, client, factory, config_calls,
                                    monkeypatch, caplog):
    if patched is not None:
        monkeypatch.setattr(keystone, "ModelType", patched)
    model = Model(ModelType.OLLAMA, "m")
    assert run(client.hook_model(model_type, "m", model=model)) is True
    assert list(client.models.items()) == [(model_id, model)]
    assert client.execution_manager.models == [model]
    assert added(config_calls)[0][0] == (value, "m") and type(added(config_calls)[0][0][0]) is type(value)
    assert (client._has_local_model, client._has_cloud_model) == flags
    assert lines(caplog) == [("INFO", f"Successfully hooked model: {model_id}")]


@pytest.mark.parametrize("result", [None, False, 0, "", []])
def test_falsy_factory_result_is_a_failure(result, client, factory, config_calls, caplog):
    async def hook_twice():
        return [await client.hook_model(ModelType.OLLAMA, "llama", model=result),
                await client.hook_model(ModelType.OPENAI, "gpt", model=result)]

    assert run(hook_twice()) == [False, False]
    assert lines(caplog) == [("ERROR", "Failed to create model: ModelType.OLLAMA:llama"),
                             ("ERROR", "Failed to create model: ModelType.OPENAI:gpt")]
    assert factory.instances == [client.model_factory]
    assert client.models == {} and client.execution_manager.models == [] and added(config_calls) == []
    assert (client._has_local_model, client._has_cloud_model) == (False, False)


class NoValue:
    """A model type equal to ModelType.OLLAMA that has no `value`."""

    def __eq__(self, other):
        return other is ModelType.OLLAMA

    __hash__ = object.__hash__


class Incomparable:
    def __eq__(self, other):
        raise ArithmeticError("cannot compare")

    __hash__ = object.__hash__


class BrokenFactory:
    def __init__(self):
        raise RuntimeError("no factory")


class PlainFactory:
    def create_model(self, config):
        return Model(ModelType.OLLAMA, "llama")


def _failing_step(step, client, monkeypatch):
    """Sets up the failure of one step of hook_model; gives the model type to hook."""
    if step == "factory construction":
        monkeypatch.setattr(keystone, "ModelFactory", BrokenFactory)
    elif step == "not awaitable":
        monkeypatch.setattr(keystone, "ModelFactory", PlainFactory)
    elif step == "equality":
        return Incomparable()
    elif step == "identifier":
        return NoValue()
    elif step == "registry store":
        client.models = MappingProxyType({})
    elif step == "register_model":
        client.execution_manager.register_model = refuse
    elif step == "add_model":
        client.config_manager.add_model = refuse
    elif step == "success line":
        monkeypatch.setattr(keystone, "logger", InfoFails(keystone.logger))
    return ModelType.OLLAMA


@pytest.mark.parametrize("step, error, stays", [
    # stays: factory, local flag, registry keys, registered with the execution manager, given to add_model
    ("factory construction", "no factory", (False, False, [], 0, 0)),
    ("factory call", "factory call failed", (True, False, [], 0, 0)),
    ("not awaitable", "object Model can't be used in 'await' expression", (True, False, [], 0, 0)),
    ("equality", "cannot compare", (True, False, [], 0, 0)),
    ("identifier", "'NoValue' object has no attribute 'value'", (True, True, [], 0, 0)),
    ("registry store", "'mappingproxy' object does not support item assignment", (True, True, [], 0, 0)),
    ("register_model", "refused", (True, True, ["ollama:llama"], 0, 0)),
    ("add_model", "refused", (True, True, ["ollama:llama"], 1, 0)),
    ("success line", "log device full", (True, True, ["ollama:llama"], 1, 1)),
])
def test_hook_model_failure_keeps_what_the_earlier_steps_did(step, error, stays, client, factory, config_calls,
                                                             monkeypatch, caplog):
    model_type = _failing_step(step, client, monkeypatch)
    made = RuntimeError("factory call failed") if step == "factory call" else Model(ModelType.OLLAMA, "llama")
    assert run(client.hook_model(model_type, "llama", model=made)) is False
    assert lines(caplog) == [("ERROR", f"Error hooking model llama: {error}")]
    assert (hasattr(client, "model_factory"), client._has_local_model, list(client.models),
            len(client.execution_manager.models), len(added(config_calls))) == stays
    assert client._has_cloud_model is False


def test_failed_factory_construction_is_retried(client, factory, monkeypatch):
    monkeypatch.setattr(keystone, "ModelFactory", BrokenFactory)
    assert run(client.hook_model(ModelType.OLLAMA, "llama")) is False
    monkeypatch.setattr(keystone, "ModelFactory", factory)
    assert run(client.hook_model(ModelType.OLLAMA, "llama")) is True
    assert factory.instances == [client.model_factory]
    assert isinstance(client.models["ollama:llama"], OllamaModel)


def test_unreadable_model_factory_counts_as_absent(client, factory):
    class Guarded(QuendaKeystone):
        reads = 0

        def __getattr__(self, name):
            if name == "model_factory" and Guarded.reads == 0:
                Guarded.reads += 1
                raise LookupError("not yet")
            raise AttributeError(name)

    guarded = Guarded(config_path=client.config_manager.config_path)
    assert run(guarded.hook_model(ModelType.OLLAMA, "llama")) is True
    assert factory.instances == [guarded.model_factory]


def test_same_identifier_replaces_the_model_in_place(client, factory, config_calls):
    first, other, second = (Model(ModelType.OLLAMA, "a"), Model(ModelType.OPENAI, "b"),
                            Model(ModelType.OLLAMA, "a"))

    async def hook():
        return [await client.hook_model(ModelType.OLLAMA, "a", model=first),
                await client.hook_model(ModelType.OPENAI, "b", model=other),
                await client.hook_model(ModelType.OLLAMA, "a", model=second)]

    assert run(hook()) == [True, True, True]
    assert list(client.models.items()) == [("ollama:a", second), ("openai:b", other)]
    assert client.execution_manager.models == [first, other, second]
    assert len(added(config_calls)) == 3
    assert first.journal == []


def test_overlapping_hooks_make_one_factory_and_register_both(client, factory):
    first, second = Model(ModelType.OLLAMA, "a"), Model(ModelType.OLLAMA, "a")

    async def overlap():
        factory.gate = asyncio.Event()
        calls = [asyncio.create_task(client.hook_model(ModelType.OLLAMA, "a", model=m)) for m in (first, second)]
        await asyncio.sleep(0)
        factory.gate.set()
        return await asyncio.gather(*calls)

    assert run(overlap()) == [True, True]
    assert len(factory.instances) == 1
    assert client.execution_manager.models == [first, second]
    assert client.models == {"ollama:a": second}


def test_hook_model_checks_arguments_when_called_and_runs_when_awaited(client, factory):
    for kwargs, message in [({"model_name": 5}, "Argument 'model_name' has incorrect type (expected str, got int)"),
                            ({"model_name": "m", "endpoint": 5},
                             "Argument 'endpoint' has incorrect type (expected str, got int)"),
                            ({"model_name": "m", "api_key": b"k"},
                             "Argument 'api_key' has incorrect type (expected str, got bytes)")]:
        with pytest.raises(TypeError) as raised:
            client.hook_model(ModelType.OLLAMA, **kwargs)
        assert str(raised.value) == message
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'model_name'"):
        client.hook_model(ModelType.OLLAMA)
    coro = client.hook_model(ModelType.OLLAMA, "m")
    assert asyncio.iscoroutine(coro)
    assert factory.instances == [] and not hasattr(client, "model_factory")
    coro.close()


def test_api_key_is_never_logged_or_written(tmp_path, monkeypatch, caplog):
    secret = "sk-very-secret-0123"
    path = tmp_path / "config.yaml"
    client = QuendaKeystone(config_path=str(path))
    caplog.set_level(logging.DEBUG)

    async def hook():
        ok = await client.hook_model(ModelType.OPENAI, "gpt", api_key=secret)
        missing = await client.hook_model(ModelType("ollama"), "llama", api_key=secret, type="unknown")
        return ok, missing

    assert run(hook()) == (True, False)
    assert client.models["openai:gpt"].api_key == secret
    assert all(secret not in record.getMessage() for record in caplog.records)
    assert path.exists() and secret not in path.read_text()


# ---------------------------------------------------------------------------
# hook_agent
# ---------------------------------------------------------------------------


def test_hook_agent_in_a_running_loop(client, caplog):
    agent = Probe("net")

    async def hook():
        assert client.hook_agent(agent) is True
        [task] = client._init_tasks
        assert agent.initialized == 0  # scheduled, not run yet
        await task
        await asyncio.sleep(0)
        return task

    task = run(hook())
    assert task.done() and agent.initialized == 1 and client._init_tasks == set()
    assert client.agents == {"net": agent} and client.execution_manager.agents == [agent]
    assert (client._has_resource_monitor, client._has_connectivity_monitor) == (False, True)
    assert lines(caplog) == [("INFO", "Successfully hooked agent: net")]


def test_what_create_task_gives_is_not_looked_at(client, monkeypatch, caplog):
    scheduled = []
    monkeypatch.setattr(keystone, "asyncio", SimpleNamespace(create_task=scheduled.append))
    agent = Probe("net")
    assert client.hook_agent(agent) is True
    [coro] = scheduled
    coro.close()
    assert client.agents == {"net": agent} and client._has_connectivity_monitor is True
    assert lines(caplog) == [("INFO", "Successfully hooked agent: net")]


def test_hook_agent_without_a_running_loop(client, caplog):
    agent = Probe("net")
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        assert client.hook_agent(agent) is False
        gc.collect()
    assert lines(caplog) == [("ERROR", "Error hooking agent: no running event loop")]
    assert agent.initialized == 0 and client.agents == {} and client.execution_manager.agents == []
    assert (client._has_resource_monitor, client._has_connectivity_monitor) == (False, False)
    assert not hasattr(client, "_init_tasks")


class NoCheck:
    name = "nocheck"

    def __init__(self):
        self.calls = 0

    async def initialize(self):
        self.calls += 1


class NoName:
    check = True

    def __init__(self):
        self.calls = 0

    async def initialize(self):
        self.calls += 1


class NameFails(NoName):
    @property
    def name(self):
        raise ValueError("no name yet")


@pytest.mark.parametrize("agent_class", [NoCheck, NoName, NameFails])
def test_invalid_agent(agent_class, client, caplog):
    agent = agent_class()

    async def hook():
        result = client.hook_agent(agent)
        await asyncio.sleep(0)
        return result

    assert run(hook()) is False
    assert lines(caplog) == [("ERROR", "Invalid agent: Must have 'name' and 'check' methods")]
    assert agent.calls == 0 and client.agents == {} and not hasattr(client, "_init_tasks")


@pytest.mark.parametrize("agent, flags", [
    (Monitor(), (True, False)),
    (Probe(), (False, True)),
    (MonitorAndProbe(), (True, False)),
    (BaseAgent("plain"), (False, False)),
])
def test_agent_flags(agent, flags, client):
    async def hook():
        return client.hook_agent(agent)

    assert run(hook()) is True
    assert (client._has_resource_monitor, client._has_connectivity_monitor) == flags
    assert list(client.agents.values()) == [agent]


def test_agent_name_in_its_text_form(client, caplog):
    async def hook():
        return client.hook_agent(Probe(42))

    assert run(hook()) is True
    assert list(client.agents) == [42]
    assert lines(caplog) == [("INFO", "Successfully hooked agent: 42")]


class Shown:
    """Formats otherwise than its text form, to tell the two conversions apart."""

    value = None

    def __str__(self):
        return "text-form"

    def __format__(self, fmt):
        return "format-form"


def test_model_types_are_formatted_and_names_converted_to_text(client, factory, caplog):
    model_type = Shown()
    model_type.value = Shown()
    name, failing = Shown(), Shown()
    agent, stuck = Probe(name), Probe(failing)
    stuck.fail = OSError("stuck")

    async def scenario():
        assert client.hook_agent(agent) and client.hook_agent(stuck)
        assert await client.hook_model(model_type, "m", model=None) is False
        assert await client.hook_model(model_type, "m", model=Model(ModelType.OLLAMA, "m")) is True
        await client.shutdown()

    run(scenario())
    assert lines(caplog) == [
        ("INFO", "Successfully hooked agent: text-form"),
        ("INFO", "Successfully hooked agent: text-form"),
        ("ERROR", "Failed to create model: format-form:m"),
        ("INFO", "Successfully hooked model: format-form:m"),
        ("INFO", "Shutdown model: format-form:m"),
        ("INFO", "Shutdown agent: text-form"),
        ("ERROR", "Error shutting down agent text-form: stuck"),
    ]


def test_agent_name_of_a_failed_shutdown_is_made_text_while_the_error_is_handled(client, caplog):
    handled = []

    class Name:
        def __str__(self):
            handled.append(sys.exc_info()[1])
            return "named"

    stuck = Probe(Name())
    stuck.fail = OSError("stuck")

    async def scenario():
        assert client.hook_agent(stuck)
        handled.clear()
        await client.shutdown()

    run(scenario())
    assert lines(caplog)[-1] == ("ERROR", "Error shutting down agent named: stuck")
    assert handled[-1] is stuck.fail  # the last text made: the error line's


def test_same_name_replaces_the_agent_in_place_and_its_init_goes_on(client):
    journal = []
    first, other, second = Probe("a", journal=journal), Monitor("m", journal=journal), Probe("a", journal=journal)

    async def scenario():
        assert [client.hook_agent(agent) for agent in (first, other, second)] == [True, True, True]
        await asyncio.sleep(0)
        await client.shutdown()

    run(scenario())
    assert first.initialized == 1 and second.initialized == 1
    assert journal == ["agent a", "agent m"] and client.agents == {}
    assert client.execution_manager.agents == [first, other, second]


class NoInitialize:
    name = "noinit"

    def check(self):
        return True


class EagerInit(Probe):
    def initialize(self):
        self.initialized += 1
        return 1


class InstanceTestFails(type):
    def __instancecheck__(cls, obj):
        raise TypeError("no instance test")


def _failing_agent_step(step, client, monkeypatch):
    """Sets up the failure of one step of hook_agent; gives the agent to hook."""
    if step == "no initialize":
        return NoInitialize()
    if step == "not a coroutine":
        return EagerInit("net")
    if step == "instance test":
        monkeypatch.setattr(keystone, "ResourceMonitor", InstanceTestFails("Broken", (), {}))
    elif step == "registry store":
        return Probe(["not", "hashable"])
    elif step == "register_agent":
        client.execution_manager.register_agent = refuse
    elif step == "success line":
        monkeypatch.setattr(keystone, "logger", InfoFails(keystone.logger))
    return Probe("net")


@pytest.mark.parametrize("step, error, stays", [
    # stays: initialisation ran, connectivity flag, registry keys, registered with the execution manager
    ("no initialize", "'NoInitialize' object has no attribute 'initialize'", (0, False, [], 0)),
    ("not a coroutine", "a coroutine was expected, got 1", (1, False, [], 0)),
    ("instance test", "no instance test", (1, False, [], 0)),
    ("registry store", "unhashable type: 'list'", (1, True, [], 0)),
    ("register_agent", "refused", (1, True, ["net"], 0)),
    ("success line", "log device full", (1, True, ["net"], 1)),
])
def test_hook_agent_failure_keeps_what_the_earlier_steps_did(step, error, stays, client, monkeypatch, caplog):
    agent = _failing_agent_step(step, client, monkeypatch)

    async def hook():
        result = client.hook_agent(agent)
        await asyncio.sleep(0)
        return result

    assert run(hook()) is False
    assert lines(caplog) == [("ERROR", f"Error hooking agent: {error}")]
    assert (getattr(agent, "initialized", 0), client._has_connectivity_monitor, list(client.agents),
            len(client.execution_manager.agents)) == stays
    assert client._has_resource_monitor is False


# ---------------------------------------------------------------------------
# get_connectivity_metrics
# ---------------------------------------------------------------------------


class Falsy(Probe):
    def __bool__(self):
        return False


def metrics_of(client, *agents):
    async def scenario():
        for agent in agents:
            assert client.hook_agent(agent) is True
        return await client.get_connectivity_metrics()

    return run(scenario())


@pytest.mark.parametrize("agents", [(), (Monitor(), BaseAgent("plain")),
                                    (Falsy("off", result={}), Probe("on", result={}))],
                         ids=["none", "no connectivity agent", "falsy first agent"])
def test_no_connectivity_agent(agents, client, caplog):
    assert metrics_of(client, *agents) is None
    assert lines(caplog)[len(agents):] == [("WARNING", "No connectivity agent found")]


@pytest.mark.parametrize("result", [{"connection_type": "wifi", "latency": 12.5}, {}, None])
def test_measurement_comes_back_unchanged(result, client, caplog):
    assert metrics_of(client, Probe(result=result)) is result
    assert lines(caplog) == [("INFO", "Successfully hooked agent: probe")]


class MetricsDict(dict):
    pass


class PlainMeasure(Probe):
    def measure_connection_metrics(self):
        self.measured = True
        return {"latency": 1.0}


@pytest.mark.parametrize("agent, error", [
    (Probe(result=MetricsDict(latency=1)), "Expected dict, got MetricsDict"),
    (Probe(result=OrderedDict()), "Expected dict, got collections.OrderedDict"),
    (Probe(result=[("latency", 1)]), "Expected dict, got list"),
    (Probe(result="fast"), "Expected dict, got str"),
    (Probe(result=ConnectionResetError("peer went away")), "peer went away"),
    (PlainMeasure(), "object dict can't be used in 'await' expression"),
])
def test_bad_measurement_is_logged(agent, error, client, caplog):
    assert metrics_of(client, agent) is None
    assert lines(caplog)[1:] == [("ERROR", f"Error getting connectivity metrics: {error}")]


def test_failing_instance_test_while_choosing_is_logged(client, monkeypatch, caplog):
    agent = Probe()
    metrics_of(client, agent)
    caplog.clear()
    monkeypatch.setattr(keystone, "BaseConnectivityAgent", InstanceTestFails("Broken", (), {}))
    assert run(client.get_connectivity_metrics()) is None
    assert lines(caplog) == [("ERROR", "Error getting connectivity metrics: no instance test")]


def test_first_connectivity_agent_in_registry_order_is_chosen(client):
    first, second, replacement = Probe("a", result={"from": "a"}), Probe("b", result={"from": "b"}), \
        Probe("a", result={"from": "replacement"})
    assert metrics_of(client, Monitor(), first, second, replacement) == {"from": "replacement"}


def test_resource_monitor_that_measures_can_be_chosen(client):
    assert metrics_of(client, MonitorAndProbe()) == {"connection_type": "loopback"}
    assert (client._has_resource_monitor, client._has_connectivity_monitor) == (True, False)


def test_measurement_comes_from_the_agent_chosen_before_it_suspended(client):
    chosen, later = Probe("a", result={"from": "a"}), Probe("b", result={"from": "b"})

    async def scenario():
        chosen.gate = asyncio.Event()
        client.hook_agent(chosen)
        pending = asyncio.create_task(client.get_connectivity_metrics())
        await asyncio.sleep(0)
        del client.agents["a"]
        client.hook_agent(later)
        chosen.gate.set()
        return await pending

    assert run(scenario()) == {"from": "a"}


# ---------------------------------------------------------------------------
# shutdown
# ---------------------------------------------------------------------------


def hooked(client, journal, models=(), agents=()):
    """Hooks models (given as (type, name)) and agents; gives the model objects."""
    objects = [Model(model_type, name, journal) for model_type, name in models]

    async def hook():
        for agent in agents:
            assert client.hook_agent(agent) is True
        for model in objects:
            assert await client.hook_model(model.model_type, model.model_name, model=model) is True
        await asyncio.sleep(0)

    run(hook())
    return objects


def test_shutdown_of_empty_registries(client, caplog):
    assert run(client.shutdown()) is None
    assert lines(caplog) == []


def test_shutdown_models_then_agents_in_registry_order(client, factory, caplog):
    journal = []
    hooked(client, journal, models=[(ModelType.OPENAI, "gpt"), (ModelType.OLLAMA, "llama")],
           agents=[Probe("net", journal=journal), Monitor("res", journal=journal)])
    caplog.clear()
    assert run(client.shutdown()) is None
    assert journal == ["model gpt", "model llama", "agent net", "agent res"]
    assert client.models == {} and client.agents == {}
    assert lines(caplog) == [("INFO", "Shutdown model: openai:gpt"), ("INFO", "Shutdown model: ollama:llama"),
                             ("INFO", "Shutdown agent: net"), ("INFO", "Shutdown agent: res")]
    # Flags, factory and managers stay; the client still passes its requirement check.
    assert run(client._validate_requirements()) is None and hasattr(client, "model_factory")


class PlainShutdown(Probe):
    def shutdown(self):
        self.journal.append(f"agent {self.name} (plain)")


def test_failing_shutdowns_stay_registered_and_are_retried(client, factory, caplog):
    journal = []
    plain = PlainShutdown("plain", journal=journal)
    broken_agent = Probe("broken", journal=journal)
    broken_agent.fail = OSError("agent stuck")
    a, b, c = hooked(client, journal, models=[(ModelType.OLLAMA, "a"), (ModelType.OLLAMA, "b"),
                                               (ModelType.OPENAI, "c")],
                     agents=[plain, broken_agent, Probe("ok", journal=journal)])
    b.fail = RuntimeError("model stuck")
    caplog.clear()
    run(client.shutdown())
    assert journal == ["model a", "model c", "agent plain (plain)", "agent ok"]
    assert client.models == {"ollama:b": b} and client.agents == {"plain": plain, "broken": broken_agent}
    assert lines(caplog) == [
        ("INFO", "Shutdown model: ollama:a"),
        ("ERROR", "Error shutting down model ollama:b: model stuck"),
        ("INFO", "Shutdown model: openai:c"),
        ("ERROR", "Error shutting down agent plain: object NoneType can't be used in 'await' expression"),
        ("ERROR", "Error shutting down agent broken: agent stuck"),
        ("INFO", "Shutdown agent: ok"),
    ]
    b.fail = broken_agent.fail = None
    run(client.shutdown())
    assert client.models == {} and client.agents == {"plain": plain}


def test_entry_removed_or_replaced_while_it_shuts_down(client, factory, caplog):
    journal = []
    a, b = hooked(client, journal, models=[(ModelType.OLLAMA, "a"), (ModelType.OLLAMA, "b")])
    newcomer = Model(ModelType.OLLAMA, "b", journal)

    async def remove_a():
        del client.models["ollama:a"]

    async def replace_b():
        client.models["ollama:b"] = newcomer

    a.during, b.during = remove_a, replace_b
    caplog.clear()
    run(client.shutdown())
    assert lines(caplog) == [("ERROR", "Error shutting down model ollama:a: 'ollama:a'"),
                             ("INFO", "Shutdown model: ollama:b")]
    assert journal == ["model a", "model b"] and client.models == {}


def test_entries_hooked_during_the_model_pass(client, factory, caplog):
    journal = []
    late_agent, late_model = Probe("late", journal=journal), Model(ModelType.OPENAI, "late", journal)
    [a] = hooked(client, journal, models=[(ModelType.OLLAMA, "a")], agents=[Probe("early", journal=journal)])

    async def hook_more():
        client.hook_agent(late_agent)
        await client.hook_model(ModelType.OPENAI, "late", model=late_model)

    a.during = hook_more
    run(client.shutdown())
    assert journal == ["model a", "agent early", "agent late"]
    assert client.models == {"openai:late": late_model} and client.agents == {}


# ---------------------------------------------------------------------------
# Cancellation and other non-ordinary exceptions
# ---------------------------------------------------------------------------


def cancel_while_waiting(make_call, gate_holder):
    """Runs the call as a task, cancels it while it waits, and gives how the task ended."""

    async def scenario():
        gate_holder(asyncio.Event())
        task = asyncio.create_task(make_call())
        for _ in range(5):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    return run(scenario())


def test_cancellation_passes_through_hook_model(client, factory, caplog):
    model = Model(ModelType.OLLAMA, "llama")
    assert cancel_while_waiting(lambda: client.hook_model(ModelType.OLLAMA, "llama", model=model),
                                lambda gate: setattr(factory, "gate", gate))
    assert lines(caplog) == []
    assert client.models == {} and client._has_local_model is False and client.execution_manager.models == []
    assert factory.instances == [client.model_factory]


def test_cancellation_passes_through_get_connectivity_metrics(client, caplog):
    agent = Probe("net", result={"latency": 1.0})

    async def measure():
        client.hook_agent(agent)
        return await client.get_connectivity_metrics()

    assert cancel_while_waiting(measure, lambda gate: setattr(agent, "gate", gate))
    assert lines(caplog) == [("INFO", "Successfully hooked agent: net")]
    assert client.agents == {"net": agent}


def test_cancellation_passes_through_shutdown(client, factory, caplog):
    journal = []
    agent = Probe("net", journal=journal)
    a, b, c = hooked(client, journal, models=[(ModelType.OLLAMA, n) for n in "abc"], agents=[agent])
    caplog.clear()
    assert cancel_while_waiting(client.shutdown, lambda gate: setattr(b, "gate", gate))
    assert journal == ["model a"]
    assert lines(caplog) == [("INFO", "Shutdown model: ollama:a")]
    assert list(client.models) == ["ollama:b", "ollama:c"] and client.agents == {"net": agent}


class Interrupting(BaseModel):
    def __init__(self, error):
        super().__init__(ModelType.OLLAMA, "x")
        self.error = error

    async def shutdown(self):
        raise self.error


class InterruptedInit(Probe):
    def __init__(self, error):
        super().__init__("net")
        self.error = error

    def initialize(self):
        raise self.error


class InterruptedName(InterruptedInit):
    @property
    def name(self):
        raise self.error

    @name.setter
    def name(self, value):
        pass


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
def test_interrupts_pass_through_unlogged(error, client, factory, caplog):
    def drive(coro):
        with pytest.raises(type(error)) as raised:
            coro.send(None)
        return raised.value

    assert drive(client.hook_model(ModelType.OLLAMA, "x", model=error)) is error
    assert client.models == {}
    for agent in (InterruptedInit(error), InterruptedName(error)):
        with pytest.raises(type(error)):
            client.hook_agent(agent)
    assert client.agents == {} and lines(caplog) == []
    model = Interrupting(error)
    assert run(client.hook_model(ModelType.OLLAMA, "x", model=model)) is True
    agent = Probe("net", result=error)
    client.agents["net"] = agent
    caplog.clear()
    assert drive(client.get_connectivity_metrics()) is error
    assert drive(client.shutdown()) is error
    assert client.models == {"ollama:x": model} and client.agents == {"net": agent}
    assert lines(caplog) == []


class Unprintable(Exception):
    """An error whose text cannot be made."""

    def __str__(self):
        raise LookupError("no text for this error")


@pytest.mark.parametrize("operation", ["hook_model", "get_connectivity_metrics", "shutdown"])
def test_what_fails_while_an_error_is_logged_has_it_as_context(operation, client, factory, caplog):
    failure = Unprintable()
    if operation == "hook_model":
        call = client.hook_model(ModelType.OLLAMA, "llama", model=failure)
    elif operation == "get_connectivity_metrics":
        client.agents["net"] = Probe("net", result=failure)
        call = client.get_connectivity_metrics()
    else:
        model = Model(ModelType.OLLAMA, "llama")
        model.fail = failure
        client.models["ollama:llama"] = model
        call = client.shutdown()
    with pytest.raises(LookupError, match="no text for this error") as raised:
        run(call)
    assert raised.value.__context__ is failure
    assert lines(caplog) == []


# ---------------------------------------------------------------------------
# End to end with the real components
# ---------------------------------------------------------------------------


def test_end_to_end_with_the_real_components(tmp_path, caplog):
    client = QuendaKeystone(config_path=str(tmp_path / "config.yaml"))
    connections = []

    async def scenario():
        async def on_connect(reader, writer):
            connections.append(writer.get_extra_info("peername"))
            writer.close()

        server = await asyncio.start_server(on_connect, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        async with server:
            ollama = await client.hook_model(ModelType.OLLAMA, "llama3", endpoint="http://127.0.0.1:11434")
            openai = await client.hook_model(ModelType.OPENAI, "gpt-4o", api_key="sk-test")
            monitor = client.hook_agent(ResourceMonitor())
            connectivity = client.hook_agent(ConnectivityAgent(host="127.0.0.1", port=port, probes=3))
            assert (ollama, openai, monitor, connectivity) == (True, True, True, True)
            assert await client._validate_requirements() is None
            metrics = await client.get_connectivity_metrics()
            await client.shutdown()
            return metrics

    metrics = run(scenario())
    assert type(metrics) is dict
    assert metrics["connection_type"] == "loopback" and metrics["packet_loss"] == 0.0
    assert metrics["latency"] > 0 and metrics["timestamp"] > 0 and "bandwidth" in metrics
    assert len(connections) == 3
    assert client.models == {} and client.agents == {}
    registered = client.execution_manager.models
    assert [type(m) for m in registered] == [OllamaModel, OpenAIModel]
    assert registered[0].endpoint == "http://127.0.0.1:11434"
    assert [type(a) for a in client.execution_manager.agents] == [ResourceMonitor, ConnectivityAgent]
    assert lines(caplog) == [
        ("INFO", "Successfully hooked model: ollama:llama3"),
        ("INFO", "Successfully hooked model: openai:gpt-4o"),
        ("INFO", "Successfully hooked agent: resource_monitor"),
        ("INFO", "Successfully hooked agent: connectivity"),
        ("INFO", "Shutdown model: ollama:llama3"),
        ("INFO", "Shutdown model: openai:gpt-4o"),
        ("INFO", "Shutdown agent: resource_monitor"),
        ("INFO", "Shutdown agent: connectivity"),
    ]


# ---------------------------------------------------------------------------
# Error lines are written while their exception is being handled
# ---------------------------------------------------------------------------


class ErrorFails:
    """Stands in for the module's logger: an error line records the exception being handled, then fails."""

    def __init__(self, real):
        self.real = real
        self.handled = []

    def error(self, message):
        self.handled.append(sys.exc_info()[1])
        raise OSError("log closed")

    def __getattr__(self, name):
        return getattr(self.real, name)


def _fail_init(client, monkeypatch, tmp_path):
    monkeypatch.setattr(keystone, "SessionManager", refuse)
    return lambda: QuendaKeystone(config_path=str(tmp_path / "c.yaml"))


def _fail_hook_agent(client, monkeypatch, tmp_path):
    async def hook():
        return client.hook_agent(NoInitialize())

    return lambda: run(hook())


def _fail_metrics(client, monkeypatch, tmp_path):
    client.agents["net"] = Probe("net", result=[])
    return lambda: run(client.get_connectivity_metrics())


@pytest.mark.parametrize("setup, error_type", [
    (_fail_init, Refused),
    (_fail_hook_agent, AttributeError),
    (_fail_metrics, TypeError),
], ids=["constructor", "hook_agent", "get_connectivity_metrics"])
def test_error_line_is_written_while_the_error_is_handled(setup, error_type, client, monkeypatch, tmp_path):
    logger = ErrorFails(keystone.logger)
    call = setup(client, monkeypatch, tmp_path)
    monkeypatch.setattr(keystone, "logger", logger)
    with pytest.raises(OSError, match="log closed") as info:
        call()
    # As inside an except block: the error being handled is what the logger sees, and the context.
    assert type(info.value.__context__) is error_type and logger.handled == [info.value.__context__]
    assert sys.exc_info() == (None, None, None)
