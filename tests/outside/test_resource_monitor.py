"""ResourceMonitor reads this machine."""

import pytest

from quenda.agents import resource_monitor
from quenda.agents.base import BaseAgent
from quenda.agents.resource_monitor import ResourceMonitor


def test_collect_metrics_shape_and_types():
    monitor = ResourceMonitor()
    assert isinstance(monitor, BaseAgent) and monitor.name == "resource_monitor"
    metrics = monitor.collect_metrics()
    cpu, ram, gpu = metrics["cpu"], metrics["memory"]["ram"], metrics["gpu"]
    assert isinstance(cpu["usage_percent"], float) and 0.0 <= cpu["usage_percent"] <= 100.0
    assert isinstance(cpu["load_average"]["5min"], float) and cpu["load_average"]["5min"] >= 0.0
    assert isinstance(ram["usage_percent"], float) and 0.0 < ram["usage_percent"] <= 100.0
    assert 0 < ram["available"] <= ram["total"]
    assert type(gpu["available"]) is bool
    assert isinstance(metrics["timestamp"], float)


def test_policy_modules_are_not_imported(loaded_modules):
    modules = loaded_modules("import quenda.agents.resource_monitor")
    assert "quenda.agents.resource_monitor" in modules
    assert not modules & {"quenda.agents.resource_monitor.policies", "quenda.agents.resource_monitor.actions"}


def test_package_root_imports_no_subpackage(loaded_modules):
    assert loaded_modules("import quenda") == {"quenda"}


def card(root, name, vendor, busy=None, memory_busy=None):
    device = root / name / "device"
    device.mkdir(parents=True)
    (device / "vendor").write_text(vendor + "\n")
    if busy is not None:
        (device / "gpu_busy_percent").write_text(busy + "\n")
    if memory_busy is not None:
        (device / "mem_busy_percent").write_text(memory_busy + "\n")


@pytest.fixture
def drm(tmp_path, monkeypatch):
    monkeypatch.setattr(resource_monitor.platform, "system", lambda: "Linux")
    monkeypatch.setattr(resource_monitor, "_SYS_DRM", str(tmp_path))
    return tmp_path


def test_amd_card_with_busy_figures(drm):
    card(drm, "card0", "0x8086")  # integrated Intel graphics do not count
    card(drm, "card1", "0x1002", busy="37", memory_busy="12")
    (drm / "card1-HDMI-A-1").mkdir()  # connector entries are not cards
    gpu = ResourceMonitor().collect_metrics()["gpu"]
    assert gpu["available"] is True
    assert gpu["type"] == "amd" and gpu["name"] == "AMD GPU (card1)"
    assert gpu["utilization"] == pytest.approx(0.37)
    assert gpu["performance"]["utilization"] == 37.0
    assert gpu["memory_utilization"] == 12.0
    assert gpu["metal_support"] is False


def test_nvidia_card_without_busy_figures(drm):
    card(drm, "card0", "0x10de")
    gpu = ResourceMonitor().collect_metrics()["gpu"]
    assert gpu["available"] is True and gpu["type"] == "nvidia"
    assert gpu["utilization"] is None and gpu["performance"]["utilization"] is None


@pytest.mark.parametrize("vendors", [[], ["0x8086"], ["0x1af4"]])
def test_no_usable_gpu(drm, vendors):
    for index, vendor in enumerate(vendors):
        card(drm, f"card{index}", vendor)
    assert ResourceMonitor().collect_metrics()["gpu"] == {"available": False}
