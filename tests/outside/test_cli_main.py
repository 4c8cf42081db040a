"""The top-level command group, with the agents group replaced or missing."""

import importlib
import os
import subprocess
import sys
from pathlib import Path

import click
import pytest
from click.testing import CliRunner


@pytest.fixture
def fresh_main(monkeypatch):
    """Import quenda.cli.main anew after the test has placed its agents module."""
    monkeypatch.delitem(sys.modules, "quenda.cli.main", raising=False)

    def load():
        return importlib.import_module("quenda.cli.main")

    yield load
    sys.modules.pop("quenda.cli.main", None)


def test_group_adds_the_agents_group(monkeypatch, fresh_main):
    agents = type(sys)("quenda.cli.commands.agents")

    @click.group(name="agents")
    def agents_group():
        """Manage and interact with Quenda agents"""

    @agents_group.command("ping")
    def ping():
        click.echo("pong")

    agents.agents_group = agents_group
    monkeypatch.setitem(sys.modules, "quenda.cli.commands.agents", agents)
    main = fresh_main()
    assert main.cli.name == "quenda"
    assert main.cli.commands == {"agents": agents_group}
    result = CliRunner().invoke(main.cli, ["agents", "ping"])
    assert (result.exit_code, result.output) == (0, "pong\n")


def test_missing_agents_module_fails_clearly(monkeypatch, fresh_main):
    monkeypatch.setitem(sys.modules, "quenda.cli.commands.agents", None)
    with pytest.raises(ImportError, match=r"^quenda\.cli\.commands\.agents is missing: .*not built"):
        fresh_main()


# --------------------------------------------------------------------------- the program, as a user starts it

STARTS = {
    "console script": [str(Path(sys.executable).parent / "quenda")],
    "python -m quenda": [sys.executable, "-m", "quenda"],
    "python -m quenda.cli.main": [sys.executable, "-m", "quenda.cli.main"],
}


def run_quenda(start, *args, home):
    command = STARTS[start]
    if not Path(command[0]).exists():
        pytest.skip("quenda is not installed")
    # HOME points at a scratch folder: the client creates its configuration folder there.
    result = subprocess.run([*command, *args], cwd=home, env=dict(os.environ, HOME=str(home)),
                            capture_output=True, text=True, timeout=120)
    assert result.stderr == ""
    return result


@pytest.mark.parametrize("start", STARTS)
def test_every_way_of_starting_runs_the_same_program(start, tmp_path):
    import quenda

    version = run_quenda(start, "--version", home=tmp_path)
    assert (version.returncode, version.stdout) == (0, f"quenda, version {quenda.__version__}\n")

    helped = run_quenda(start, "--help", home=tmp_path)
    assert helped.returncode == 0
    assert helped.stdout == run_quenda("console script", "--help", home=tmp_path).stdout
    assert helped.stdout.startswith("Usage: quenda [OPTIONS] COMMAND [ARGS]...\n")
    assert "--version" in helped.stdout and "agents" in helped.stdout

    measured = run_quenda(start, "agents", "connectivity", home=tmp_path)
    assert measured.returncode == 0
    # Standard output is a pipe here, so colorama may strip the colour sequences: look for plain text.
    lines = measured.stdout.splitlines()
    title = lines.index("Connectivity Metrics")
    assert [line.split(" | ")[0].rstrip() for line in lines[title + 1:]] == [
        "Metric", "-" * len(lines[title + 2]), "connection_type", "latency", "packet_loss", "bandwidth", "timestamp"]
