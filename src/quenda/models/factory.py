"""Makes model objects from model configuration dictionaries."""

from typing import Any, Dict, Optional

from quenda.models.base import BaseModel, ModelType


class OllamaModel(BaseModel):
    """A local model served at an endpoint; it holds the configuration only and is not initialised."""

    def __init__(self, model_name: str, endpoint: Optional[str] = None) -> None:
        super().__init__(ModelType.OLLAMA, model_name)
        self.endpoint = endpoint


class OpenAIModel(BaseModel):
    """A cloud model; it holds the configuration only and is not initialised."""

    def __init__(self, model_name: str, endpoint: Optional[str] = None, api_key: Optional[str] = None) -> None:
        super().__init__(ModelType.OPENAI, model_name)
        self.endpoint = endpoint
        self.api_key = api_key

    def __repr__(self) -> str:
        # Written out so that the key never shows.
        return f"<OpenAIModel {self.model_name!r}>"


class ModelFactory:
    """Creates the model object for a model configuration."""

    async def create_model(self, config: Dict[str, Any]) -> Optional[BaseModel]:
        """Return the model for ``config`` (its ``type`` a ``ModelType``), or None.

        A Claude model is returned only once its ``initialize()`` gave True.
        """
        model_type = config.get("type")
        if model_type == ModelType.CLAUDE:
            # Imported here: the adapter and its service client load only when needed.
            from quenda.models.claude import ClaudeModel

            # Without a key, None reaches the adapter, which refuses it as any argument of another type.
            api_key: Any = config.get("api_key")
            model = ClaudeModel(config["name"], api_key, config.get("max_tokens"))
            return model if await model.initialize() is True else None
        if model_type == ModelType.OLLAMA:
            return OllamaModel(config["name"], config.get("endpoint"))
        if model_type == ModelType.OPENAI:
            return OpenAIModel(config["name"], config.get("endpoint"), config.get("api_key"))
        return None
