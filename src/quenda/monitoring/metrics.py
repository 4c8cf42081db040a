"""Performance measurement of model generations."""

import dataclasses
import time
from dataclasses import dataclass
from typing import Any, Dict, Optional


@dataclass
class PerformanceMetrics:
    """Figures of one generation."""

    model_name: str
    model_type: str
    input_tokens: int
    output_tokens: int
    latency_ms: float
    tokens_per_second: float
    cpu_time_ms: float

    def to_dict(self) -> Dict[str, Any]:
        """The figures as a plain dictionary."""
        return dataclasses.asdict(self)


class PerformanceMonitor:
    """Measures the wall time and the process CPU time of one generation."""

    def __init__(self) -> None:
        self._started: Optional[float] = None
        self._stopped: Optional[float] = None
        self._cpu_started: Optional[float] = None
        self._cpu_stopped: Optional[float] = None

    def start_monitoring(self) -> None:
        """Start (or restart) the measurement."""
        self._started, self._cpu_started = time.perf_counter(), time.process_time()
        self._stopped = self._cpu_stopped = None

    def stop_monitoring(self) -> None:
        """Stop the measurement; without a start it does nothing."""
        if self._started is not None:
            self._stopped, self._cpu_stopped = time.perf_counter(), time.process_time()

    def calculate_metrics(self, model_name: str, model_type: str, input_tokens: int,
                          output_tokens: int) -> PerformanceMetrics:
        """Metrics of the measured span (up to now when not stopped; zero when never started)."""
        if self._started is None or self._cpu_started is None:  # set together
            wall = cpu = 0.0
        else:
            wall = (self._stopped if self._stopped is not None else time.perf_counter()) - self._started
            cpu = (self._cpu_stopped if self._cpu_stopped is not None else time.process_time()) - self._cpu_started
        return PerformanceMetrics(
            model_name=model_name,
            model_type=model_type,
            input_tokens=input_tokens,
            output_tokens=output_tokens,
            latency_ms=wall * 1000.0,
            tokens_per_second=output_tokens / wall if wall > 0 else 0.0,
            cpu_time_ms=cpu * 1000.0,
        )


class ModelMetricsCollector:
    """Metrics by request identifier, held in memory."""

    def __init__(self) -> None:
        self._metrics: Dict[str, PerformanceMetrics] = {}

    def add_metrics(self, request_id: str, metrics: PerformanceMetrics) -> None:
        """Keep the metrics of a request, replacing earlier ones of the same identifier."""
        self._metrics[request_id] = metrics

    def get_metrics(self, request_id: str) -> Optional[PerformanceMetrics]:
        """The metrics of a request, or None."""
        return self._metrics.get(request_id)

    def all_metrics(self) -> Dict[str, PerformanceMetrics]:
        """A copy of every request's metrics, by identifier."""
        return dict(self._metrics)
