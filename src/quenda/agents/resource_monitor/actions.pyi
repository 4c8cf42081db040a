"""Routing, throttling, optimisation and notification actions for a policy decision."""

import logging
from enum import Enum
from typing import Any, Dict, Optional

from .policies import ExecutionTarget, PolicyResult, ResourceState

logger: logging.Logger

class ActionType(Enum):
    ROUTE = "route"
    NOTIFY = "notify"
    THROTTLE = "throttle"
    OPTIMIZE = "optimize"

class ResourceAction:
    current_state: Optional[ResourceState]
    current_target: Optional[ExecutionTarget]
    def __init__(self) -> None: ...
    async def execute(self, policy_result: PolicyResult) -> Dict[str, Any]: ...
