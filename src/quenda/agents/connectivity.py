"""Connectivity agents: measure the network path to one host."""

# The client imports this module at load; what only a measurement needs is imported there.
import asyncio
import os
import socket
import time
from typing import Any, Dict, List, Optional, Tuple

from quenda.agents.base import BaseAgent

_SYS_NET = "/sys/class/net"
_ARPHRD_ETHER = "1"
_ARPHRD_LOOPBACK = "772"


def _bare(address: str) -> str:
    """An address without its IPv6 zone."""
    return address.split("%", 1)[0]


def _is_loopback(address: str) -> bool:
    import ipaddress

    ip = ipaddress.ip_address(_bare(address))
    mapped = getattr(ip, "ipv4_mapped", None)
    return (mapped or ip).is_loopback


def _interface_of(address: str) -> Optional[str]:
    """Name of the local interface that holds ``address``, or None."""
    import psutil

    for name, entries in psutil.net_if_addrs().items():
        for entry in entries:
            if entry.family in (socket.AF_INET, socket.AF_INET6) and _bare(entry.address) == address:
                return name
    return None


def _interface_kind(name: str) -> str:
    """Kind of a network interface as the kernel describes it."""
    base = os.path.join(_SYS_NET, name)
    if os.path.exists(os.path.join(base, "wireless")) or os.path.exists(os.path.join(base, "phy80211")):
        return "wifi"
    try:
        with open(os.path.join(base, "type")) as handle:
            link_type = handle.read().strip()
    except OSError:
        return "unknown"
    if link_type == _ARPHRD_ETHER:
        return "ethernet"
    if link_type == _ARPHRD_LOOPBACK:
        return "loopback"
    return "unknown"


def _route(family: int, address: str, port: int) -> Tuple[str, Optional[str]]:
    """Connection type and interface name of the route to ``address``."""
    if _is_loopback(address):
        return "loopback", None
    try:
        # Connecting a UDP socket only selects the route and source address; nothing is sent.
        with socket.socket(family, socket.SOCK_DGRAM) as probe:
            probe.connect((address, port))
            source = _bare(probe.getsockname()[0])
    except OSError:
        return "unknown", None
    if source == _bare(address):
        # Traffic to one of our own addresses never leaves the machine.
        return "loopback", None
    interface = _interface_of(source)
    return (_interface_kind(interface) if interface else "unknown"), interface


def _link_speed(interface: Optional[str]) -> Optional[int]:
    """Link speed of ``interface`` in Mbps, None when the system reports none."""
    import psutil

    stats = psutil.net_if_stats().get(interface) if interface else None
    return stats.speed if stats is not None and stats.speed > 0 else None


class BaseConnectivityAgent(BaseAgent):
    """An agent that measures a network connection."""

    async def measure_connection_metrics(self) -> Optional[Dict[str, Any]]:
        """Return the connectivity metrics dictionary, or None; the base measures nothing."""
        return None


class ConnectivityAgent(BaseConnectivityAgent):
    """Measures the route, TCP connect latency and loss to ``host``:``port``.

    Each measurement makes ``probes`` TCP connection attempts to that host
    and to no other; a refused attempt still counts as a round trip, one
    that takes longer than ``timeout`` seconds or fails otherwise as lost.
    """

    def __init__(self, name: str = "connectivity", host: str = "127.0.0.1", port: int = 11434, probes: int = 3,
                 timeout: float = 1.0) -> None:
        super().__init__(name)
        if probes < 1:
            raise ValueError("probes must be at least 1")
        if timeout <= 0:
            raise ValueError("timeout must be positive")
        self.host = host
        self.port = port
        self.probes = probes
        self.timeout = timeout

    async def _connect_ms(self, address: str) -> Optional[float]:
        """One TCP connect round trip to ``address`` in ms, or None when lost."""
        started = time.perf_counter()
        try:
            _, writer = await asyncio.wait_for(asyncio.open_connection(address, self.port), self.timeout)
        except ConnectionRefusedError:
            return (time.perf_counter() - started) * 1000.0
        except (asyncio.TimeoutError, OSError):
            return None
        elapsed = (time.perf_counter() - started) * 1000.0
        writer.close()
        try:
            await writer.wait_closed()
        except OSError:
            pass
        return elapsed

    async def measure_connection_metrics(self) -> Dict[str, Any]:
        """Return ``connection_type``, ``latency`` (ms), ``packet_loss`` (%), ``bandwidth`` (Mbps), ``timestamp``."""
        import statistics

        loop = asyncio.get_running_loop()
        interface: Optional[str]
        times: List[float] = []
        try:
            family, _, _, _, sockaddr = (await loop.getaddrinfo(self.host, self.port, type=socket.SOCK_STREAM))[0]
        except OSError:
            # The name does not resolve: nothing can be reached.
            connection_type, interface = "unknown", None
        else:
            address = str(sockaddr[0])  # the IP address text, of either family
            connection_type, interface = _route(family, address, self.port)
            for _ in range(self.probes):
                elapsed = await self._connect_ms(address)
                if elapsed is not None:
                    times.append(elapsed)
        return {
            "connection_type": connection_type,
            "latency": statistics.median(times) if times else None,
            "packet_loss": 100.0 * (self.probes - len(times)) / self.probes,
            "bandwidth": _link_speed(interface),
            "timestamp": time.time(),
        }
