"""ClaudeModel against the real anthropic SDK and a fake Messages API on 127.0.0.1."""

import asyncio
import collections.abc
import functools
import inspect
import logging
import os
import subprocess
import sys
import types

import anthropic
import pytest
import tiktoken
from anthropic.resources.messages import Messages

from quenda.models import claude
from quenda.models.base import BaseModel, ModelType
from quenda.models.factory import ModelFactory
from quenda.monitoring.metrics import ModelMetricsCollector, PerformanceMetrics, PerformanceMonitor

KEY = "sk-ant-test-9f8e7d6c5b4a"
NAME = "claude-3-haiku-20240307"
ACCEPTED = ["claude-3-opus-20240229", "claude-3-sonnet-20240229", "claude-3-haiku-20240307"]
LOGGER = "quenda.models.claude"
NOT_READY = "Model not initialized. Call initialize() first."
TEST_REQUEST = {"model": NAME, "max_tokens": 10,
                "messages": [{"role": "user", "content": "Test message for initialization"}]}

ENCODING = tiktoken.get_encoding("cl100k_base")


def tokens(text):
    return len(ENCODING.encode(text))


# --- fixtures and helpers ---------------------------------------------------------------


@pytest.fixture
def log(caplog):
    """The adapter's log lines as (level, message)."""
    caplog.set_level(logging.INFO, logger=LOGGER)

    def lines():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    lines.clear = caplog.clear
    lines.caplog = caplog
    return lines


@pytest.fixture
def model(api):
    return claude.ClaudeModel(NAME, KEY)


@pytest.fixture
def ready(model, api, log):
    assert asyncio.run(model.initialize()) is True
    api.requests.clear()
    log.clear()
    return model


class Observer:
    """What the observed SDK client saw, and how it answers."""

    def __init__(self):
        self.after_create = None  # response -> result of create
        self.calls = []  # (method, keyword names in the order they were passed)
        self.exits = []  # exception types the stream context was left with
        self.handle_errors = False  # the stream context reports an error as handled


class ObservedStream:
    """The SDK's stream manager, with its exits recorded."""

    def __init__(self, manager, observer):
        self.manager, self.observer = manager, observer

    def __enter__(self):
        return self.manager.__enter__()

    def __exit__(self, exc_type, exc, tb):
        self.observer.exits.append(exc_type)
        self.manager.__exit__(exc_type, exc, tb)
        return self.observer.handle_errors if exc_type else None


@pytest.fixture
def observer(monkeypatch, api):
    """Replaces the module's `anthropic` by one whose client is a subclass of the real one."""
    seen = Observer()

    class ObservedMessages(Messages):
        def create(self, **params):
            seen.calls.append(("create", list(params)))
            response = super().create(**params)
            return seen.after_create(response) if seen.after_create else response

        def stream(self, **params):
            seen.calls.append(("stream", list(params)))
            return ObservedStream(super().stream(**params), seen)

    class ObservedAnthropic(anthropic.Anthropic):
        @functools.cached_property
        def messages(self):
            return ObservedMessages(self)

    monkeypatch.setattr(claude, "anthropic", types.SimpleNamespace(Anthropic=ObservedAnthropic))
    return seen


@pytest.fixture
def calls(monkeypatch):
    """Records the monitor's calls (and, through CountingModel, the token counts) in order."""
    record = []

    class RecordingMonitor(PerformanceMonitor):
        def start_monitoring(self):
            record.append("start")
            return super().start_monitoring()

        def stop_monitoring(self):
            record.append("stop")
            return super().stop_monitoring()

        def calculate_metrics(self, **kwargs):
            record.append(("calculate", kwargs))
            return super().calculate_metrics(**kwargs)

    monkeypatch.setattr(claude, "PerformanceMonitor", RecordingMonitor)
    return record


def initialised(log=None, cls=None):
    """A new model, initialised against the service; the log is cleared afterwards."""
    model = (cls or claude.ClaudeModel)(NAME, KEY)
    assert asyncio.run(model.initialize()) is True
    if log is not None:
        log.clear()
    return model


def counting_model(record):
    class CountingModel(claude.ClaudeModel):
        def count_tokens(self, text):
            record.append(("count", text))
            return super().count_tokens(text)

    return CountingModel(NAME, KEY)


def service_error(status):
    """str() of the error the real SDK raises for the fake service failing with `status`."""
    with pytest.raises(anthropic.APIStatusError) as info:
        anthropic.Anthropic(api_key=KEY).messages.create(**TEST_REQUEST)
    assert info.value.status_code == status
    return str(info.value)


def stream_all(gen):
    """Everything the consumer receives: chunks, then ("raised", exc) if the generator fails."""

    async def consume():
        received = []
        try:
            async for chunk in gen:
                received.append(chunk)
        except Exception as exc:
            received.append(("raised", exc))
        return received

    return asyncio.run(consume())


def core(metrics):
    return {k: metrics[k] for k in ("model_name", "model_type", "input_tokens", "output_tokens")}


def expected_metrics(input_tokens, output_tokens):
    return {"model_name": NAME, "model_type": "claude", "input_tokens": input_tokens, "output_tokens": output_tokens}


# --- module and construction ------------------------------------------------------------


def test_module_namespace():
    assert claude.logger is logging.getLogger(LOGGER)
    assert claude.BaseModel is BaseModel and claude.ModelType is ModelType
    assert claude.PerformanceMonitor is PerformanceMonitor and claude.PerformanceMetrics is PerformanceMetrics
    assert claude.anthropic is anthropic and claude.tiktoken is tiktoken
    cls = claude.ClaudeModel
    assert cls.__bases__ == (BaseModel,) and cls.__module__ == LOGGER and cls.__qualname__ == "ClaudeModel"
    assert [n for n in vars(cls) if not n.startswith("__")] == [
        "_validate_model_name", "count_tokens", "initialize", "generate", "generate_streaming", "shutdown"]
    for name in ("initialize", "generate", "shutdown"):
        assert asyncio.iscoroutinefunction(getattr(cls, name))
    assert str(inspect.signature(cls.__init__)) == (
        "(self, model_name: str, api_key: str, max_tokens: Optional[int] = None) -> None")
    assert str(inspect.signature(cls.generate_streaming)) == (
        "(self, prompt: str, request_id: Optional[str] = None, context: Optional[List[Dict[str, Any]]] = None, "
        "**kwargs: Any) -> AsyncGenerator[str, NoneType]")


@pytest.mark.parametrize("blocked", ["anthropic", "quenda.monitoring.metrics"])
def test_load_fails_with_the_import_error(blocked):
    code = (f"import sys; sys.modules[{blocked!r}] = None\n"
            "try:\n    import quenda.models.claude\n"
            "except BaseException as exc:\n    print(type(exc).__name__, exc)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out == f"ModuleNotFoundError import of {blocked} halted; None in sys.modules\n"


def test_construction_sets_the_attributes(model, api):
    assert (model.model_type, model.model_name, model.is_ready) == (ModelType.CLAUDE, NAME, False)
    assert type(model.client) is anthropic.Anthropic and model.client.api_key == KEY
    assert type(model.metrics_collector) is ModelMetricsCollector
    assert model.tokenizer is tiktoken.get_encoding("cl100k_base")
    assert model.max_tokens == 4096
    assert not hasattr(model, "last_metrics")
    assert api.requests == []  # construction sends nothing


@pytest.mark.parametrize("given, stored", [(None, 4096), (0, 4096), (1, 1), (-5, -5), (200_000, 200_000)])
def test_max_tokens(api, given, stored):
    assert claude.ClaudeModel(NAME, KEY, given).max_tokens == stored
    assert claude.ClaudeModel(NAME, KEY, max_tokens=given).max_tokens == stored


@pytest.mark.parametrize("args, kwargs, message", [
    ((None, KEY), {}, "Argument 'model_name' has incorrect type (expected str, got NoneType)"),
    ((NAME, None), {}, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
    ((NAME, KEY, "10"), {}, "Argument 'max_tokens' has incorrect type (expected int, got str)"),
    ((NAME, KEY, True), {}, "Argument 'max_tokens' has incorrect type (expected int, got bool)"),
    ((NAME,), {}, "ClaudeModel.__init__() missing 1 required positional argument: 'api_key'"),
    ((NAME, KEY), {"timeout": 3}, "ClaudeModel.__init__() got an unexpected keyword argument 'timeout'"),
])
def test_construction_argument_types(api, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        claude.ClaudeModel(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("name", ACCEPTED)
def test_accepted_names(api, name):
    assert claude.ClaudeModel(name, KEY).model_name == name


@pytest.mark.parametrize("name", [
    "CLAUDE-3-HAIKU-20240307", "claude-3-haiku", "claude-3-haiku-20240307 ", " claude-3-haiku-20240307",
    "gpt-4", "", "claude-3-haiku-20240307\x00", "claude-3-haïku-20240307"])
def test_rejected_names(api, log, name):
    with pytest.raises(ValueError) as info:
        claude.ClaudeModel(name, KEY)
    assert str(info.value) == (f"Unsupported Claude model: {name}. Supported models: "
                               "claude-3-opus-20240229, claude-3-sonnet-20240229, claude-3-haiku-20240307")
    assert log() == []


def test_name_check_runs_last_through_the_instance(api):
    seen = []

    class Probe(claude.ClaudeModel):
        def _validate_model_name(self, model_name):
            seen.append((model_name, list(vars(self))))

    Probe("any-name", KEY)
    # vars() keeps the order in which the steps set the attributes
    assert seen == [("any-name", ["model_type", "model_name", "is_ready", "client", "max_tokens",
                                  "metrics_collector", "tokenizer"])]


def test_a_failing_encoding_is_seen_before_the_name_check(api, monkeypatch):
    def get_encoding(name):
        raise OSError(f"cannot load {name}")

    monkeypatch.setattr(claude, "tiktoken", types.SimpleNamespace(get_encoding=get_encoding))
    with pytest.raises(OSError, match="^cannot load cl100k_base$"):
        claude.ClaudeModel("no-such-model", KEY)


def test_count_tokens(model):
    assert model.count_tokens("hello world") == 2
    assert model.count_tokens("") == 0
    text = "Ünïcödé, emoji 🙂 and <|endoftext|> as plain text"
    with pytest.raises(ValueError):  # the library's default options refuse special tokens
        model.count_tokens(text)
    assert model.count_tokens(text.replace("<|endoftext|>", "")) == tokens(text.replace("<|endoftext|>", ""))
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got list\)$"):
        model.count_tokens(["hello"])


def test_api_key_reaches_the_service_and_nowhere_else(api, log):
    model = claude.ClaudeModel(NAME, KEY)
    assert asyncio.run(model.initialize()) is True
    api.status = 500
    assert asyncio.run(model.initialize()) is False
    with pytest.raises(anthropic.InternalServerError):
        asyncio.run(model.generate("hi"))
    stream_all(model.generate_streaming("hi"))
    asyncio.run(model.shutdown())
    assert all(KEY in r.headers.get("authorization", "") + r.headers.get("x-api-key", "") for r in api.requests)
    assert KEY not in repr(model) and KEY not in str(model)
    assert all(KEY not in r.getMessage() for r in log.caplog.records)


# --- initialize and shutdown ------------------------------------------------------------


def test_initialize_sends_the_test_request(model, api, log):
    assert asyncio.run(model.initialize()) is True
    assert model.is_ready is True
    assert api.bodies == [TEST_REQUEST]
    assert api.requests[0].path == "/v1/messages"
    assert asyncio.run(model.initialize()) is True
    assert api.bodies == [TEST_REQUEST, TEST_REQUEST]
    assert log() == [("INFO", f"Successfully initialized Claude model: {NAME}")] * 2


@pytest.mark.parametrize("status", [500, 400])
@pytest.mark.parametrize("was_ready", [False, True])
def test_initialize_against_a_failing_service(model, api, log, status, was_ready):
    model.is_ready = was_ready
    api.status = status
    assert asyncio.run(model.initialize()) is False
    assert model.is_ready is was_ready
    retries = model.client.max_retries if status == 500 else 0
    assert api.bodies == [TEST_REQUEST] * (1 + retries)
    assert log() == [("ERROR", f"Error initializing Claude model: {service_error(status)}")]


@pytest.mark.parametrize("was_ready", [False, True])
def test_initialize_with_a_falsy_response(observer, log, was_ready, api):
    observer.after_create = lambda response: None
    model = claude.ClaudeModel(NAME, KEY)
    model.is_ready = was_ready
    assert asyncio.run(model.initialize()) is None
    assert model.is_ready is was_ready
    assert api.bodies == [TEST_REQUEST] and log() == []


@pytest.mark.parametrize("exc_type", [asyncio.CancelledError, KeyboardInterrupt])
def test_initialize_lets_non_ordinary_exceptions_through(observer, log, exc_type):
    def interrupt(response):
        raise exc_type()

    observer.after_create = interrupt
    model = claude.ClaudeModel(NAME, KEY)
    with pytest.raises(exc_type):
        model.initialize().send(None)
    assert log() == [] and model.is_ready is False


def test_shutdown(model, api, log):
    assert asyncio.run(model.shutdown()) is None
    assert model.is_ready is False
    asyncio.run(model.initialize())
    asyncio.run(model.shutdown())
    asyncio.run(model.shutdown())
    assert model.is_ready is False
    assert log() == [("INFO", f"Shut down Claude model: {NAME}"),
                     ("INFO", f"Successfully initialized Claude model: {NAME}"),
                     ("INFO", f"Shut down Claude model: {NAME}"),
                     ("INFO", f"Shut down Claude model: {NAME}")]
    # Nothing is released: a shut-down model can be initialised again.
    assert type(model.client) is anthropic.Anthropic and model.tokenizer.name == "cl100k_base"
    assert asyncio.run(model.initialize()) is True


def test_factory_makes_a_subclass_bound_under_the_module_name(api, monkeypatch):
    class Traced(claude.ClaudeModel):
        pass

    monkeypatch.setattr(claude, "ClaudeModel", Traced)
    made = asyncio.run(ModelFactory().create_model({"type": ModelType.CLAUDE, "name": NAME, "api_key": KEY}))
    assert type(made) is Traced and made.is_ready is True
    assert (made.model_type, made.model_name, made.max_tokens) == (ModelType.CLAUDE, NAME, 4096)


def test_factory_makes_an_initialised_claude_model(api):
    made = asyncio.run(ModelFactory().create_model({"type": ModelType.CLAUDE, "name": NAME, "api_key": KEY}))
    assert type(made) is claude.ClaudeModel and made.is_ready is True and made.client.api_key == KEY
    assert api.bodies == [TEST_REQUEST]
    api.status = 400
    assert asyncio.run(ModelFactory().create_model({"type": ModelType.CLAUDE, "name": NAME, "api_key": KEY})) is None


# --- generate ---------------------------------------------------------------------------


@pytest.mark.parametrize("state", ["new", "shut down"])
def test_generate_needs_a_ready_model(model, api, log, calls, state):
    if state == "shut down":
        asyncio.run(model.initialize())
        asyncio.run(model.shutdown())
        api.requests.clear()
        log.clear()
    with pytest.raises(RuntimeError) as info:
        asyncio.run(model.generate("hi", request_id="r"))
    assert str(info.value) == NOT_READY
    assert log() == [] and api.requests == [] and calls == []
    assert model.metrics_collector.all_metrics() == {}


def test_generate_returns_the_reply_and_its_metrics(ready, api, log):
    prompt = "Tell me about the sea"
    result = asyncio.run(ready.generate(prompt))
    assert list(result) == ["response", "metrics"]
    assert result["response"] == api.text
    assert core(result["metrics"]) == expected_metrics(tokens(prompt), tokens(api.text))
    assert api.bodies == [{"model": NAME, "max_tokens": 4096, "messages": [{"role": "user", "content": prompt}]}]
    assert log() == []


@pytest.mark.parametrize("request_id, collected", [(None, False), ("", False), ("req-1", True)])
def test_generate_collects_metrics_only_for_a_request_id(ready, request_id, collected):
    result = asyncio.run(ready.generate("hi", request_id=request_id))
    stored = ready.metrics_collector.all_metrics()
    if collected:
        assert list(stored) == [request_id]
        assert type(stored[request_id]) is PerformanceMetrics
        assert stored[request_id].to_dict() == result["metrics"]
    else:
        assert stored == {}


@pytest.mark.parametrize("extra, sent", [
    ({"max_tokens": 50}, {"model": NAME, "max_tokens": 50}),
    ({"model": "claude-3-opus-20240229"}, {"model": "claude-3-opus-20240229", "max_tokens": 4096}),
    ({"stop_sequences": ["END"], "system": "Be brief"},
     {"model": NAME, "max_tokens": 4096, "stop_sequences": ["END"], "system": "Be brief"}),
    ({"messages": [{"role": "user", "content": "replaced"}]},
     {"model": NAME, "max_tokens": 4096, "messages": [{"role": "user", "content": "replaced"}]}),
])
def test_generate_extra_keywords(ready, api, extra, sent):
    asyncio.run(ready.generate("hi", request_id="rid", **extra))
    sent = {"messages": [{"role": "user", "content": "hi"}]} | sent
    assert api.bodies == [sent]  # request_id is never sent


def test_generate_monitoring_window(api, calls):
    model = counting_model(calls)
    asyncio.run(model.initialize())
    asyncio.run(model.generate("hi"))
    assert calls == [("count", "hi"), "start", "stop", ("count", api.text),
                     ("calculate", {"model_name": NAME, "model_type": "claude", "input_tokens": 1, "output_tokens": 4})]
    assert list(calls[-1][1]) == ["model_name", "model_type", "input_tokens", "output_tokens"]


def test_generate_through_a_subclass_uses_its_overrides(api):
    class Shouting(claude.ClaudeModel):
        def count_tokens(self, text):
            return 1000 + len(text)

    model = Shouting(NAME, KEY, 7)
    asyncio.run(model.initialize())
    result = asyncio.run(model.generate("hi"))
    assert core(result["metrics"]) == expected_metrics(1002, 1000 + len(api.text))
    assert api.bodies[-1]["max_tokens"] == 7


@pytest.mark.parametrize("failure", ["500", "400", "no content", "unknown keyword"])
def test_generate_failures_are_logged_and_raised(ready, api, log, calls, failure):
    kwargs = {}
    if failure in ("500", "400"):
        api.status = int(failure)
        expected = anthropic.APIStatusError
    elif failure == "no content":
        api.content = []
        expected = IndexError
    else:
        kwargs = {"temprature": 0.5}
        expected = TypeError
    with pytest.raises(expected) as info:
        asyncio.run(ready.generate("hi", request_id="r1", **kwargs))
    assert log() == [("ERROR", f"Error generating response: {info.value}")]
    # stop_monitoring follows the request only once it returned
    assert calls == (["start", "stop"] if failure == "no content" else ["start"])
    assert ready.metrics_collector.all_metrics() == {}


@pytest.mark.parametrize("exc_type, logged", [
    (LookupError, [("ERROR", "Error generating response: gone")]),
    (KeyboardInterrupt, []), (asyncio.CancelledError, [])])
def test_generate_reraises_the_same_exception(observer, log, exc_type, logged):
    model = initialised(log)
    error = exc_type("gone")

    def fail(response):
        raise error

    observer.after_create = fail
    # Driven directly: an event loop's task would replace a CancelledError on 3.10.
    coro = model.generate("hi")
    with pytest.raises(exc_type) as info:
        coro.send(None)
    assert info.value is error
    assert log() == logged


def test_request_parameters_in_order(api, observer, log):
    model = initialised(log)
    asyncio.run(model.generate("hi", system="Be brief", max_tokens=9))
    stream = model.generate_streaming("hi", stream=False, stop_sequences=["END"], model=NAME)
    assert stream_all(stream) == ["Hello", " world"]
    assert observer.calls == [
        ("create", ["model", "max_tokens", "messages"]),  # the test request of initialize
        ("create", ["model", "messages", "max_tokens", "system"]),
        ("stream", ["model", "messages", "max_tokens", "stop_sequences"]),
    ]
    assert api.bodies[1]["max_tokens"] == 9
    assert observer.exits == [None]  # the stream context was left normally, once


def test_creating_the_monitor_lies_outside_the_guard_of_generate_only(ready, api, log, monkeypatch):
    def no_monitor():
        raise OSError("no clock")

    monkeypatch.setattr(claude, "PerformanceMonitor", no_monitor)
    with pytest.raises(OSError, match="^no clock$"):
        asyncio.run(ready.generate("hi"))
    assert log() == []
    received = stream_all(ready.generate_streaming("hi"))
    assert received[0] == "\nError: no clock" and type(received[1][1]) is OSError
    assert log() == [("ERROR", "Error generating streaming response: no clock")]
    assert api.requests == [] and ready.last_metrics == {}


def test_generate_checks_its_arguments_when_called(ready, api):
    with pytest.raises(TypeError, match=r"^Argument 'prompt' has incorrect type \(expected str, got bytes\)$"):
        ready.generate(b"hi")
    with pytest.raises(TypeError, match=r"^Argument 'request_id' has incorrect type \(expected str, got int\)$"):
        ready.generate("hi", 5)
    assert api.requests == []


# --- generate_streaming -----------------------------------------------------------------


def test_streaming_is_an_async_generator(ready):
    gen = ready.generate_streaming("hi")
    assert isinstance(gen, collections.abc.AsyncGenerator)
    asyncio.run(gen.aclose())
    with pytest.raises(TypeError, match=r"^Argument 'context' has incorrect type \(expected list, got tuple\)$"):
        ready.generate_streaming("hi", context=({"content": "x"},))


@pytest.mark.parametrize("state", ["new", "shut down"])
def test_streaming_needs_a_ready_model(model, api, log, state):
    if state == "shut down":
        asyncio.run(model.initialize())
        asyncio.run(model.shutdown())
        api.requests.clear()
        log.clear()
    gen = model.generate_streaming("hi")  # creating it raises nothing
    received = stream_all(gen)
    assert len(received) == 1 and type(received[0][1]) is RuntimeError and str(received[0][1]) == NOT_READY
    assert not hasattr(model, "last_metrics")
    assert log() == [] and api.requests == []


def test_streaming_two_chunks(ready, api, log):
    async def consume():
        gen = ready.generate_streaming("Say hello", request_id="s1")
        seen = []
        async for chunk in gen:
            seen.append((chunk, dict(ready.last_metrics)))
        return seen

    seen = asyncio.run(consume())
    assert seen == [("Hello", {}), (" world", {})]  # empty while the consumer iterates
    assert core(ready.last_metrics) == expected_metrics(tokens("Say hello"), tokens("Hello world"))
    collected = ready.metrics_collector.all_metrics()
    assert list(collected) == ["s1"] and collected["s1"].to_dict() == ready.last_metrics
    assert api.bodies == [{"model": NAME, "max_tokens": 4096, "stream": True,
                           "messages": [{"role": "user", "content": "Say hello"}]}]
    assert log() == []


@pytest.mark.parametrize("extra", [{"stream": False}, {"stream": True}, {"stop_sequences": ["END"], "max_tokens": 9}])
def test_streaming_extra_keywords(ready, api, extra):
    assert stream_all(ready.generate_streaming("hi", **extra)) == ["Hello", " world"]
    body = api.bodies[0]
    assert body["stream"] is True  # the stream call always streams; a `stream` keyword is left out
    assert body["max_tokens"] == extra.get("max_tokens", 4096)
    assert body.get("stop_sequences") == extra.get("stop_sequences")


def test_streaming_a_new_generation_empties_last_metrics(ready):
    stream_all(ready.generate_streaming("first"))
    assert ready.last_metrics != {}

    async def first_chunk():
        gen = ready.generate_streaming("second")
        chunk = await gen.__anext__()
        snapshot = ready.last_metrics
        await gen.aclose()
        return chunk, snapshot

    assert asyncio.run(first_chunk()) == ("Hello", {})
    assert ready.last_metrics == {}


@pytest.mark.parametrize("context, messages, counted", [
    (None, [], []),
    ([], [], []),
    ([{"role": "assistant", "content": "Earlier answer"}, {"role": "user", "content": ""},
      {"content": "No role here"}, {"role": "system", "content": "Odd role"}],
     [{"role": "assistant", "content": "Earlier answer"}, {"role": "user", "content": "No role here"},
      {"role": "system", "content": "Odd role"}],
     ["Earlier answer", "No role here", "Odd role"]),
    ([{"role": "assistant"}, {"content": None}], [], []),
])
def test_streaming_conversation_from_context(ready, api, context, messages, counted):
    received = stream_all(ready.generate_streaming("Prompt text", context=context))
    assert received == ["Hello", " world"]
    assert api.bodies[0]["messages"] == messages + [{"role": "user", "content": "Prompt text"}]
    input_tokens = tokens("Prompt text") + sum(tokens(c) for c in counted)
    assert core(ready.last_metrics) == expected_metrics(input_tokens, tokens("Hello world"))


def test_streaming_monitoring_window(api, calls):
    model = counting_model(calls)
    asyncio.run(model.initialize())
    context = [{"role": "assistant", "content": "Before"}]
    assert stream_all(model.generate_streaming("hi", context=context)) == ["Hello", " world"]
    assert calls == [("count", "hi"), ("count", "Before"), "start", ("count", "Hello world"), "stop",
                     ("calculate", {"model_name": NAME, "model_type": "claude",
                                    "input_tokens": 2, "output_tokens": 2})]


def test_streaming_without_chunks(ready, api, log):
    api.chunks = []
    assert stream_all(ready.generate_streaming("hi")) == []
    assert core(ready.last_metrics) == expected_metrics(tokens("hi"), 0)
    assert log() == []


def test_streaming_failure_after_the_first_chunk(api, observer, log):
    model = initialised(log)
    api.break_stream = True
    received = stream_all(model.generate_streaming("hi", request_id="b1"))
    assert len(received) == 3 and received[0] == "Hello"
    failure = received[2][1]
    assert isinstance(failure, anthropic.APIConnectionError)
    assert received[1] == f"\nError: {failure}"
    assert log() == [("ERROR", f"Error generating streaming response: {failure}")]
    assert observer.exits == [type(failure)]  # the stream context was left with the failure
    assert model.last_metrics == {} and model.metrics_collector.all_metrics() == {}


def test_streaming_failure_handled_by_the_stream_context(api, observer, log):
    observer.handle_errors = True
    model = initialised(log)
    api.break_stream = True
    assert stream_all(model.generate_streaming("hi")) == ["Hello"]
    assert core(model.last_metrics) == expected_metrics(tokens("hi"), tokens("Hello"))
    assert log() == []


@pytest.mark.parametrize("status", [500, 400])
def test_streaming_service_failure(ready, api, log, status):
    api.status = status
    received = stream_all(ready.generate_streaming("hi"))
    assert len(received) == 2
    failure = received[1][1]
    assert isinstance(failure, anthropic.APIStatusError) and failure.status_code == status
    assert received[0] == f"\nError: {failure}"
    assert log() == [("ERROR", f"Error generating streaming response: {failure}")]
    assert ready.last_metrics == {}


@pytest.mark.parametrize("context, error", [
    ([{"role": "user", "content": [{"type": "text", "text": "block"}]}],
     "Argument 'text' has incorrect type (expected str, got list)"),
    (["just text"], "'str' object has no attribute 'get'"),
])
def test_streaming_bad_context_takes_the_error_path(ready, api, log, context, error):
    received = stream_all(ready.generate_streaming("hi", context=context))
    assert received[0] == f"\nError: {error}"
    assert type(received[1][1]) in (TypeError, AttributeError) and str(received[1][1]) == error
    assert log() == [("ERROR", f"Error generating streaming response: {error}")]
    assert api.requests == [] and ready.last_metrics == {}


def test_streaming_reraises_the_same_exception_after_the_error_chunk(ready, api):
    api.status = 400

    async def run():
        gen = ready.generate_streaming("hi")
        chunk = await gen.__anext__()
        with pytest.raises(anthropic.BadRequestError) as info:
            await gen.__anext__()
        with pytest.raises(StopAsyncIteration):
            await gen.__anext__()
        return chunk, info.value

    chunk, failure = asyncio.run(run())
    assert chunk == f"\nError: {failure}"


def test_streaming_closed_early(api, observer, log, calls):
    model = initialised(log)

    async def run():
        gen = model.generate_streaming("hi", request_id="c1")
        async for chunk in gen:
            break
        await gen.aclose()
        return chunk

    assert asyncio.run(run()) == "Hello"
    assert observer.exits == [GeneratorExit]
    assert log() == [] and "stop" not in calls and not any(isinstance(c, tuple) for c in calls)
    assert model.last_metrics == {} and model.metrics_collector.all_metrics() == {}


def test_streaming_closed_at_the_error_chunk_drops_the_failure(ready, api, log):
    api.status = 400

    async def run():
        gen = ready.generate_streaming("hi")
        chunk = await gen.__anext__()
        await gen.aclose()  # raises nothing
        with pytest.raises(StopAsyncIteration):
            await gen.__anext__()
        return chunk

    assert asyncio.run(run()).startswith("\nError: ")
    assert len(log()) == 1


def test_streaming_exception_thrown_in_at_a_chunk(api, observer, log):
    model = initialised(log)
    thrown = ValueError("consumer gave up")

    async def run():
        gen = model.generate_streaming("hi")
        first = await gen.__anext__()
        error_chunk = await gen.athrow(thrown)
        with pytest.raises(ValueError) as info:
            await gen.__anext__()
        return first, error_chunk, info.value

    assert asyncio.run(run()) == ("Hello", "\nError: consumer gave up", thrown)
    assert observer.exits == [ValueError]
    assert log() == [("ERROR", "Error generating streaming response: consumer gave up")]
    assert model.last_metrics == {}


def test_streaming_exception_thrown_in_at_the_error_chunk_is_chained_to_the_failure(ready, api):
    api.status = 400

    async def run():
        gen = ready.generate_streaming("hi")
        await gen.__anext__()
        with pytest.raises(KeyError) as info:
            await gen.athrow(KeyError("k"))
        return info.value

    assert isinstance(asyncio.run(run()).__context__, anthropic.BadRequestError)


@pytest.mark.parametrize("exc_type", [asyncio.CancelledError, KeyboardInterrupt])
def test_streaming_lets_non_ordinary_exceptions_through(api, observer, log, exc_type):
    model = initialised(log)

    async def run():
        gen = model.generate_streaming("hi")
        await gen.__anext__()
        with pytest.raises(exc_type):
            await gen.athrow(exc_type())

    asyncio.run(run())
    assert observer.exits == [exc_type]
    assert log() == [] and model.last_metrics == {}


# --- through the client ------------------------------------------------------------------


def test_hooking_a_claude_model_through_the_client_sets_the_cloud_flag(api, tmp_path):
    from quenda.client.keystone import QuendaKeystone

    config_path = tmp_path / "config.yaml"
    client = QuendaKeystone(config_path=str(config_path))
    assert client._has_cloud_model is False
    assert asyncio.run(client.hook_model(ModelType.CLAUDE, NAME, api_key=KEY)) is True
    assert client._has_cloud_model is True and client._has_local_model is False
    model = client.models[f"claude:{NAME}"]
    assert type(model) is claude.ClaudeModel and model.is_ready is True
    assert api.bodies == [TEST_REQUEST]
    assert not config_path.exists() or KEY not in config_path.read_text()
