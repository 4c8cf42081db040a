"""Model types and the base class of every model."""

from enum import Enum
from typing import Optional


class ModelType(Enum):
    """Kinds of model a client can hook."""

    OLLAMA = "ollama"
    OPENAI = "openai"
    CLAUDE = "claude"


class BaseModel:
    """Base of every model: its type, its name and whether it is ready."""

    def __init__(self, model_type: ModelType, model_name: str) -> None:
        self.model_type = model_type
        self.model_name = model_name
        self.is_ready = False

    async def initialize(self) -> Optional[bool]:
        """Prepare the model; the base has nothing to prepare and is ready at once."""
        self.is_ready = True
        return True

    async def shutdown(self) -> None:
        """Mark the model not ready."""
        self.is_ready = False
