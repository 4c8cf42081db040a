"""Nanoseconds per call of ResourcePolicy.evaluate and ResourceAction.execute, with floors.

Run as ``python bench/policy.py``. Each figure is the median of several rounds; a round
times many calls with time.perf_counter_ns and divides by their number.
"""

import asyncio
import statistics
import time

from _report import report

from quenda.agents.resource_monitor.actions import ResourceAction
from quenda.agents.resource_monitor.policies import ResourcePolicy

try:
    from quenda import _bridgetest
except ImportError:  # an installation without the bridge's test module
    _bridgetest = None

ROUNDS = 7
CALLS = 20_000

# A machine with a free GPU (its utilization a fraction whose percentage takes seventeen
# digits to print), and one whose CPU is critically loaded.
GPU_AVAILABLE = {
    "cpu": {"usage_percent": 35.5, "load_average": {"5min": 1.2}},
    "memory": {"ram": {"usage_percent": 41.0}},
    "gpu": {"available": True, "utilization": 0.453, "name": "Test GPU", "type": "cuda", "metal_support": False,
            "memory_utilization": 0.2},
}
CRITICAL = {"cpu": {"usage_percent": 97.0}, "memory": {"ram": {"usage_percent": 50.0}}}


def per_call(loop):
    """Median ns per call of ``loop(n)``, which makes n calls."""
    loop(CALLS // 10)  # warm up
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter_ns()
        loop(CALLS)
        samples.append((time.perf_counter_ns() - start) / CALLS)
    return statistics.median(samples)


def calls(fn, *args):
    def loop(n):
        for _ in range(n):
            fn(*args)

    return loop


def driven(make):
    """Awaits make() n times by driving each coroutine with send(None)."""

    def loop(n):
        for _ in range(n):
            try:
                make().send(None)
            except StopIteration:
                pass

    return loop


def in_event_loop(make):
    """Awaits make() n times inside one asyncio.run."""

    async def main(n):
        for _ in range(n):
            await make()

    return lambda n: asyncio.run(main(n))


async def python_coroutine(value):
    return value


class PythonProbe:
    def __init__(self, value):
        self.value = value

    def get(self):
        return self.value


def main():
    policy, action = ResourcePolicy(), ResourceAction()
    gpu_result, critical_result = policy.evaluate(GPU_AVAILABLE), policy.evaluate(CRITICAL)
    figures = [
        ("evaluate({})", calls(policy.evaluate, {})),
        ("evaluate(GPU available)", calls(policy.evaluate, GPU_AVAILABLE)),
        ("evaluate(critical)", calls(policy.evaluate, CRITICAL)),
        ("await execute(GPU result), send(None)", driven(lambda: action.execute(gpu_result))),
        ("evaluate(GPU available) + await execute(its result)",
         driven(lambda: action.execute(policy.evaluate(GPU_AVAILABLE)))),
        ("await execute(GPU result), asyncio.run", in_event_loop(lambda: action.execute(gpu_result))),
        ("await execute(critical result), send(None)", driven(lambda: action.execute(critical_result))),
        ("floor: Python method call", calls(PythonProbe(1).get)),
        ("floor: await Python async def, send(None)", driven(lambda: python_coroutine(1))),
        ("floor: await Python async def, asyncio.run", in_event_loop(lambda: python_coroutine(1))),
    ]
    if _bridgetest is not None:
        figures += [
            ("floor: C++ method call", calls(_bridgetest.Probe(1).get)),
            ("floor: await C++ coroutine, send(None)", driven(lambda: _bridgetest.return_value(1))),
            ("floor: await C++ coroutine, asyncio.run", in_event_loop(lambda: _bridgetest.return_value(1))),
        ]
    report("call", f"median of {ROUNDS} rounds of {CALLS} calls", figures, per_call)


if __name__ == "__main__":
    main()
