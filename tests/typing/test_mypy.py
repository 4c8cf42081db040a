"""The typed example program, the README's Python blocks, the package's own sources, and what
mypy --strict makes of programs that use the compiled modules through their stubs and the plain
Python modules through their annotations.

The mypy checks need mypy, which the test extra installs."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).with_name("example.py")
ROOT = Path(__file__).resolve().parents[2]

FLAGS = ["--strict", "--no-error-summary", "--hide-error-context"]

PROLOGUE = """\
from typing import Any

from quenda.agents.connectivity import ConnectivityAgent
from quenda.agents.resource_monitor import ResourceMonitor
from quenda.agents.resource_monitor.actions import ResourceAction
from quenda.agents.resource_monitor.policies import PolicyResult, ResourcePolicy
from quenda.cli.utils import setup_client
from quenda.client.keystone import QuendaKeystone
from quenda.core.websocket import WebSocketManager, WebSocketMessage, WebSocketMessageType
from quenda.models.base import ModelType
from quenda.models.claude import ClaudeModel
from quenda.models.factory import ModelFactory
from quenda.models.roster import get_roster
"""

# (case, statements; the last one's expression is revealed, its revealed type)
REVEALED = [
    ("awaited get_connectivity_metrics", "await client.get_connectivity_metrics()", "dict[str, Any] | None"),
    ("item of generate_streaming", "async for chunk in model.generate_streaming('hi'):\n    chunk", "str"),
    (
        "generate_streaming with context",
        "model.generate_streaming('hi', None, [{'role': 'user', 'content': 'x'}], temperature=0.5)",
        "typing.AsyncGenerator[str, None]",
    ),
    ("awaited generate", "await model.generate('hi', request_id='r1', max_tokens=50)", "dict[str, Any]"),
    ("awaited hook_model", "await client.hook_model(ModelType.CLAUDE, 'claude-3-haiku-20240307')", "bool"),
    ("hook_agent", "client.hook_agent(agent)", "bool"),
    ("evaluate", "ResourcePolicy().evaluate({})", "quenda.agents.resource_monitor.policies.PolicyResult"),
    ("state of a result", "result.state", "quenda.agents.resource_monitor.policies.ResourceState"),
    ("awaited execute", "await ResourceAction().execute(result)", "dict[str, Any]"),
    (
        "last state of an action",
        "ResourceAction().current_state",
        "quenda.agents.resource_monitor.policies.ResourceState | None",
    ),
    ("get_roster", "get_roster('openai')", "list[dict[str, str]]"),
    ("message timestamp", "WebSocketMessage(type=WebSocketMessageType.ERROR, data={}).timestamp", "datetime.datetime"),
    ("subscriptions", "WebSocketManager().subscriptions", "dict[str, set[str]]"),
    ("a hooked model", "client.models['claude:claude-3-haiku-20240307']", "quenda.models.base.BaseModel"),
    ("made model", "await ModelFactory().create_model({'type': ModelType.OLLAMA, 'name': 'llama3'})",
     "quenda.models.base.BaseModel | None"),
    ("collected metrics", "ResourceMonitor().collect_metrics()", "dict[str, Any]"),
    ("measured metrics", "await ConnectivityAgent(probes=1).measure_connection_metrics()", "dict[str, Any]"),
    ("client of the commands", "await setup_client()", "quenda.client.keystone.QuendaKeystone"),
]

# (case, statement, what mypy must report on its line)
REJECTED = [
    (
        "model type as text",
        "await client.hook_model('ollama', 'llama3')",
        'Argument 1 to "hook_model" of "QuendaKeystone" has incompatible type "str"; expected "ModelType"',
    ),
    (
        "model name as a number",
        "await client.hook_model(ModelType.OLLAMA, 3)",
        'Argument 2 to "hook_model" of "QuendaKeystone" has incompatible type "int"; expected "str"',
    ),
    (
        "endpoint as a number",
        "await client.hook_model(ModelType.OLLAMA, 'llama3', endpoint=11434)",
        'Argument "endpoint" to "hook_model" of "QuendaKeystone" has incompatible type "int"; expected "str | None"',
    ),
    (
        "hook_model not awaited",
        "hooked: bool = client.hook_model(ModelType.OLLAMA, 'llama3')",
        'Incompatible types in assignment (expression has type "Coroutine[Any, Any, bool]", variable has type "bool")',
    ),
    (
        "hook_agent awaited",
        "await client.hook_agent(agent)",
        'Incompatible types in "await" (actual type "bool", expected type "Awaitable[Any]")',
    ),
    (
        "generate_streaming awaited",
        "await model.generate_streaming('hi')",
        'Incompatible types in "await" (actual type "AsyncGenerator[str, None]", expected type "Awaitable[Any]")',
    ),
    (
        "context as text",
        "model.generate_streaming('hi', context='earlier')",
        'Argument "context" to "generate_streaming" of "ClaudeModel" has incompatible type "str"',
    ),
    (
        "metrics as None",
        "ResourcePolicy().evaluate(None)",
        'Argument 1 to "evaluate" of "ResourcePolicy" has incompatible type "None"; expected "dict[str, Any]"',
    ),
    (
        "threshold as text",
        "ResourcePolicy(cpu_threshold='80')",
        'Argument "cpu_threshold" to "ResourcePolicy" has incompatible type "str"; expected "float"',
    ),
    ("member compared with its text", "result.state == 'critical'", "Non-overlapping equality check"),
    (
        "message without data",
        "WebSocketMessage(type=WebSocketMessageType.METRICS)",
        'Missing named argument "data" for "WebSocketMessage"',
    ),
    (
        "subscription by text",
        "await WebSocketManager().subscribe('c1', 'metrics')",
        'Argument 2 to "subscribe" of "WebSocketManager" has incompatible type "str"; expected "WebSocketMessageType"',
    ),
    (
        "generation by any hooked model",
        "await client.models['ollama:llama3'].generate('hi')",
        '"BaseModel" has no attribute "generate"',
    ),
    (
        "port as text",
        "ConnectivityAgent(port='11434')",
        'Argument "port" to "ConnectivityAgent" has incompatible type "str"; expected "int"',
    ),
    (
        "metrics collected without an agent",
        "ResourceMonitor.collect_metrics()",
        'Missing positional argument "self" in call to "collect_metrics" of "ResourceMonitor"',
    ),
]


def probe_program():
    """One coroutine function per case; returns the source and each case's line."""
    lines = PROLOGUE.splitlines()
    at = {}
    cases = [(case, code) for case, code, _ in REVEALED] + [(case, code) for case, code, _ in REJECTED]
    revealed = {case for case, _, _ in REVEALED}
    for index, (case, code) in enumerate(cases):
        lines += ["", "", f"async def case_{index}(client: QuendaKeystone, model: ClaudeModel, agent: Any,"]
        lines += ["                 result: PolicyResult) -> None:"]
        body = textwrap.indent(code, "    ").splitlines()
        if case in revealed:
            last = body[-1]
            indent = last[: len(last) - len(last.lstrip())]
            body[-1] = f"{indent}reveal_type({last.strip()})"
        lines += body
        at[case] = len(lines)
    return "\n".join(lines) + "\n", at


def readme_blocks():
    """(the README section it stands in, source) of each Python block of the README."""
    blocks, section, block = [], None, None
    for line in (ROOT / "README.md").read_text().splitlines(keepends=True):
        if block is not None:
            if line.rstrip() == "```":
                blocks.append((section, "".join(block)))
                block = None
            else:
                block.append(line)
        elif line.startswith("#"):
            section = line.lstrip("#").strip()
        elif line.rstrip() == "```python":
            block = []
    return blocks


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    pytest.importorskip("mypy", reason="mypy is not installed")
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(*targets, cwd=None):
        cwd = cwd or targets[0].parent
        return subprocess.run(
            [sys.executable, "-m", "mypy", *FLAGS, "--cache-dir", str(cache), *map(str, targets)],
            capture_output=True,
            text=True,
            cwd=cwd,
        )

    return run


@pytest.fixture(scope="module")
def probe(mypy, tmp_path_factory):
    """mypy's messages for the probe program, by line."""
    source, at = probe_program()
    path = tmp_path_factory.mktemp("probe") / "probe.py"
    path.write_text(source)
    run = mypy(path)
    messages = {}
    for line in run.stdout.splitlines():
        found = re.match(r"probe\.py:(\d+): (error|note): (.*)", line)
        assert found, run.stdout + run.stderr
        messages.setdefault(int(found[1]), []).append((found[2], found[3]))
    return at, messages


def test_example_program_runs(tmp_path):
    # The configuration folder goes to a scratch home; no update check is asked for.
    env = dict(os.environ, HOME=str(tmp_path))
    env.pop("QUENDA_UPDATE_URL", None)
    run = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("True "), run.stdout


def test_example_program_passes_strict(mypy):
    run = mypy(EXAMPLE)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


README_BLOCKS = readme_blocks()


def test_readme_has_python_blocks():
    assert len(README_BLOCKS) >= 4


@pytest.mark.parametrize("section, source", README_BLOCKS, ids=[section for section, _ in README_BLOCKS])
def test_readme_block_passes_strict(mypy, tmp_path, section, source):
    path = tmp_path / "block.py"
    path.write_text(source)
    run = mypy(path)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", ""), section


def test_package_sources_pass_strict(mypy):
    # The plain Python modules and the compiled modules' stubs of the source tree, as written.
    run = mypy("-p", "quenda", cwd=ROOT / "src")
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


@pytest.mark.parametrize("case, code, expected", REVEALED, ids=[case for case, _, _ in REVEALED])
def test_revealed_type(probe, case, code, expected):
    at, messages = probe
    assert messages.get(at[case]) == [("note", f'Revealed type is "{expected}"')]


@pytest.mark.parametrize("case, code, expected", REJECTED, ids=[case for case, _, _ in REJECTED])
def test_wrong_use_is_reported(probe, case, code, expected):
    at, messages = probe
    reported = messages.get(at[case], [])
    assert any(kind == "error" and expected in text for kind, text in reported), reported


def test_probe_has_no_other_messages(probe):
    at, messages = probe
    assert set(messages) <= set(at.values()), messages
