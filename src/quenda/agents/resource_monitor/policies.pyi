"""Resource states, execution targets, and the policy that decides between them."""

import logging
from dataclasses import dataclass
from enum import Enum
from typing import Any, Dict

logger: logging.Logger

class ResourceState(Enum):
    AVAILABLE = "available"
    CONSTRAINED = "constrained"
    CRITICAL = "critical"

class ExecutionTarget(Enum):
    LOCAL_CPU = "local_cpu"
    LOCAL_GPU = "local_gpu"
    CLOUD = "cloud"

@dataclass
class PolicyResult:
    state: ResourceState
    target: ExecutionTarget
    reason: str
    # The evaluated system metrics, the caller's own dictionary.
    metrics: Dict[str, Any]

class ResourcePolicy:
    thresholds: Dict[str, float]
    def __init__(
        self,
        cpu_threshold: float = 80.0,
        memory_threshold: float = 85.0,
        load_threshold: float = 4.0,
        gpu_threshold: float = 85.0,
        critical_cpu: float = 90.0,
        critical_memory: float = 95.0,
        critical_gpu: float = 95.0,
    ) -> None: ...
    def evaluate(self, metrics: Dict[str, Any]) -> PolicyResult: ...
