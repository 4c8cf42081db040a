"""The model adapter of the Claude model family."""

import logging
from typing import Any, AsyncGenerator, Dict, List, Optional

import anthropic
import tiktoken

from quenda.models.base import BaseModel, ModelType
from quenda.monitoring.metrics import ModelMetricsCollector, PerformanceMetrics, PerformanceMonitor

logger: logging.Logger

class ClaudeModel(BaseModel):
    model_type: ModelType
    model_name: str
    is_ready: bool
    client: anthropic.Anthropic
    max_tokens: int
    metrics_collector: ModelMetricsCollector
    tokenizer: tiktoken.Encoding
    # Set by the first streaming generation.
    last_metrics: Dict[str, Any]
    def __init__(self, model_name: str, api_key: str, max_tokens: Optional[int] = None) -> None: ...
    def _validate_model_name(self, model_name: str) -> None: ...
    def count_tokens(self, text: str) -> int: ...
    async def initialize(self) -> Optional[bool]: ...
    # A dictionary with "response" (the reply text) and "metrics".
    async def generate(self, prompt: str, request_id: Optional[str] = None, **kwargs: Any) -> Dict[str, Any]: ...
    # Each context entry is a chat message with "role" and "content".
    def generate_streaming(
        self,
        prompt: str,
        request_id: Optional[str] = None,
        context: Optional[List[Dict[str, Any]]] = None,
        **kwargs: Any,
    ) -> AsyncGenerator[str, None]: ...
    async def shutdown(self) -> None: ...
