"""The dashboard hub: message schemas, registry, broadcasts and the connection handler.

Registry, subscription and broadcast rules run against small fake connections; the
handler and the wire run end to end through uvicorn with real `websockets` clients.
"""

import asyncio
import contextlib
import enum
import json
import logging
import os
import resource
import subprocess
import sys
import types
import typing
from datetime import datetime, timedelta, timezone
from datetime import tzinfo
from pathlib import Path

import fastapi
import pydantic
import pytest
from starlette.websockets import WebSocketState
from websockets.asyncio.client import connect as ws_connect

from quenda.core import websocket as hub
from quenda.core.websocket import (
    ModelResponse,
    WebSocketManager,
    WebSocketMessage,
    WebSocketMessageType as MT,
    handle_websocket_connection,
)
from ws_server import eventually, serve_hub

LOGGER = "quenda.core.websocket"
INFO, ERROR = logging.INFO, logging.ERROR
TYPES = [m.value for m in MT]


@pytest.fixture(autouse=True)
def hub_log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


def lines(caplog):
    """The hub's log lines as (level, message)."""
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def now():
    return datetime.now(timezone.utc)


class FakeSocket:
    """A connection that records what the hub does with it; frames to read go into `inbox`.

    send_json encodes as starlette does, so data without a JSON form fails the send.
    """

    def __init__(self, fail=None, gate=None, started=None):
        self.calls = []
        self.frames = []
        self.inbox = asyncio.Queue()
        self.reads = 0
        self.fail = fail  # exception raised by every send
        self.gate = gate  # asyncio.Event every send waits for
        self.started = started  # list every send appends this socket to when it begins

    async def accept(self):
        self.calls.append("accept")

    async def send_json(self, data):
        if self.started is not None:
            self.started.append(self)
        if self.gate is not None:
            await self.gate.wait()
        await asyncio.sleep(0)
        if self.fail is not None:
            raise self.fail
        self.frames.append(json.dumps(data, separators=(",", ":"), ensure_ascii=False))

    async def receive_json(self):
        self.reads += 1
        item = await self.inbox.get()
        if isinstance(item, BaseException):
            raise item
        return item

    async def close(self, code=1000):
        self.calls.append("close")

    @property
    def messages(self):
        return [json.loads(f) for f in self.frames]


async def feed(sock, task, item):
    """Hands a frame to a running handler and waits until it has finished with it."""
    reads = sock.reads
    sock.inbox.put_nowait(item)
    await eventually(lambda: sock.reads > reads or task.done(), "the handler to take the frame")


async def connected(manager, *client_ids, subscribe_to=(), **socket_options):
    socks = {}
    for cid in client_ids:
        socks[cid] = FakeSocket(**socket_options)
        await manager.connect(socks[cid], cid)
        for value in subscribe_to:
            await manager.subscribe(cid, MT(value))
    return socks


def registered(manager, cid):
    return cid in manager.active_connections or any(cid in s for s in manager.subscriptions.values())


# ---------------------------------------------------------------------------
# Module, enumeration and schemas
# ---------------------------------------------------------------------------


def test_module_reads_the_real_dependencies():
    assert hub.WebSocket is fastapi.WebSocket
    assert hub.WebSocketDisconnect is fastapi.WebSocketDisconnect
    assert hub.BaseModel is pydantic.BaseModel
    assert (hub.Dict, hub.Any, hub.Optional) == (typing.Dict, typing.Any, typing.Optional)
    assert (hub.Enum, hub.datetime, hub.timezone, hub.logging) == (enum.Enum, datetime, timezone, logging)
    assert hub.logger is logging.getLogger(LOGGER)
    assert asyncio.iscoroutinefunction(handle_websocket_connection)
    assert not asyncio.iscoroutinefunction(WebSocketManager.disconnect)
    assert WebSocketManager.__bases__ == (object,)
    assert WebSocketManager.__doc__ == "WebSocket manager for dashboard communication."
    assert {name: getattr(WebSocketManager, name).__doc__ for name in ("__init__", "connect", "disconnect", "subscribe",
                                                                       "unsubscribe")} == {
        "__init__": "Initialize WebSocket manager.",
        "connect": "Connect a new client.",
        "disconnect": "Disconnect a client.",
        "subscribe": "Subscribe client to specific message type.",
        "unsubscribe": "Unsubscribe client from specific message type.",
    }


def load_fresh(prelude):
    """Imports the hub in a new interpreter after ``prelude``; gives the error the importer received."""
    src = str(Path(hub.__file__).resolve().parents[2])
    script = (
        f"import sys\n{prelude}\n"
        "try:\n"
        "    import quenda.core.websocket\n"
        "except BaseException as exc:\n"
        "    print(f'{type(exc).__name__}: {exc}')\n"
        "else:\n"
        "    print('-')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    return result.stdout.strip()


LOAD_ORDER = ["typing", "fastapi", "enum", "datetime", "logging", "pydantic"]


# Each case blocks one module and every module imported after it: the one that fails is the first in load order.
# The package, typing (which needs enum) and fastapi (which needs the others) are loaded before the blocking.
@pytest.mark.parametrize("first", LOAD_ORDER)
def test_module_load_imports_in_order_and_passes_the_failure_on(first):
    later = LOAD_ORDER[LOAD_ORDER.index(first):]
    prelude = "import quenda.core, typing\n" + ("" if "fastapi" in later else "import fastapi\n")
    prelude += "".join(f"sys.modules[{name!r}] = None\n" for name in later)
    assert load_fresh(prelude) == f"ModuleNotFoundError: import of {first} halted; None in sys.modules"


def test_message_type_is_a_plain_enumeration():
    assert [(m.name, m.value) for m in MT] == [
        ("METRICS", "metrics"),
        ("MODEL_STATUS", "model_status"),
        ("EXECUTION_PROGRESS", "execution_progress"),
        ("SYSTEM_RESOURCES", "system_resources"),
        ("ERROR", "error"),
    ]
    assert MT.__bases__ == (enum.Enum,)
    assert MT.__module__ == LOGGER and MT.__doc__ == "Message types for WebSocket communication."
    assert MT.METRICS != "metrics" and MT.METRICS.value == "metrics"
    assert MT("error") is MT.ERROR


@pytest.mark.parametrize("text", ["ERROR", "Error", "METRICS", " error", ""])
def test_message_type_lookup_is_by_exact_value(text):
    with pytest.raises(ValueError):
        MT(text)


@pytest.mark.parametrize(
    "schema, doc, fields",
    [
        (WebSocketMessage, "Message format for WebSocket communication.", [("type", True), ("data", True), ("timestamp", False)]),
        (ModelResponse, "Model response schema.", [("id", True), ("name", True), ("type", True), ("config", False)]),
    ],
)
def test_schemas_are_pydantic_models(schema, doc, fields):
    assert schema.__bases__ == (pydantic.BaseModel,)
    assert schema.__module__ == LOGGER and schema.__doc__ == doc
    assert [(name, f.is_required()) for name, f in schema.model_fields.items()] == fields


@pytest.mark.parametrize("missing", ["type", "data"])
def test_message_requires_type_and_data(missing):
    given = {"type": MT.METRICS, "data": {}}
    del given[missing]
    with pytest.raises(pydantic.ValidationError):
        WebSocketMessage(**given)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_message_dict_holds_the_member_and_the_datetime():
    stamp = datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc)
    dumped = WebSocketMessage(type=MT.ERROR, data={"a": 1}, timestamp=stamp).dict()
    assert list(dumped) == ["type", "data", "timestamp"]
    assert dumped["type"] is MT.ERROR and dumped["timestamp"] == stamp


def test_each_message_is_stamped_when_it_is_made():
    before = now()
    first = WebSocketMessage(type=MT.METRICS, data={})
    second = WebSocketMessage(type=MT.METRICS, data={})
    after = now()
    # Both were made after the module was loaded, so neither carries the load instant.
    assert before <= first.timestamp <= second.timestamp <= after
    assert first.timestamp.utcoffset() == timedelta(0)
    explicit = datetime(2020, 5, 6, 7, 8, 9, tzinfo=timezone.utc)
    assert WebSocketMessage(type=MT.METRICS, data={}, timestamp=explicit).timestamp == explicit


def test_model_response_config_defaults_to_a_fresh_empty_dict():
    first = ModelResponse(id="m", name="n", type="t")
    second = ModelResponse(id="m", name="n", type="t")
    assert first.config == {} and first.config is not second.config
    # config is any dictionary; only a message's data is keyed by text.
    assert ModelResponse(id="m", name="n", type="t", config={1: "gpu", "k": None}).config == {1: "gpu", "k": None}
    with pytest.raises(pydantic.ValidationError):
        ModelResponse(id="m", name="n")


# ---------------------------------------------------------------------------
# Argument checks
# ---------------------------------------------------------------------------


class Text(str):
    pass


class Table(dict):
    pass


ARG_CASES = [
    (lambda m: m.connect(FakeSocket(), 1), "client_id", "int"),
    (lambda m: m.disconnect(None), "client_id", "NoneType"),
    (lambda m: m.subscribe(Text("c"), MT.METRICS), "client_id", "Text"),
    (lambda m: m.unsubscribe(b"c", MT.METRICS), "client_id", "bytes"),
    (lambda m: m.broadcast_metrics([]), "metrics", "list"),
    (lambda m: m.broadcast_metrics(Table()), "metrics", "Table"),
    (lambda m: m.broadcast_model_status(1, {}), "model_id", "int"),
    (lambda m: m.broadcast_model_status("m", None), "status", "NoneType"),
    (lambda m: m.broadcast_execution_progress("e", ()), "progress", "tuple"),
    (lambda m: m.broadcast_error(None), "error", "NoneType"),
    (lambda m: m.broadcast_error("e", []), "details", "list"),
    (lambda m: handle_websocket_connection(FakeSocket(), 7, m), "client_id", "int"),
]


@pytest.mark.parametrize("call, name, got", ARG_CASES)
def test_declared_types_are_checked_at_call_time(call, name, got):
    async def scenario():
        expected = "dict" if name in ("metrics", "status", "progress", "details") else "str"
        with pytest.raises(TypeError) as raised:
            call(WebSocketManager())
        assert str(raised.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"

    asyncio.run(scenario())


# ---------------------------------------------------------------------------
# Registry and subscriptions
# ---------------------------------------------------------------------------


def test_new_manager_has_one_empty_set_per_type():
    manager = WebSocketManager()
    assert manager.active_connections == {}
    assert list(manager.subscriptions) == TYPES
    assert all(s == set() for s in manager.subscriptions.values())
    assert len({id(s) for s in manager.subscriptions.values()}) == 5


def test_connect_subscribe_and_disconnect(hub_log):
    async def scenario():
        manager = WebSocketManager()
        sock = FakeSocket()
        await manager.subscribe("c", MT.METRICS)  # not connected yet: nothing is recorded
        await manager.connect(sock, "c")
        assert sock.calls == ["accept"] and manager.active_connections == {"c": sock}
        assert all(s == set() for s in manager.subscriptions.values())
        for member in MT:
            await manager.subscribe("c", member)
        await manager.subscribe("c", MT.METRICS)
        await manager.unsubscribe("c", MT.SYSTEM_RESOURCES)
        await manager.unsubscribe("c", MT.SYSTEM_RESOURCES)  # not subscribed: no error
        assert {k for k, s in manager.subscriptions.items() if "c" in s} == set(TYPES) - {"system_resources"}
        manager.disconnect("c")
        manager.disconnect("c")  # already gone: nothing
        manager.disconnect("never")
        assert not registered(manager, "c")
        assert sock.calls == ["accept"] and sock.frames == []

    asyncio.run(scenario())
    assert lines(hub_log) == (
        [(INFO, "Client c connected")]
        + [(INFO, f"Client c subscribed to {v}") for v in TYPES]
        + [(INFO, "Client c subscribed to metrics"), (INFO, "Client c disconnected")]
    )


def test_disconnect_without_subscriptions_still_logs(hub_log):
    async def scenario():
        manager = WebSocketManager()
        await manager.connect(FakeSocket(), "c")
        manager.disconnect("c")
        assert manager.active_connections == {}

    asyncio.run(scenario())
    assert lines(hub_log) == [(INFO, "Client c connected"), (INFO, "Client c disconnected")]


def test_second_connect_replaces_the_connection_and_keeps_subscriptions(hub_log):
    async def scenario():
        manager = WebSocketManager()
        first, second = FakeSocket(), FakeSocket()
        await manager.connect(first, "c")
        await manager.subscribe("c", MT.ERROR)
        await manager.connect(second, "c")
        assert manager.active_connections == {"c": second}
        assert manager.subscriptions["error"] == {"c"}
        assert first.calls == ["accept"]  # left open, not told
        manager.disconnect("c")
        assert not registered(manager, "c")

    asyncio.run(scenario())
    assert [m for _, m in lines(hub_log)].count("Client c disconnected") == 1


def test_failed_accept_propagates_and_registers_nothing(hub_log):
    class Refusing(FakeSocket):
        async def accept(self):
            raise ConnectionResetError("handshake lost")

    async def scenario():
        manager = WebSocketManager()
        with pytest.raises(ConnectionResetError, match="handshake lost"):
            await manager.connect(Refusing(), "c")
        with pytest.raises(ConnectionResetError):
            await handle_websocket_connection(Refusing(), "c", manager)
        assert manager.active_connections == {}

    asyncio.run(scenario())
    assert lines(hub_log) == []


class NoSuchType:
    value = "nope"


@pytest.mark.parametrize("operation", ["subscribe", "unsubscribe"])
@pytest.mark.parametrize("message_type, error", [(None, AttributeError), (object(), AttributeError),
                                                  (NoSuchType(), KeyError)])
def test_bad_message_type(operation, message_type, error, hub_log):
    async def scenario():
        manager = WebSocketManager()
        await getattr(manager, operation)("ghost", message_type)  # not connected: not even looked at
        await manager.connect(FakeSocket(), "c")
        with pytest.raises(error):
            await getattr(manager, operation)("c", message_type)
        assert all(s == set() for s in manager.subscriptions.values())

    asyncio.run(scenario())
    assert lines(hub_log) == [(INFO, "Client c connected")]


# ---------------------------------------------------------------------------
# Broadcasts
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, args, type_value, data",
    [
        ("broadcast_metrics", ({"cpu": {"usage_percent": 12.5}},), "metrics", {"cpu": {"usage_percent": 12.5}}),
        ("broadcast_model_status", ("m1", {"state": "ready", "load": 0.5}), "model_status",
         {"model_id": "m1", "state": "ready", "load": 0.5}),
        ("broadcast_model_status", ("m1", {"state": "ready", "model_id": "m2"}), "model_status",
         {"model_id": "m2", "state": "ready"}),
        ("broadcast_execution_progress", ("e1", {}), "execution_progress", {"execution_id": "e1"}),
        ("broadcast_execution_progress", ("e1", {"step": 2, "execution_id": "e9"}), "execution_progress",
         {"execution_id": "e9", "step": 2}),
        ("broadcast_error", ("boom",), "error", {"error": "boom", "details": {}}),
        ("broadcast_error", ("boom", None), "error", {"error": "boom", "details": {}}),
        ("broadcast_error", ("boom", {}), "error", {"error": "boom", "details": {}}),
        ("broadcast_error", ("boom", {"code": 7}), "error", {"error": "boom", "details": {"code": 7}}),
    ],
)
def test_typed_broadcasts(method, args, type_value, data, hub_log):
    async def scenario():
        manager = WebSocketManager()
        socks = await connected(manager, "a", "b", subscribe_to=[type_value])
        others = await connected(manager, "x", subscribe_to=[v for v in TYPES if v != type_value])
        originals = [json.dumps(a) for a in args]
        before = now()
        await getattr(manager, method)(*args)
        after = now()
        assert [json.dumps(a) for a in args] == originals  # the caller's dictionaries are untouched
        for sock in socks.values():
            [message] = sock.messages
            assert list(message) == ["type", "data", "timestamp"]
            assert message["type"] == type_value
            assert list(message["data"].items()) == list(data.items())
            assert before <= datetime.fromisoformat(message["timestamp"]) <= after
        assert others["x"].frames == []

    asyncio.run(scenario())
    assert not [line for line in lines(hub_log) if line[0] != INFO]


def test_wire_form_of_a_system_resources_message():
    async def scenario():
        manager = WebSocketManager()
        socks = await connected(manager, "a", subscribe_to=["system_resources"])
        stamp = datetime(2026, 12, 18, 9, 30, 0, 123456, tzinfo=timezone.utc)
        await manager.broadcast_message(WebSocketMessage(type=MT.SYSTEM_RESOURCES, data={}, timestamp=stamp))
        assert socks["a"].frames == [
            '{"type":"system_resources","data":{},"timestamp":"2026-12-18T09:30:00.123456+00:00"}'
        ]

    asyncio.run(scenario())


def test_typed_broadcasts_each_carry_their_own_time():
    async def scenario():
        manager = WebSocketManager()
        socks = await connected(manager, "a", subscribe_to=["metrics", "error"])
        windows = []
        for call in (lambda: manager.broadcast_metrics({}), lambda: manager.broadcast_error("e")):
            before = now()
            await call()
            windows.append((before, now()))
        stamps = [datetime.fromisoformat(m["timestamp"]) for m in socks["a"].messages]
        assert all(lo <= ts <= hi for ts, (lo, hi) in zip(stamps, windows))

    asyncio.run(scenario())


def test_broadcast_without_subscribers_sends_nothing(hub_log):
    async def scenario():
        manager = WebSocketManager()
        socks = await connected(manager, "a", subscribe_to=["error"])
        hub_log.clear()
        await manager.broadcast_metrics({"cpu": 1})
        assert socks["a"].frames == []

    asyncio.run(scenario())
    assert lines(hub_log) == []


def test_rejected_message_raises_before_any_send():
    async def scenario():
        manager = WebSocketManager()
        socks = await connected(manager, "a", subscribe_to=["metrics"])
        with pytest.raises(pydantic.ValidationError):
            await manager.broadcast_metrics({1: "not a text key"})
        assert socks["a"].frames == []

    asyncio.run(scenario())


@pytest.mark.parametrize(
    "failing, exc",
    [
        ({"b"}, ConnectionResetError("peer gone")),
        ({"a", "c"}, RuntimeError('Cannot call "send" once a close message has been sent.')),
        ({"a", "b", "c"}, ValueError("")),
    ],
)
def test_a_failed_send_costs_only_that_client(failing, exc, hub_log):
    async def scenario():
        manager = WebSocketManager()
        socks = {}
        for cid in "abcd":
            socks[cid] = FakeSocket(fail=exc if cid in failing else None)
            await manager.connect(socks[cid], cid)
            await manager.subscribe(cid, MT.MODEL_STATUS)
            await manager.subscribe(cid, MT.ERROR)
        manager.disconnect("d")  # unregistered before the broadcast: never served
        hub_log.clear()
        await manager.broadcast_model_status("m", {"ok": True})
        for cid in "abc":
            assert len(socks[cid].frames) == (0 if cid in failing else 1)
            assert registered(manager, cid) == (cid not in failing)
        assert socks["d"].frames == []
        return [m for _, m in lines(hub_log)]

    got = asyncio.run(scenario())
    assert len(got) == 2 * len(failing)
    for cid in failing:
        i = got.index(f"Error sending message to client {cid}: {exc}")
        assert got[i + 1] == f"Client {cid} disconnected"
    assert [lvl for lvl, _ in lines(hub_log)].count(ERROR) == len(failing)


def test_data_without_a_json_form_fails_at_every_subscriber(hub_log):
    async def scenario():
        manager = WebSocketManager()
        socks = await connected(manager, "a", "b", "c", subscribe_to=["metrics"])
        hub_log.clear()
        await manager.broadcast_metrics({"when": object()})
        assert manager.active_connections == {} and all(s.frames == [] for s in socks.values())

    asyncio.run(scenario())
    errors = sorted(m for lvl, m in lines(hub_log) if lvl == ERROR)
    assert errors == [f"Error sending message to client {c}: Object of type object is not JSON serializable" for c in "abc"]


def test_client_unregistered_during_a_suspended_send_is_skipped(hub_log):
    async def scenario():
        manager = WebSocketManager()
        gate, started = asyncio.Event(), []
        socks = await connected(manager, "a", "b", "c", subscribe_to=["metrics"], gate=gate, started=started)
        hub_log.clear()
        broadcast = asyncio.create_task(manager.broadcast_metrics({"n": 1}))
        await eventually(lambda: started, "the first send")
        first = started[0]
        rest = [cid for cid, s in socks.items() if s is not first]
        for cid in rest:
            manager.disconnect(cid)
        gate.set()
        await broadcast
        assert started == [first] and len(first.frames) == 1
        assert all(socks[cid].frames == [] for cid in rest)
        return rest

    rest = asyncio.run(scenario())
    assert sorted(lines(hub_log)) == sorted((INFO, f"Client {cid} disconnected") for cid in rest)


def test_subscription_changes_during_a_broadcast_do_not_change_its_recipients():
    async def scenario():
        manager = WebSocketManager()
        gate, started = asyncio.Event(), []
        socks = await connected(manager, "a", "b", subscribe_to=["execution_progress"], gate=gate, started=started)
        broadcast = asyncio.create_task(manager.broadcast_execution_progress("e", {}))
        await eventually(lambda: started, "the first send")
        late = (await connected(manager, "late", subscribe_to=["execution_progress"]))["late"]
        for cid, sock in socks.items():
            if sock is not started[0]:
                await manager.unsubscribe(cid, MT.EXECUTION_PROGRESS)  # still connected: still served
        gate.set()
        await broadcast
        assert [len(s.frames) for s in socks.values()] == [1, 1]
        assert late.frames == []

    asyncio.run(scenario())


def test_cancelled_broadcast_neither_logs_nor_unregisters(hub_log):
    async def scenario():
        manager = WebSocketManager()
        gate, started = asyncio.Event(), []
        socks = await connected(manager, "a", "b", subscribe_to=["metrics"], gate=gate, started=started)
        hub_log.clear()
        broadcast = asyncio.create_task(manager.broadcast_metrics({}))
        await eventually(lambda: started, "the first send")
        broadcast.cancel()
        with pytest.raises(asyncio.CancelledError):
            await broadcast
        assert len(started) == 1 and all(s.frames == [] for s in socks.values())
        assert set(manager.active_connections) == {"a", "b"}

    asyncio.run(scenario())
    assert lines(hub_log) == []


@pytest.mark.parametrize(
    "member, broadcast",
    [
        ("METRICS", lambda m: m.broadcast_metrics({})),
        ("MODEL_STATUS", lambda m: m.broadcast_model_status("m", {})),
        ("EXECUTION_PROGRESS", lambda m: m.broadcast_execution_progress("e", {})),
        ("ERROR", lambda m: m.broadcast_error("e")),
    ],
)
def test_typed_broadcasts_keep_no_reference_to_the_member_name(member, broadcast):
    name = sys.intern(member)  # the very text the module looks the member up by

    async def scenario():
        manager = WebSocketManager()
        await connected(manager, "a", subscribe_to=TYPES)
        await broadcast(manager)  # whatever is made once is made now
        before = sys.getrefcount(name)
        for _ in range(500):
            await broadcast(manager)
        return sys.getrefcount(name) - before

    assert asyncio.run(scenario()) < 50


@pytest.mark.parametrize("send_timeout", [None, 5.0])
def test_send_json_is_read_before_the_frame_is_built(send_timeout):
    reads = []

    class Connection(FakeSocket):
        @property
        def send_json(self):
            reads.append("send_json")
            return super().send_json

    class Message:
        """Notes each read of its fields."""

        @property
        def type(self):
            reads.append("type")
            return MT.METRICS

        @property
        def data(self):
            reads.append("data")
            return {"n": 1}

        @property
        def timestamp(self):
            reads.append("timestamp")
            return datetime(2026, 1, 2, tzinfo=timezone.utc)

    async def scenario():
        manager = WebSocketManager(send_timeout=send_timeout)
        sock = Connection()
        await manager.connect(sock, "c")
        await manager.subscribe("c", MT.METRICS)
        await manager.broadcast_message(Message())
        return sock.messages

    assert asyncio.run(scenario()) == [{"type": "metrics", "data": {"n": 1}, "timestamp": "2026-01-02T00:00:00+00:00"}]
    # The subscriber lookup, then `connection.send_json({...})` in the order Python evaluates it.
    assert reads == ["type", "send_json", "type", "data", "timestamp"]


class Unprintable(Exception):
    """An error whose text cannot be made."""

    def __str__(self):
        raise LookupError("no text for this error")


class DisconnectFails(WebSocketManager):
    def disconnect(self, client_id):
        raise RuntimeError("registry locked")


@pytest.mark.parametrize(
    "failure, manager_class, raised",
    [(Unprintable(), WebSocketManager, LookupError), (ConnectionResetError("reset"), DisconnectFails, RuntimeError)],
)
def test_what_fails_while_a_failed_send_is_handled_has_it_as_context(failure, manager_class, raised):
    async def scenario():
        manager = manager_class()
        await connected(manager, "c", subscribe_to=["metrics"], fail=failure)
        with pytest.raises(raised) as info:
            await manager.broadcast_metrics({})
        return info.value

    assert asyncio.run(scenario()).__context__ is failure


# ---------------------------------------------------------------------------
# The frame of each send
# ---------------------------------------------------------------------------


class Keeping(FakeSocket):
    """A connection that keeps every frame object it is handed, in the order of the sends."""

    def __init__(self, kept):
        super().__init__()
        self.kept = kept

    async def send_json(self, data):
        self.kept.append(data)


async def keeping(manager, kept, count=3):
    for i in range(count):
        await manager.connect(Keeping(kept), f"c{i}")
        await manager.subscribe(f"c{i}", MT.METRICS)


class StampedMessage:
    """A message whose timestamp reads give the given objects in turn, one per send."""

    type = MT.METRICS
    data = {"n": 1}

    def __init__(self, stamps):
        self.stamps = iter(stamps)

    @property
    def timestamp(self):
        return next(self.stamps)


@pytest.mark.parametrize("change, data", [
    (lambda message, n: setattr(message, "data", n), [0, 1, 2, 3, 4, 5]),
    (lambda message, n: vars(message).update(data=-n), [0, -1, -2, -3, -4, -5]),
    (lambda message, n: n == 3 and delattr(message, "data"), [0, 0, 0] + ["fallback data"] * 3),
    (lambda message, n: n == 3 and setattr(type(message), "data", property(lambda self: "class")),
     [0, 0, 0] + ["class"] * 3),
], ids=["set", "namespace", "deleted", "class"])
def test_a_message_changed_by_a_send_is_read_anew_for_the_next(change, data):
    # Each send reads the message again, whatever the sends before it remembered of it.
    class Fallback:
        """A message whose class answers, through __getattr__, only what its namespace lacks."""

        def __init__(self):
            self.type, self.data, self.timestamp = MT.METRICS, 0, datetime(2026, 12, 18, 9, 30)

        def __getattr__(self, name):
            return "fallback " + name

    kept = []
    message = Fallback()

    class Changing(Keeping):
        async def send_json(self, frame):
            await super().send_json(frame)
            change(message, len(kept))

    async def scenario():
        manager = WebSocketManager()
        for i in range(6):
            await manager.connect(Changing(kept), f"c{i}")
            await manager.subscribe(f"c{i}", MT.METRICS)
        await manager.broadcast_message(message)

    asyncio.run(scenario())
    assert [frame["data"] for frame in kept] == data


def test_a_message_with_its_own_attribute_read_is_asked_at_every_send():
    reads = []

    class Asked:
        def __init__(self):
            self.type, self.data, self.timestamp = MT.METRICS, 0, datetime(2026, 12, 18, 9, 30)

        def __getattribute__(self, name):
            reads.append(name)
            return object.__getattribute__(self, name)

        def __getattr__(self, name):
            return None

    kept = []

    async def scenario():
        manager = WebSocketManager()
        await keeping(manager, kept, count=5)
        await manager.broadcast_message(Asked())

    asyncio.run(scenario())
    assert len(kept) == 5 and reads == ["type"] + ["type", "data", "timestamp"] * 5


def test_each_send_gets_a_frame_of_its_own():
    seen = []

    class Rewriting(FakeSocket):
        async def send_json(self, data):
            seen.append(dict(data))
            data["type"] = "rewritten"  # a receiver may change what it was handed
            del data["timestamp"]
            data["data"]["added"] = True

    async def scenario():
        manager = WebSocketManager()
        for cid in "abc":
            await manager.connect(Rewriting(), cid)
            await manager.subscribe(cid, MT.METRICS)
        await manager.broadcast_metrics({"n": 1})

    asyncio.run(scenario())
    assert [list(frame) for frame in seen] == [["type", "data", "timestamp"]] * 3
    assert all(frame["type"] == "metrics" and frame["timestamp"] == seen[0]["timestamp"] for frame in seen)


# The text of a timestamp that cannot change (an exact datetime, naive or with an exact
# timezone) is made once for the broadcast: every send is handed that one text.
@pytest.mark.parametrize(
    "stamp",
    [
        datetime(2026, 12, 18, 9, 30, 0, 123456),
        datetime(2026, 12, 18, 9, 30, tzinfo=timezone.utc),
        datetime(2026, 12, 18, 9, 30, 0, 5, tzinfo=timezone(timedelta(hours=5, minutes=30))),
        datetime(2026, 12, 18, 9, 30, tzinfo=timezone(-timedelta(hours=3), "BRT")),
    ],
    ids=["naive", "utc", "offset", "named-offset"],
)
def test_a_fixed_timestamp_is_written_once_per_broadcast(stamp):
    kept = []

    async def scenario():
        manager = WebSocketManager()
        await keeping(manager, kept)
        await manager.broadcast_message(WebSocketMessage(type=MT.METRICS, data={}, timestamp=stamp))
        await manager.broadcast_message(StampedMessage([stamp] * 3))

    asyncio.run(scenario())
    first, second = kept[:3], kept[3:]
    assert [frame["timestamp"] for frame in kept] == [stamp.isoformat()] * 6
    assert len({id(frame["timestamp"]) for frame in first}) == 1
    assert len({id(frame["timestamp"]) for frame in second}) == 1


class Drifting(tzinfo):
    """A time zone whose offset grows by a minute each time it is asked."""

    def __init__(self):
        self.asked = 0

    def utcoffset(self, dt):
        self.asked += 1
        return timedelta(minutes=self.asked)

    def dst(self, dt):
        return None


class OwnText(datetime):
    """A datetime that writes its own text, counting the calls."""

    calls = 0

    def isoformat(self, sep="T", timespec="auto"):
        type(self).calls += 1
        return f"own text {type(self).calls}"


# Any other timestamp is asked for its text at every send, as the Python code does.
@pytest.mark.parametrize(
    "stamps, texts",
    [
        ([datetime(2026, 1, 2, tzinfo=Drifting())] * 3,
         ["2026-01-02T00:00:00+00:01", "2026-01-02T00:00:00+00:02", "2026-01-02T00:00:00+00:03"]),
        ([OwnText(2026, 1, 2)] * 3, ["own text 1", "own text 2", "own text 3"]),
        ([datetime(2026, 1, 1), datetime(2026, 1, 2, tzinfo=timezone.utc), datetime(2026, 1, 1)],
         ["2026-01-01T00:00:00", "2026-01-02T00:00:00+00:00", "2026-01-01T00:00:00"]),
    ],
    ids=["changing-time-zone", "datetime-subclass", "another-object-each-read"],
)
def test_a_timestamp_that_may_change_is_asked_at_every_send(stamps, texts):
    kept = []

    async def scenario():
        manager = WebSocketManager()
        await keeping(manager, kept)
        await manager.broadcast_message(StampedMessage(stamps))

    asyncio.run(scenario())
    assert [frame["timestamp"] for frame in kept] == texts


def test_a_timestamp_without_a_text_fails_each_send(hub_log):
    async def scenario():
        manager = WebSocketManager()
        await keeping(manager, [], count=2)
        hub_log.clear()
        await manager.broadcast_message(StampedMessage(["2026-01-02", "2026-01-02"]))
        assert manager.active_connections == {}

    asyncio.run(scenario())
    errors = [m for lvl, m in lines(hub_log) if lvl == ERROR]
    assert sorted(errors) == [f"Error sending message to client c{i}: 'str' object has no attribute 'isoformat'"
                              for i in range(2)]


# ---------------------------------------------------------------------------
# What the send reads, however the connection and registry are made
# ---------------------------------------------------------------------------


def sender_on_the_instance(kept):
    sock = FakeSocket()

    async def send_json(data):
        kept.append(data)

    sock.send_json = send_json  # found on the instance: called without the connection
    return sock


def sender_as_static_method(kept):
    class Connection(FakeSocket):
        @staticmethod
        async def send_json(data):
            kept.append(data)

    return Connection()


def sender_as_callable_object(kept):
    class Sender:
        async def __call__(self, data):
            kept.append(data)

    class Connection(FakeSocket):
        send_json = Sender()

    return Connection()


@pytest.mark.parametrize("make", [sender_on_the_instance, sender_as_static_method, sender_as_callable_object])
def test_send_json_is_called_as_the_connection_provides_it(make):
    kept = []

    async def scenario():
        manager = WebSocketManager()
        for cid in "ab":
            await manager.connect(make(kept), cid)
            await manager.subscribe(cid, MT.METRICS)
        await manager.broadcast_metrics({"n": 1})

    asyncio.run(scenario())
    assert [frame["data"] for frame in kept] == [{"n": 1}, {"n": 1}]


def test_a_registry_of_another_mapping_type_is_read_through_its_own_methods():
    looked_up = []

    class Registry(dict):
        def __contains__(self, key):
            looked_up.append(("in", key))
            return super().__contains__(key)

        def __getitem__(self, key):
            looked_up.append(("get", key))
            return super().__getitem__(key)

    async def scenario():
        manager = WebSocketManager()
        socks = await connected(manager, "a", subscribe_to=["metrics"])
        manager.active_connections = Registry(manager.active_connections)
        await manager.broadcast_metrics({"n": 1})
        return socks["a"]

    assert len(asyncio.run(scenario()).frames) == 1
    assert looked_up == [("in", "a"), ("get", "a")]


def module_with_a_getattr_hook(wait_for):
    module = types.ModuleType("stand_in")
    module.__getattr__ = lambda name: wait_for if name == "wait_for" else None
    return module


def module_subclass_with_a_property(wait_for):
    class Module(types.ModuleType):
        wait_for = property(lambda self: wait_for)

    module = Module("stand_in")
    module.__dict__["wait_for"] = asyncio.wait_for  # the property wins over the namespace
    return module


@pytest.mark.parametrize("make", [module_with_a_getattr_hook, module_subclass_with_a_property])
def test_wait_for_is_read_from_the_modules_asyncio_however_it_provides_it(make, monkeypatch):
    limits = []

    async def wait_for(awaitable, timeout):
        limits.append(timeout)
        return await asyncio.wait_for(awaitable, timeout)

    monkeypatch.setattr(hub, "asyncio", make(wait_for))

    async def scenario():
        manager = WebSocketManager(send_timeout=20)
        socks = await connected(manager, "a", "b", subscribe_to=["metrics"])
        await manager.broadcast_metrics({})
        return socks

    assert all(len(s.frames) == 1 for s in asyncio.run(scenario()).values())
    assert limits == [20, 20]


# ---------------------------------------------------------------------------
# The send time limit
# ---------------------------------------------------------------------------


class Stalled(FakeSocket):
    """A connection whose sends never complete; counts the sends that were cancelled."""

    def __init__(self):
        super().__init__()
        self.cancelled = 0

    async def send_json(self, data):
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            self.cancelled += 1
            raise


@pytest.mark.parametrize("how", ["keyword", "attribute"])
def test_a_send_that_never_completes_is_a_failed_send(how, hub_log):
    async def scenario():
        if how == "keyword":
            manager = WebSocketManager(send_timeout=0.05)
        else:
            manager = WebSocketManager()
            assert manager.send_timeout == 10.0
            manager.send_timeout = 0.05
        socks = await connected(manager, "a", "c", subscribe_to=["metrics"])
        stalled = Stalled()
        await manager.connect(stalled, "b")
        await manager.subscribe("b", MT.METRICS)
        hub_log.clear()
        for n in (1, 2):
            await asyncio.wait_for(manager.broadcast_metrics({"n": n}), 30)
        assert [[m["data"]["n"] for m in s.messages] for s in socks.values()] == [[1, 2], [1, 2]]
        assert stalled.cancelled == 1 and stalled.calls == ["accept"]  # given up on, never closed
        assert not registered(manager, "b") and set(manager.active_connections) == {"a", "c"}

    asyncio.run(scenario())
    assert lines(hub_log) == [
        (ERROR, "Error sending message to client b: send timed out after 0.05 seconds"),
        (INFO, "Client b disconnected"),
    ]


@pytest.mark.parametrize("send_timeout", [None, 30])
def test_a_limit_goes_through_the_modules_asyncio_and_none_awaits_the_send_itself(send_timeout, monkeypatch, hub_log):
    limits = []

    async def wait_for(awaitable, timeout):
        limits.append(timeout)
        return await asyncio.wait_for(awaitable, timeout)

    monkeypatch.setattr(hub, "asyncio", types.SimpleNamespace(wait_for=wait_for))

    async def scenario():
        manager = WebSocketManager(send_timeout=send_timeout)
        gate, started = asyncio.Event(), []
        socks = await connected(manager, "a", "b", subscribe_to=["metrics"], gate=gate, started=started)
        broadcast = asyncio.create_task(manager.broadcast_metrics({}))
        await eventually(lambda: started, "the first send")
        await asyncio.sleep(0.2)
        assert not broadcast.done() and len(started) == 1  # still waiting on the first send
        gate.set()
        await broadcast
        assert all(len(s.frames) == 1 for s in socks.values())

    asyncio.run(scenario())
    assert limits == ([] if send_timeout is None else [30, 30])
    assert ERROR not in [lvl for lvl, _ in lines(hub_log)]


def test_a_send_that_completes_just_under_the_limit_is_not_failed(hub_log):
    class Slow(FakeSocket):
        async def send_json(self, data):
            await asyncio.sleep(0.75)
            await super().send_json(data)

    async def scenario():
        manager = WebSocketManager(send_timeout=1.0)
        slow = Slow()
        await manager.connect(slow, "c")
        await manager.subscribe("c", MT.METRICS)
        await manager.broadcast_metrics({"n": 1})
        assert slow.messages[0]["data"] == {"n": 1} and registered(manager, "c")

    asyncio.run(scenario())
    assert ERROR not in [lvl for lvl, _ in lines(hub_log)]


@pytest.mark.parametrize("send_timeout", [None, 5])
@pytest.mark.parametrize("exc", [TimeoutError("socket stalled"), asyncio.TimeoutError("socket stalled")],
                         ids=["builtin", "asyncio"])
def test_a_timeout_raised_by_the_send_itself_keeps_its_own_text(exc, send_timeout, hub_log):
    async def scenario():
        manager = WebSocketManager(send_timeout=send_timeout)
        await connected(manager, "c", subscribe_to=["metrics"], fail=exc)
        hub_log.clear()
        await manager.broadcast_metrics({})

    asyncio.run(scenario())
    assert lines(hub_log) == [(ERROR, "Error sending message to client c: socket stalled"),
                              (INFO, "Client c disconnected")]


# ---------------------------------------------------------------------------
# Connection handler, with fake connections
# ---------------------------------------------------------------------------


def sub(value, action="subscribe"):
    return {"action": action, "type": value}


@pytest.mark.parametrize(
    "requests, subscribed, logged",
    [
        ([sub("metrics")], {"metrics"}, ["subscribed to metrics"]),
        ([sub("metrics"), sub("metrics")], {"metrics"}, ["subscribed to metrics"] * 2),
        ([sub("error"), sub("system_resources")], {"error", "system_resources"},
         ["subscribed to error", "subscribed to system_resources"]),
        ([sub("model_status"), sub("model_status", "unsubscribe")], set(), ["subscribed to model_status"]),
        ([sub("metrics", "unsubscribe")], set(), []),
        ([sub("metrics", "Subscribe"), sub("metrics", " subscribe"), sub("metrics", "SUBSCRIBE")], set(), []),
        ([{"type": "metrics"}, {"action": 1, "type": "metrics"}, {"action": None}, {}], set(), []),
        ([{"action": "subscribe", "type": "error", "extra": [1, 2]}], {"error"}, ["subscribed to error"]),
    ],
)
def test_handler_serves_requests(requests, subscribed, logged, hub_log):
    async def scenario():
        manager = WebSocketManager()
        sock = FakeSocket()
        task = asyncio.create_task(handle_websocket_connection(sock, "c", manager))
        await eventually(lambda: sock.reads == 1, "the first read")
        for request in requests:
            await feed(sock, task, request)
        assert {k for k, s in manager.subscriptions.items() if "c" in s} == subscribed
        assert not task.done() and sock.frames == []  # nothing is ever answered
        await feed(sock, task, fastapi.WebSocketDisconnect(1000))
        assert await task is None
        assert not registered(manager, "c") and sock.calls == ["accept"]

    asyncio.run(scenario())
    assert lines(hub_log) == (
        [(INFO, "Client c connected")] + [(INFO, f"Client c {m}") for m in logged] + [(INFO, "Client c disconnected")]
    )


@pytest.mark.parametrize(
    "request_, text",
    [
        ([1, 2], "'list' object has no attribute 'get'"),
        (5, "'int' object has no attribute 'get'"),
        ("subscribe", "'str' object has no attribute 'get'"),
        (None, "'NoneType' object has no attribute 'get'"),
        ({"action": "subscribe"}, "None is not a valid WebSocketMessageType"),
        ({"action": "subscribe", "type": "METRICS"}, "'METRICS' is not a valid WebSocketMessageType"),
        ({"action": "unsubscribe", "type": 3}, "3 is not a valid WebSocketMessageType"),
        (json.JSONDecodeError("Expecting value", "nope", 0), "Expecting value: line 1 column 1 (char 0)"),
        (OSError("link down"), "link down"),
    ],
)
def test_a_bad_request_ends_the_handler(request_, text, hub_log):
    async def scenario():
        manager = WebSocketManager()
        sock = FakeSocket()
        task = asyncio.create_task(handle_websocket_connection(sock, "c", manager))
        await feed(sock, task, sub("metrics"))
        await feed(sock, task, request_)
        assert await task is None
        assert sock.reads == 2  # read no further
        assert not registered(manager, "c") and sock.calls == ["accept"]  # never closed

    asyncio.run(scenario())
    assert lines(hub_log)[-2:] == [(ERROR, f"WebSocket error for client c: {text}"), (INFO, "Client c disconnected")]


def test_disconnect_is_the_exception_named_in_the_module(monkeypatch, hub_log):
    class PeerLeft(Exception):
        pass

    monkeypatch.setattr(hub, "WebSocketDisconnect", PeerLeft)

    async def scenario(exc):
        manager = WebSocketManager()
        sock = FakeSocket()
        sock.inbox.put_nowait(exc)
        await handle_websocket_connection(sock, "c", manager)
        assert manager.active_connections == {}

    asyncio.run(scenario(PeerLeft()))
    assert [lvl for lvl, _ in lines(hub_log)] == [INFO, INFO]
    asyncio.run(scenario(fastapi.WebSocketDisconnect(1001)))
    assert lines(hub_log)[-2][0] == ERROR


def test_handler_and_broadcasts_read_the_module_names_when_used(monkeypatch):
    seen = []

    class Types:
        METRICS = MT.METRICS

        def __new__(cls, value):
            seen.append(value)
            return MT(value)

    def message(**fields):
        seen.append(sorted(fields))
        return WebSocketMessage(**fields)

    async def scenario():
        manager = WebSocketManager()
        monkeypatch.setattr(hub, "WebSocketMessageType", Types)
        monkeypatch.setattr(hub, "WebSocketMessage", message)
        sock = FakeSocket()
        task = asyncio.create_task(handle_websocket_connection(sock, "c", manager))
        await feed(sock, task, sub("metrics"))
        await manager.broadcast_metrics({"n": 1})
        await feed(sock, task, fastapi.WebSocketDisconnect(1000))
        await task
        return sock.messages

    [sent] = asyncio.run(scenario())
    assert seen == ["metrics", ["data", "type"]] and sent["data"] == {"n": 1}


class Abort(BaseException):
    """Not an ordinary exception, like KeyboardInterrupt, but safe to raise inside a task."""


@pytest.mark.parametrize("how", ["cancel", "abort"])
def test_non_ordinary_exceptions_leave_the_client_registered(how, hub_log):
    async def scenario():
        manager = WebSocketManager()
        sock = FakeSocket()
        task = asyncio.create_task(handle_websocket_connection(sock, "c", manager))
        await feed(sock, task, sub("metrics"))
        if how == "cancel":
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            sock.inbox.put_nowait(Abort())
            with pytest.raises(Abort):
                await task
        assert manager.active_connections == {"c": sock} and manager.subscriptions["metrics"] == {"c"}

    asyncio.run(scenario())
    assert lines(hub_log) == [(INFO, "Client c connected"), (INFO, "Client c subscribed to metrics")]


def test_two_handlers_under_one_identifier(hub_log):
    async def scenario():
        manager = WebSocketManager()
        first, second = FakeSocket(), FakeSocket()
        h1 = asyncio.create_task(handle_websocket_connection(first, "dash", manager))
        await feed(first, h1, sub("metrics"))
        h2 = asyncio.create_task(handle_websocket_connection(second, "dash", manager))
        await eventually(lambda: second.reads == 1, "the second handler to read")
        assert manager.active_connections == {"dash": second}

        await manager.broadcast_metrics({"n": 1})  # the first connection's subscription delivers to the second
        assert (len(first.frames), len(second.frames)) == (0, 1)
        await feed(first, h1, sub("metrics", "unsubscribe"))  # acts on the shared identifier
        await manager.broadcast_metrics({"n": 2})
        await feed(first, h1, sub("error"))
        await manager.broadcast_error("e")
        assert (len(first.frames), len(second.frames)) == (0, 2)

        await feed(first, h1, fastapi.WebSocketDisconnect(1000))  # first ends: the identifier goes
        await h1
        await manager.broadcast_error("e")
        assert len(second.frames) == 2
        await feed(second, h2, sub("metrics"))  # the second keeps reading; its requests change nothing
        assert not h2.done() and not registered(manager, "dash")
        await feed(second, h2, fastapi.WebSocketDisconnect(1000))
        await h2
        assert first.calls == second.calls == ["accept"]

    asyncio.run(scenario())
    assert lines(hub_log) == [
        (INFO, "Client dash connected"),
        (INFO, "Client dash subscribed to metrics"),
        (INFO, "Client dash connected"),
        (INFO, "Client dash subscribed to error"),
        (INFO, "Client dash disconnected"),
    ]


@pytest.mark.parametrize(
    "ending, manager_class, raised",
    [
        (fastapi.WebSocketDisconnect(1000), DisconnectFails, RuntimeError),
        (OSError("link down"), DisconnectFails, RuntimeError),
        (Unprintable(), WebSocketManager, LookupError),
    ],
)
def test_what_fails_while_the_handler_ends_has_the_ending_as_context(ending, manager_class, raised):
    async def scenario():
        manager = manager_class()
        sock = FakeSocket()
        sock.inbox.put_nowait(ending)
        with pytest.raises(raised) as info:
            await handle_websocket_connection(sock, "c", manager)
        return info.value

    assert asyncio.run(scenario()).__context__ is ending


def test_client_dropped_by_a_broadcast_keeps_its_handler_reading(hub_log):
    async def scenario():
        manager = WebSocketManager()
        sock = FakeSocket(fail=ConnectionResetError("reset"))
        task = asyncio.create_task(handle_websocket_connection(sock, "c", manager))
        await feed(sock, task, sub("metrics"))
        await manager.broadcast_metrics({})
        assert not registered(manager, "c")
        await feed(sock, task, sub("error"))
        assert not task.done() and not registered(manager, "c")
        await feed(sock, task, fastapi.WebSocketDisconnect(1000))
        await task

    asyncio.run(scenario())
    assert lines(hub_log) == [
        (INFO, "Client c connected"),
        (INFO, "Client c subscribed to metrics"),
        (ERROR, "Error sending message to client c: reset"),
        (INFO, "Client c disconnected"),
    ]


# ---------------------------------------------------------------------------
# End to end: uvicorn on 127.0.0.1 and real WebSocket clients
# ---------------------------------------------------------------------------


def exact_frame(type_value, data, timestamp):
    return json.dumps({"type": type_value, "data": data, "timestamp": timestamp}, separators=(",", ":"), ensure_ascii=False)


E2E_BROADCASTS = [
    ("metrics", lambda m: m.broadcast_metrics({"cpu": {"usage_percent": 41.5}, "note": "é"}),
     {"cpu": {"usage_percent": 41.5}, "note": "é"}),
    ("model_status", lambda m: m.broadcast_model_status("claude:x", {"ready": True}), {"model_id": "claude:x", "ready": True}),
    ("execution_progress", lambda m: m.broadcast_execution_progress("run-1", {"done": 3, "total": None}),
     {"execution_id": "run-1", "done": 3, "total": None}),
    ("system_resources", lambda m: m.broadcast_message(WebSocketMessage(type=MT.SYSTEM_RESOURCES, data={"gpu": []})),
     {"gpu": []}),
    ("error", lambda m: m.broadcast_error("disk full", {"free": 0}), {"error": "disk full", "details": {"free": 0}}),
]


@pytest.mark.parametrize("type_value, broadcast, data", E2E_BROADCASTS)
def test_e2e_subscribe_and_receive(type_value, broadcast, data):
    async def scenario():
        manager = WebSocketManager()
        async with serve_hub(manager) as server:
            async with ws_connect(server.url("dash")) as ws:
                await ws.send(json.dumps(sub(type_value)))
                await eventually(lambda: "dash" in manager.subscriptions[type_value], "the subscription")
                before = now()
                await broadcast(manager)
                after = now()
                frame = await ws.recv()
        assert isinstance(frame, str)
        stamp = json.loads(frame)["timestamp"]
        assert frame == exact_frame(type_value, data, stamp)
        assert before <= datetime.fromisoformat(stamp) <= after

    asyncio.run(scenario())


def test_e2e_unsubscribe_stops_delivery():
    async def scenario():
        manager = WebSocketManager()
        async with serve_hub(manager) as server:
            async with ws_connect(server.url("dash")) as ws:
                await ws.send(json.dumps(sub("metrics")))
                await ws.send(json.dumps(sub("error")))
                await ws.send(json.dumps(sub("metrics", "unsubscribe")))
                await eventually(lambda: manager.subscriptions["error"] == {"dash"}, "the requests")
                assert manager.subscriptions["metrics"] == set()
                await manager.broadcast_metrics({"n": 1})
                await manager.broadcast_error("only this")
                first = json.loads(await ws.recv())  # no reply to any request came before it
        assert first["type"] == "error" and first["data"] == {"error": "only this", "details": {}}

    asyncio.run(scenario())


@pytest.mark.parametrize(
    "frame, text",
    [
        ("not json", "Expecting value: line 1 column 1 (char 0)"),
        ("[1, 2]", "'list' object has no attribute 'get'"),
        ('{"action": "subscribe"}', "None is not a valid WebSocketMessageType"),
        ('{"action": "subscribe", "type": "METRICS"}', "'METRICS' is not a valid WebSocketMessageType"),
        ('{"action": "unsubscribe", "type": "cpu"}', "'cpu' is not a valid WebSocketMessageType"),
    ],
)
def test_e2e_bad_frame_ends_only_that_handler(frame, text, hub_log):
    async def scenario():
        manager = WebSocketManager()
        async with serve_hub(manager) as server:
            async with ws_connect(server.url("good")) as good, ws_connect(server.url("bad")) as bad:
                for ws, cid in ((good, "good"), (bad, "bad")):
                    await ws.send(json.dumps(sub("metrics")))
                    await eventually(lambda: cid in manager.subscriptions["metrics"], "the subscription")
                await bad.send(frame)
                await eventually(lambda: "bad" not in manager.active_connections, "the bad handler to end")
                assert server.finished == [("bad", WebSocketState.CONNECTED)]  # the hub did not close it
                await manager.broadcast_metrics({"still": "served"})
                assert json.loads(await good.recv())["data"] == {"still": "served"}
                await good.send(json.dumps(sub("metrics", "unsubscribe")))
                await eventually(lambda: manager.subscriptions["metrics"] == set(), "the good client's request")
                assert set(manager.active_connections) == {"good"}

    asyncio.run(scenario())
    errors = [m for lvl, m in lines(hub_log) if lvl == ERROR]
    assert errors == [f"WebSocket error for client bad: {text}"]
    got = lines(hub_log)
    assert got[got.index((ERROR, errors[0])) + 1] == (INFO, "Client bad disconnected")


def test_e2e_peer_close_unregisters_without_an_error_line(hub_log):
    async def scenario():
        manager = WebSocketManager()
        async with serve_hub(manager) as server:
            async with ws_connect(server.url("dash")) as ws:
                await ws.send(json.dumps(sub("metrics")))
                await ws.send(json.dumps(sub("error")))
                await eventually(lambda: "dash" in manager.subscriptions["error"], "the subscriptions")
            await eventually(lambda: server.finished, "the handler to end")
            assert not registered(manager, "dash")

    asyncio.run(scenario())
    assert lines(hub_log) == [
        (INFO, "Client dash connected"),
        (INFO, "Client dash subscribed to metrics"),
        (INFO, "Client dash subscribed to error"),
        (INFO, "Client dash disconnected"),
    ]


def fan_out_clients(wanted=300):
    """As many clients as the open-file limit allows (each takes a descriptor at both ends)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * wanted + 200
    if soft < needed and (hard == resource.RLIM_INFINITY or hard > soft):
        raised = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (raised, hard))
        soft = raised
    return max(10, min(wanted, (soft - 200) // 2))


async def sequence_numbers(ws):
    """The "seq" of each metrics message a client receives, up to the first error message."""
    seen = []
    while True:
        message = json.loads(await ws.recv())
        if message["type"] == "error":
            return seen
        seen.append(message["data"]["seq"])


def test_e2e_fan_out_to_hundreds_of_clients():
    count, rounds = fan_out_clients(), 5

    async def scenario():
        manager = WebSocketManager()
        async with serve_hub(manager) as server:
            async with contextlib.AsyncExitStack() as stack:
                clients = [await stack.enter_async_context(ws_connect(server.url(f"c{i}"))) for i in range(count)]
                for ws in clients:
                    await ws.send(json.dumps(sub("metrics")))
                    await ws.send(json.dumps(sub("error")))
                await eventually(lambda: len(manager.subscriptions["error"]) == count, "every subscription")
                readers = [asyncio.create_task(sequence_numbers(ws)) for ws in clients]
                for seq in range(rounds):
                    await manager.broadcast_metrics({"seq": seq})
                await manager.broadcast_error("end")
                return await asyncio.gather(*readers)

    results = asyncio.run(scenario())
    assert len(results) == count
    assert all(seen == list(range(rounds)) for seen in results)


def test_e2e_a_client_that_stops_reading_is_dropped_and_the_others_keep_receiving(hub_log):
    pad = os.urandom(128 * 1024).hex()  # large frames, sent uncompressed, fill the slow client's buffers

    async def scenario():
        manager = WebSocketManager(send_timeout=1.0)
        options = {"compression": None, "max_size": None}
        async with serve_hub(manager) as server:
            async with contextlib.AsyncExitStack() as stack:
                # max_queue=1: the client stops taking data off the socket once one message waits unread.
                slow = await stack.enter_async_context(ws_connect(server.url("slow"), max_queue=1, **options))
                healthy = [await stack.enter_async_context(ws_connect(server.url(f"h{i}"), **options))
                           for i in range(3)]
                for ws in (slow, *healthy):
                    await ws.send(json.dumps(sub("metrics")))
                    await ws.send(json.dumps(sub("error")))
                await eventually(lambda: len(manager.subscriptions["error"]) == 4, "every subscription")
                readers = [asyncio.create_task(sequence_numbers(ws)) for ws in healthy]
                sent = 0
                dropped_after = None
                while dropped_after is None or sent < dropped_after + 3:  # and a few broadcasts after
                    assert sent < 1000, "the client that stopped reading was never dropped"
                    # Each broadcast returns; the bound only keeps a hang from stalling the suite.
                    await asyncio.wait_for(manager.broadcast_metrics({"seq": sent, "pad": pad}), 60)
                    sent += 1
                    if dropped_after is None and "slow" not in manager.active_connections:
                        dropped_after = sent
                await asyncio.wait_for(manager.broadcast_error("end"), 60)
                results = await asyncio.wait_for(asyncio.gather(*readers), 60)
                slow.transport.abort()  # it never reads again: no closing handshake
                await eventually(lambda: any(cid == "slow" for cid, _ in server.finished), "the slow handler to end")
                assert ("slow", WebSocketState.CONNECTED) in server.finished  # the hub never closed it
                return sent, results

    sent, results = asyncio.run(scenario())
    assert results == [list(range(sent))] * 3
    got = lines(hub_log)
    errors = [m for lvl, m in got if lvl == ERROR]
    assert errors == ["Error sending message to client slow: send timed out after 1.0 seconds"]
    assert got[got.index((ERROR, errors[0])) + 1] == (INFO, "Client slow disconnected")
