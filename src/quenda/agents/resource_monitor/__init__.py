"""The resource monitor agent; the policy and action modules sit beside it."""

# The client imports this module at load; psutil is imported when metrics are collected.
import os
import platform
import time
from typing import Any, Dict, Optional

from quenda.agents.base import BaseAgent

_SYS_DRM = "/sys/class/drm"
# PCI vendors whose cards can run model work.
_GPU_VENDORS = {"0x10de": "NVIDIA", "0x1002": "AMD"}
_CPU_SAMPLE_SECONDS = 0.1


def _read(path: str) -> Optional[str]:
    try:
        with open(path) as handle:
            return handle.read().strip()
    except OSError:
        return None


def _percent(path: str) -> Optional[float]:
    text = _read(path)
    return float(text) if text is not None and text.isdigit() else None


def _gpu_metrics() -> Dict[str, Any]:
    """The GPU section: ``available`` False unless a usable GPU is found."""
    if platform.system() == "Darwin" and platform.machine() == "arm64":
        return {"available": True, "name": "Apple Silicon GPU", "type": "apple_silicon",
                "metal_support": True, "utilization": None, "memory_utilization": None,
                "performance": {"utilization": None}}
    try:
        cards = sorted(entry for entry in os.listdir(_SYS_DRM) if entry.startswith("card") and entry[4:].isdigit())
    except OSError:
        cards = []
    for card in cards:
        device = os.path.join(_SYS_DRM, card, "device")
        vendor = _GPU_VENDORS.get(_read(os.path.join(device, "vendor")) or "")
        if vendor is None:
            continue
        # amdgpu reports busy percentages; other drivers leave them absent.
        busy = _percent(os.path.join(device, "gpu_busy_percent"))
        memory_busy = _percent(os.path.join(device, "mem_busy_percent"))
        return {"available": True, "name": f"{vendor} GPU ({card})", "type": vendor.lower(),
                "metal_support": False,
                "utilization": None if busy is None else busy / 100,
                "memory_utilization": memory_busy,
                "performance": {"utilization": busy}}
    return {"available": False}


class ResourceMonitor(BaseAgent):
    """Agent that reads this machine's CPU, memory and GPU figures."""

    def __init__(self, name: str = "resource_monitor") -> None:
        super().__init__(name)

    def collect_metrics(self) -> Dict[str, Any]:
        """Return the system metrics dictionary; blocks for a short CPU sample."""
        import psutil

        load_1, load_5, load_15 = psutil.getloadavg()
        ram = psutil.virtual_memory()
        return {
            "cpu": {
                "usage_percent": psutil.cpu_percent(interval=_CPU_SAMPLE_SECONDS),
                "count": psutil.cpu_count(),
                "load_average": {"1min": load_1, "5min": load_5, "15min": load_15},
            },
            "memory": {
                "ram": {"total": ram.total, "available": ram.available, "used": ram.used,
                        "usage_percent": ram.percent},
            },
            "gpu": _gpu_metrics(),
            "timestamp": time.time(),
        }
