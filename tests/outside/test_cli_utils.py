"""The command line's helpers: the client that setup_client makes, where the home folder serves
and where it does not, in this process and in the installed `quenda` command."""

import asyncio
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest

from quenda.agents.connectivity import ConnectivityAgent
from quenda.cli.utils import handle_async_command, setup_client
from quenda.client.keystone import QuendaKeystone

IN_MEMORY = "Could not create configuration folder {home}/.quenda, keeping configuration in memory: "


@pytest.fixture(autouse=True)
def no_update_index(monkeypatch):
    monkeypatch.delenv("QUENDA_UPDATE_URL", raising=False)


def home_is_a_file(tmp_path):
    home = tmp_path / "home"
    home.write_text("not a folder")
    return home, "[Errno 20] Not a directory: "


def quenda_folder_is_a_file(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".quenda").write_text("not a folder")
    return home, "[Errno 17] File exists: "


def home_cannot_be_written(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    home.chmod(0o555)
    return home, "[Errno 13] Permission denied: "


def writable(folder):
    try:
        (folder / "probe").touch()
    except OSError:
        return False
    (folder / "probe").unlink()
    return True


def measured_client():
    """A client from setup_client, and the metrics it measures."""

    async def scenario():
        client = await setup_client()
        return client, await client.get_connectivity_metrics()

    return asyncio.run(scenario())


def warnings_logged(caplog):
    return [(r.name, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING]


def test_client_keeps_its_configuration_under_home(tmp_path, monkeypatch, caplog):
    monkeypatch.setenv("HOME", str(tmp_path))
    client, metrics = measured_client()
    assert type(client) is QuendaKeystone
    assert client.config_manager.config_path == str(tmp_path / ".quenda" / "config.yaml")
    assert (tmp_path / ".quenda").is_dir()
    assert [type(agent) for agent in client.agents.values()] == [ConnectivityAgent]
    assert metrics["connection_type"] == "loopback"
    assert warnings_logged(caplog) == []


# A home folder that cannot be written is shown by the installed command below, where root too
# can be kept from writing.
@pytest.mark.parametrize("unusable", [home_is_a_file, quenda_folder_is_a_file])
def test_client_without_a_configuration_folder_keeps_it_in_memory_and_measures(unusable, tmp_path, monkeypatch,
                                                                               caplog):
    home, error = unusable(tmp_path)
    monkeypatch.setenv("HOME", str(home))
    client, metrics = measured_client()
    assert client.config_manager.config_path == ""
    assert [type(agent) for agent in client.agents.values()] == [ConnectivityAgent]
    assert metrics["connection_type"] == "loopback" and metrics["packet_loss"] == 0.0
    # One warning line, the client's own error line not among them.
    [(name, message)] = warnings_logged(caplog)
    assert name == "quenda.cli.utils"
    assert message == IN_MEMORY.format(home=home) + error + repr(str(home / ".quenda"))


def test_runner_runs_the_coroutine_function_and_gives_its_result():
    async def answer():
        await asyncio.sleep(0)
        return 42

    assert handle_async_command(answer) == 42


# --------------------------------------------------------------------------- the installed command


def read_only_mount(home):
    """A command prefix that runs a command with ``home`` mounted read-only in a mount
    namespace of its own, or None where no such mount can be made here."""
    prefix = ["unshare", "--mount", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', str(home)]
    try:
        probe = subprocess.run([*prefix, "sh", "-c", '! touch "$0/probe" 2>/dev/null', str(home)],
                               capture_output=True, timeout=30)
    except OSError:
        return None
    return prefix if probe.returncode == 0 else None


@pytest.mark.parametrize("command", ["connectivity", "resource"])
@pytest.mark.parametrize("unusable", [home_is_a_file, quenda_folder_is_a_file, home_cannot_be_written])
def test_command_measures_without_a_configuration_folder(unusable, command, tmp_path):
    quenda = Path(sys.executable).parent / "quenda"
    if not quenda.exists():
        pytest.skip("quenda is not installed")
    home, error = unusable(tmp_path)
    prefix = []
    if unusable is home_cannot_be_written and writable(home):
        # Root writes into a folder whatever its mode: a read-only mount stops it.
        prefix = read_only_mount(home)
        if prefix is None:
            pytest.skip("this user (root) writes into a folder whatever its mode, and no read-only mount "
                        "(unshare --mount) can be made here")
        error = "[Errno 30] Read-only file system: "
    result = subprocess.run([*prefix, str(quenda), "agents", command], cwd=tmp_path,
                            env=dict(os.environ, HOME=str(home)), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    title = {"connectivity": "Connectivity Metrics", "resource": "System Resource Overview"}[command]
    assert title in result.stdout and "error" not in result.stdout
    assert result.stderr == IN_MEMORY.format(home=home) + error + repr(str(home / ".quenda")) + "\n"
