"""The top-level command group, with the agents group replaced or missing."""

import importlib
import sys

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
