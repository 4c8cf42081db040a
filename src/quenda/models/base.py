"""Model types and the base class of every model."""

from enum import Enum


class ModelType(Enum):
    """Kinds of model a client can hook."""

    OLLAMA = "ollama"
    OPENAI = "openai"
    CLAUDE = "claude"


class BaseModel:
    """Base of every model: its type, its name and whether it is ready."""

    def __init__(self, model_type, model_name):
        self.model_type = model_type
        self.model_name = model_name
        self.is_ready = False

    async def initialize(self):
        """Prepare the model; the base has nothing to prepare and is ready at once."""
        self.is_ready = True
        return True

    async def shutdown(self):
        """Mark the model not ready."""
        self.is_ready = False
