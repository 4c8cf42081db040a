"""The client that hooks models and monitoring agents into one object."""

import asyncio
import logging
import os
from typing import Any, Dict, Optional

from ..agents.base import BaseAgent
from ..agents.connectivity import BaseConnectivityAgent
from ..agents.resource_monitor import ResourceMonitor
from ..config.manager import ConfigManager
from ..core.execution import ExecutionManager
from ..models.base import BaseModel, ModelType
from ..models.factory import ModelFactory
from ..sessions.manager import SessionManager

logger: logging.Logger

class QuendaKeystone:
    host: str
    port: int
    config_manager: ConfigManager
    session_manager: SessionManager
    # Model identifier ("<type value>:<name>") to whatever the model factory made.
    models: Dict[str, BaseModel]
    agents: Dict[str, BaseAgent]
    execution_manager: ExecutionManager
    # Set by the first hook_model; absent on a new client.
    model_factory: ModelFactory
    _has_local_model: bool
    _has_cloud_model: bool
    _has_resource_monitor: bool
    _has_connectivity_monitor: bool
    current_session_id: Optional[str]
    is_connected: bool
    def __init__(self, host: str = "localhost", port: int = 4321, config_path: Optional[str] = None) -> None: ...
    async def _validate_requirements(self) -> None: ...
    async def hook_model(
        self,
        model_type: ModelType,
        model_name: str,
        endpoint: Optional[str] = None,
        api_key: Optional[str] = None,
        **kwargs: Any,
    ) -> bool: ...
    def hook_agent(self, agent: BaseAgent) -> bool: ...
    async def get_connectivity_metrics(self) -> Optional[Dict[str, Any]]: ...
    async def shutdown(self) -> None: ...
    def _check_for_updates(self) -> None: ...
