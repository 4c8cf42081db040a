"""ConnectivityAgent against real sockets on 127.0.0.1."""

import asyncio
import socket
import time

import psutil
import pytest

from quenda.agents import connectivity
from quenda.agents.base import BaseAgent
from quenda.agents.connectivity import BaseConnectivityAgent, ConnectivityAgent


def measure(agent):
    return asyncio.run(agent.measure_connection_metrics())


@pytest.fixture
def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture
def full_backlog_port():
    """A port whose accept queue is full, so further connects hang until they time out."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(8):
        filler = socket.socket()
        filler.settimeout(0.3)
        fillers.append(filler)
        try:
            filler.connect(("127.0.0.1", port))
        except socket.timeout:
            break
    else:
        pytest.skip("this kernel accepts connects beyond a full backlog")
    yield port
    for sock in fillers + [listener]:
        sock.close()


def test_base_connectivity_agent_measures_nothing():
    agent = BaseConnectivityAgent("probe")
    assert isinstance(agent, BaseAgent)
    assert agent.check() is True
    assert measure(agent) is None


def test_listener_on_loopback_gives_real_figures():
    accepted = []

    async def run():
        async def on_connect(reader, writer):
            accepted.append(writer.get_extra_info("peername"))
            writer.close()

        server = await asyncio.start_server(on_connect, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        async with server:
            before = time.time()
            metrics = await ConnectivityAgent(port=port, probes=4, timeout=2.0).measure_connection_metrics()
            for _ in range(500):  # let the server run its handlers
                if len(accepted) >= 4:
                    break
                await asyncio.sleep(0.01)
        return before, metrics

    before, metrics = asyncio.run(run())
    assert list(metrics) == ["connection_type", "latency", "packet_loss", "bandwidth", "timestamp"]
    assert type(metrics) is dict
    assert metrics["connection_type"] == "loopback"
    assert isinstance(metrics["latency"], float) and metrics["latency"] > 0
    assert metrics["packet_loss"] == 0.0
    assert metrics["bandwidth"] is None  # loopback has no link speed
    assert before <= metrics["timestamp"] <= time.time()
    # Exactly the probes, and only to the host it was given.
    assert len(accepted) == 4


def test_refused_connection_counts_as_round_trip(closed_port):
    metrics = measure(ConnectivityAgent(port=closed_port, probes=3, timeout=2.0))
    assert metrics["packet_loss"] == 0.0
    assert isinstance(metrics["latency"], float) and metrics["latency"] > 0
    assert metrics["connection_type"] == "loopback"


def test_timed_out_probes_are_lost(full_backlog_port):
    metrics = measure(ConnectivityAgent(port=full_backlog_port, probes=2, timeout=0.2))
    assert metrics["packet_loss"] == 100.0
    assert metrics["latency"] is None


def test_unresolvable_host_loses_every_probe(monkeypatch):
    def no_such_name(*args, **kwargs):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    # The resolver is replaced so that no name query leaves the machine.
    monkeypatch.setattr(socket, "getaddrinfo", no_such_name)
    metrics = measure(ConnectivityAgent(host="db.example", probes=2, timeout=0.5))
    assert metrics["connection_type"] == "unknown"
    assert metrics["latency"] is None
    assert metrics["packet_loss"] == 100.0


@pytest.mark.parametrize("host", ["localhost", "::1"])
def test_loopback_names_and_ipv6(host, closed_port):
    try:
        socket.getaddrinfo(host, closed_port, type=socket.SOCK_STREAM)
    except OSError:
        pytest.skip(f"{host} does not resolve here")
    assert measure(ConnectivityAgent(host=host, port=closed_port, probes=1))["connection_type"] == "loopback"


def test_own_non_loopback_address_routes_over_loopback():
    own = [entry.address for entries in psutil.net_if_addrs().values() for entry in entries
           if entry.family == socket.AF_INET and not entry.address.startswith("127.")]
    if not own:
        pytest.skip("no non-loopback IPv4 address here")
    # Only the route is looked up: a UDP connect sends nothing.
    assert connectivity._route(socket.AF_INET, own[0], 9) == ("loopback", None)


@pytest.mark.parametrize("files, kind", [
    ({"wireless/": None, "type": "1"}, "wifi"),
    ({"phy80211/": None, "type": "1"}, "wifi"),
    ({"type": "1\n"}, "ethernet"),
    ({"type": "772"}, "loopback"),
    ({"type": "65534"}, "unknown"),
    ({}, "unknown"),
])
def test_interface_kind_from_sysfs(tmp_path, monkeypatch, files, kind):
    interface = tmp_path / "if0"
    interface.mkdir()
    for name, text in files.items():
        if name.endswith("/"):
            (interface / name).mkdir()
        else:
            (interface / name).write_text(text)
    monkeypatch.setattr(connectivity, "_SYS_NET", str(tmp_path))
    assert connectivity._interface_kind("if0") == kind


@pytest.mark.parametrize("kwargs", [{"probes": 0}, {"timeout": 0}, {"timeout": -1.0}])
def test_rejects_settings_that_cannot_measure(kwargs):
    with pytest.raises(ValueError):
        ConnectivityAgent(**kwargs)
