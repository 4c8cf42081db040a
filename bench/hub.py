"""Nanoseconds per broadcast of the dashboard hub to 100 fake clients, with floors.

Run as ``python bench/hub.py``. Each figure is the median of several rounds; a round
awaits many broadcasts inside one event loop, timed with time.perf_counter_ns, and
divides by their number. The fake clients' sends finish at once, so what is timed is
the hub's own work: the message, and for each client the registry reads, the frame and
the send.
"""

import asyncio
import statistics
import time

from _report import report

from quenda.core.websocket import WebSocketManager, WebSocketMessageType

ROUNDS = 7
BROADCASTS = 2000
CLIENTS = 100

METRICS = {
    "cpu": {"usage_percent": 35.5, "load_average": {"5min": 1.2}},
    "memory": {"ram": {"usage_percent": 41.0}},
    "gpu": {"available": True, "utilization": 0.453, "name": "Test GPU", "type": "cuda"},
}


class Connection:
    """A dashboard connection whose sends complete at once."""

    async def accept(self):
        pass

    async def send_json(self, data):
        pass


def hub(send_timeout, clients=CLIENTS):
    manager = WebSocketManager(send_timeout=send_timeout)

    async def setup():
        for i in range(clients):
            await manager.connect(Connection(), f"c{i}")
            await manager.subscribe(f"c{i}", WebSocketMessageType.METRICS)

    asyncio.run(setup())
    return manager


def per_broadcast(make):
    """Median ns per await of make(), over rounds of BROADCASTS awaits in one event loop."""

    async def main(n):
        start = time.perf_counter_ns()
        for _ in range(n):
            await make()
        return time.perf_counter_ns() - start

    asyncio.run(main(BROADCASTS // 10))  # warm up
    return statistics.median(asyncio.run(main(BROADCASTS)) / BROADCASTS for _ in range(ROUNDS))


async def python_sends(connections, stamp):
    """The floor of the per-client work: a fresh frame and one awaited send for each client."""
    for connection in connections:
        await connection.send_json({"type": "metrics", "data": METRICS, "timestamp": stamp})


def main():
    limited, unlimited, empty = hub(10.0), hub(None), hub(10.0, clients=0)
    connections = list(limited.active_connections.values())
    stamp = "2026-12-18T09:30:00.123456+00:00"
    figures = [
        (f"broadcast_metrics to {CLIENTS} clients, send_timeout=10.0", lambda: limited.broadcast_metrics(METRICS)),
        (f"broadcast_metrics to {CLIENTS} clients, send_timeout=None", lambda: unlimited.broadcast_metrics(METRICS)),
        ("broadcast_metrics, no subscribers", lambda: empty.broadcast_metrics(METRICS)),
        (f"floor: {CLIENTS} sends of a fresh frame from Python", lambda: python_sends(connections, stamp)),
    ]
    report("broadcast", f"median of {ROUNDS} rounds of {BROADCASTS}", figures, per_broadcast)


if __name__ == "__main__":
    main()
