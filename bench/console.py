"""Nanoseconds per call of the agents command group's table and panel, and of the model
catalogue's lookup.

Run as ``python bench/console.py``. Output goes to an in-memory text stream, so the figures
hold the cost of print() but not of a terminal. Each figure is the median of several rounds.
"""

import contextlib
import io
import statistics
import time

from _report import report

from quenda.cli.commands import agents
from quenda.models import roster

ROUNDS = 7
CALLS = 5_000

ROWS = [["connection_type", "wifi"], ["latency", 45.2], ["packet_loss", 0.5], ["bandwidth", 25.8],
        ["timestamp", 1646756732.45]]
CONTENT = "Connection Type: wifi\nBandwidth: 25.8 Mbps\nLatency: 45.2 ms\nPacket Loss: 0.5%"


def per_call(fn, *args):
    """Median ns per call of fn(*args), printing into a stream that is emptied each round."""
    out = io.StringIO()
    samples = []
    with contextlib.redirect_stdout(out):
        for round_ in range(ROUNDS + 1):
            start = time.perf_counter_ns()
            for _ in range(CALLS):
                fn(*args)
            elapsed = time.perf_counter_ns() - start
            out.seek(0)
            out.truncate()
            if round_:  # the first round warms up
                samples.append(elapsed / CALLS)
    return statistics.median(samples)


def main():
    figures = [
        ("print_table, 5 rows", agents.print_table, "Connectivity Metrics", ["Metric", "Value"], ROWS),
        ("print_panel, 4 lines", agents.print_panel, "System Resource Overview", CONTENT),
        ("is_model_supported", roster.is_model_supported, "Claude", "claude-3-haiku-20240307"),
        ("floor: print one line", print, "Connection Type: wifi"),
    ]
    report("call", f"median of {ROUNDS} rounds of {CALLS} calls", figures, per_call)


if __name__ == "__main__":
    main()
