"""The WebSocket hub that feeds dashboards."""

import asyncio
import logging
from datetime import datetime, timezone
from enum import Enum
from typing import Any, Dict, Optional

from fastapi import WebSocket, WebSocketDisconnect
from pydantic import BaseModel

logger: logging.Logger

class WebSocketMessageType(Enum):
    METRICS = "metrics"
    MODEL_STATUS = "model_status"
    EXECUTION_PROGRESS = "execution_progress"
    SYSTEM_RESOURCES = "system_resources"
    ERROR = "error"

class WebSocketMessage(BaseModel):
    type: WebSocketMessageType
    data: Dict[str, Any]
    timestamp: datetime = ...

class ModelResponse(BaseModel):
    id: str
    name: str
    type: str
    config: Dict[Any, Any] = ...

class WebSocketManager:
    # Client identifier to its connection.
    active_connections: Dict[str, WebSocket]
    # Message type value to the identifiers subscribed to it.
    subscriptions: Dict[str, set[str]]
    # Seconds each send of a broadcast may take; None waits for as long as it takes.
    send_timeout: Optional[float]
    def __init__(self, send_timeout: Optional[float] = 10.0) -> None: ...
    async def connect(self, websocket: WebSocket, client_id: str) -> None: ...
    def disconnect(self, client_id: str) -> None: ...
    async def subscribe(self, client_id: str, message_type: WebSocketMessageType) -> None: ...
    async def unsubscribe(self, client_id: str, message_type: WebSocketMessageType) -> None: ...
    async def broadcast_message(self, message: WebSocketMessage) -> None: ...
    async def broadcast_metrics(self, metrics: Dict[str, Any]) -> None: ...
    async def broadcast_model_status(self, model_id: str, status: Dict[str, Any]) -> None: ...
    async def broadcast_execution_progress(self, execution_id: str, progress: Dict[str, Any]) -> None: ...
    async def broadcast_error(self, error: str, details: Optional[Dict[str, Any]] = None) -> None: ...

async def handle_websocket_connection(websocket: WebSocket, client_id: str, manager: WebSocketManager) -> None: ...
