"""PerformanceMonitor and ModelMetricsCollector."""

import time

import pytest

from quenda.monitoring.metrics import ModelMetricsCollector, PerformanceMetrics, PerformanceMonitor


def test_measured_generation():
    monitor = PerformanceMonitor()
    monitor.start_monitoring()
    time.sleep(0.01)
    monitor.stop_monitoring()
    first = monitor.calculate_metrics(model_name="claude-3-haiku-20240307", model_type="claude",
                                      input_tokens=5, output_tokens=40)
    assert isinstance(first, PerformanceMetrics)
    data = first.to_dict()
    assert list(data) == ["model_name", "model_type", "input_tokens", "output_tokens",
                          "latency_ms", "tokens_per_second", "cpu_time_ms"]
    assert data["latency_ms"] >= 10.0
    assert data["tokens_per_second"] == pytest.approx(40 / (data["latency_ms"] / 1000))
    assert data["cpu_time_ms"] >= 0.0
    # Stopped means stopped: later calculations see the same span.
    time.sleep(0.01)
    again = monitor.calculate_metrics(model_name="m", model_type="claude", input_tokens=5, output_tokens=40)
    assert again.latency_ms == first.latency_ms


def test_never_started_gives_zero_rates():
    metrics = PerformanceMonitor().calculate_metrics(model_name="m", model_type="claude",
                                                     input_tokens=0, output_tokens=0)
    assert (metrics.latency_ms, metrics.tokens_per_second, metrics.cpu_time_ms) == (0.0, 0.0, 0.0)


def test_collector_keeps_metrics_by_request():
    collector = ModelMetricsCollector()
    first, second = object(), object()
    collector.add_metrics("r1", first)
    collector.add_metrics("r2", second)
    collector.add_metrics("r1", second)
    assert collector.get_metrics("r1") is second
    assert collector.get_metrics("missing") is None
    everything = collector.all_metrics()
    assert everything == {"r1": second, "r2": second}
    everything.clear()
    assert collector.get_metrics("r2") is second
