"""The README's examples, run as written against servers on 127.0.0.1."""

import asyncio
import contextlib
import importlib.util
import json
import logging
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import anthropic
import httpx
import pytest
import websockets

import ws_server
from quenda.models.claude import ClaudeModel

README = Path(__file__).resolve().parents[2] / "README.md"
CLAUDE = "claude-3-haiku-20240307"


def example(marker):
    """The one Python block of the README that contains ``marker``."""
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.S | re.M)
    found = [block for block in blocks if marker in block]
    assert len(found) == 1, f"{len(found)} Python blocks of the README hold {marker!r}"
    return found[0]


def run_example(code, home, **env):
    """Runs a block as a program of its own; HOME is a scratch folder for the client's configuration."""
    result = subprocess.run([sys.executable, "-c", code], cwd=home, env=dict(os.environ, HOME=str(home), **env),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_prompt_example(api, tmp_path):
    api.text = "Bend it, clip it, pick a lock."
    api.chunks = ["Hang it", ", zip it", ", reset it."]
    out = run_example(example("ANTHROPIC_API_KEY"), tmp_path,
                      ANTHROPIC_API_KEY="sk-ant-readme", ANTHROPIC_BASE_URL=api.url).splitlines()
    assert out[0] == "Bend it, clip it, pick a lock."
    assert out[2] == "Hang it, zip it, reset it."
    for metrics in (out[1], out[3]):
        assert f"'model_name': '{CLAUDE}'" in metrics and "'latency_ms'" in metrics
    test_request, plain, streamed = api.bodies
    assert test_request["max_tokens"] == 10
    assert plain["messages"] == [{"role": "user", "content": "Name three uses of a paper clip."}]
    assert streamed["stream"] is True
    assert streamed["messages"] == [
        {"role": "user", "content": "Name three uses of a paper clip."},
        {"role": "assistant", "content": "Bend it, clip it, pick a lock."},
        {"role": "user", "content": "Three more, please."}]
    # The key from the environment reached the service with every request.
    assert all("sk-ant-readme" in r.headers.get("authorization", "") + r.headers.get("x-api-key", "")
               for r in api.requests)


def test_policy_example_runs_offline(tmp_path):
    connectivity, decision = run_example(example("ResourcePolicy()"), tmp_path).splitlines()
    assert connectivity.startswith("{'connection_type': 'loopback', 'latency': ")
    assert decision.startswith("PolicyResult(")


@pytest.fixture
def helpers(api):
    """The names that the README's block of off-loop helpers defines; the service is the fake."""
    names = {}
    exec(example("def stream_off_loop("), names)
    yield names
    # Stopped, its thread ended, and closed: a loop left open warns when it goes.
    names["model_loop"].call_soon_threadsafe(names["model_loop"].stop)
    names["model_thread"].join()
    names["model_loop"].close()


def test_off_loop_helpers(api, helpers):
    model = ClaudeModel(CLAUDE, "sk-ant-readme")
    api.chunks = ["one", " two", " three"]
    # The adapter counts tokens through the instance, on the thread that runs the generation.
    workers = set()
    count_tokens = model.count_tokens

    def counting_thread(text):
        workers.add(threading.get_ident())
        return count_tokens(text)

    model.count_tokens = counting_thread
    streams = []
    generate_streaming = model.generate_streaming

    def kept_stream(*args, **kwargs):
        streams.append(generate_streaming(*args, **kwargs))
        return streams[-1]

    model.generate_streaming = kept_stream

    async def main():
        caller = threading.get_ident()
        assert await helpers["off_loop"](model.initialize()) is True
        result = await helpers["off_loop"](model.generate("plain"))
        chunks = [chunk async for chunk in helpers["stream_off_loop"](model, "streamed")]
        metrics = model.last_metrics
        async with contextlib.aclosing(helpers["stream_off_loop"](model, "stopped")) as stopped:
            assert await anext(stopped) == "one"
        # Closing the helper closed the model's stream: it has no chunk left.
        rest = await helpers["off_loop"](anext(streams[-1], "closed"))
        return caller, result, chunks, metrics, rest

    caller, result, chunks, metrics, rest = asyncio.run(main())
    assert len(workers) == 1 and caller not in workers
    assert result["response"] == api.text
    assert chunks == ["one", " two", " three"]
    assert metrics["output_tokens"] == count_tokens("one two three")
    assert rest == "closed"
    assert [body["messages"][-1]["content"] for body in api.bodies[1:]] == ["plain", "streamed", "stopped"]


def test_off_loop_stream_passes_a_failure_on(api, helpers):
    model = ClaudeModel(CLAUDE, "sk-ant-readme")
    model.is_ready = True
    api.status = 400

    async def main():
        received = []
        with pytest.raises(Exception) as raised:
            async for chunk in helpers["stream_off_loop"](model, "refused"):
                received.append(chunk)
        return received, raised.value

    received, error = asyncio.run(main())
    assert isinstance(error, anthropic.BadRequestError)
    assert received == [f"\nError: {error}"]


# --------------------------------------------------------------------------- the hub example


def serve(app):
    # log_config=None leaves uvicorn's loggers to propagate, so caplog sees a failing route.
    return ws_server.serve(app, log_config=None, log_level="info")


@pytest.fixture
def dashboard_app(tmp_path):
    path = tmp_path / "dashboard.py"
    path.write_text(example("handle_websocket_connection("))
    spec = importlib.util.spec_from_file_location("dashboard", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_hub_example(dashboard_app, caplog):
    caplog.set_level(logging.INFO)

    async def main():
        async with serve(dashboard_app.app) as port:
            async with websockets.connect(f"ws://127.0.0.1:{port}/ws/board") as board:
                await board.send(json.dumps({"action": "subscribe", "type": "metrics"}))
                await ws_server.eventually(lambda: "board" in dashboard_app.hub.subscriptions["metrics"],
                                           "the subscription")
                async with httpx.AsyncClient() as http:
                    pushed = await http.post(f"http://127.0.0.1:{port}/metrics")
                message = json.loads(await board.recv())
                # A request the hub cannot serve ends its handler; the route then closes the socket.
                await board.send("[1, 2]")
                await board.wait_closed()
                bad_close = board.close_code
            # A dashboard that leaves by itself is not closed a second time.
            async with websockets.connect(f"ws://127.0.0.1:{port}/ws/leaver"):
                await ws_server.eventually(lambda: "leaver" in dashboard_app.hub.active_connections, "the connection")
            await ws_server.eventually(lambda: "leaver" not in dashboard_app.hub.active_connections,
                                       "the disconnection")
        return pushed, message, bad_close

    pushed, message, bad_close = asyncio.run(main())
    assert pushed.status_code == 200
    assert message["type"] == "metrics" and set(message) == {"type", "data", "timestamp"}
    assert {"cpu", "memory", "gpu"} <= set(message["data"])
    assert bad_close == 1000
    assert dashboard_app.hub.active_connections == {}
    failures = [r for r in caplog.records if r.levelno >= logging.ERROR]
    assert [r.getMessage() for r in failures] == [
        next(r.getMessage() for r in failures if r.getMessage().startswith("WebSocket error for client board: "))]
