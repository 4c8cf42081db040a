"""Model base types and the factory's OLLAMA, OPENAI and unknown paths."""

import asyncio
import enum
import pytest

from quenda.models.base import BaseModel, ModelType
from quenda.models.factory import ModelFactory, OllamaModel, OpenAIModel

KEY = "sk-openai-secret-1234"


def create(config):
    return asyncio.run(ModelFactory().create_model(config))


def test_model_type_values():
    assert [(m.name, m.value) for m in ModelType] == [
        ("OLLAMA", "ollama"), ("OPENAI", "openai"), ("CLAUDE", "claude")]


def test_subclass_overrides_only_what_it_changes():
    class Echo(BaseModel):
        async def initialize(self):
            return "yes"

    model = Echo(ModelType.OLLAMA, "echo")
    assert (model.model_type, model.model_name, model.is_ready) == (ModelType.OLLAMA, "echo", False)
    assert asyncio.run(model.initialize()) == "yes"
    assert asyncio.run(model.shutdown()) is None and model.is_ready is False


def test_ollama_model_holds_its_endpoint():
    model = create({"type": ModelType.OLLAMA, "name": "llama3", "endpoint": "http://127.0.0.1:11434"})
    assert type(model) is OllamaModel and isinstance(model, BaseModel)
    assert (model.model_type, model.model_name, model.endpoint) == (ModelType.OLLAMA, "llama3", "http://127.0.0.1:11434")
    assert model.is_ready is False


def test_openai_model_holds_endpoint_and_key_but_never_shows_the_key():
    model = create({"type": ModelType.OPENAI, "name": "gpt-4", "temperature": 0.2, "api_key": KEY})
    assert type(model) is OpenAIModel
    assert (model.model_type, model.model_name, model.endpoint, model.api_key) == (ModelType.OPENAI, "gpt-4", None, KEY)
    assert KEY not in repr(model) and KEY not in str(model)


class Other(enum.Enum):
    OLLAMA = "ollama"


@pytest.mark.parametrize("model_type", ["ollama", Other.OLLAMA, None, 3])
def test_unknown_type_gives_none(model_type):
    assert create({"type": model_type, "name": "llama3"}) is None


def test_claude_adapter_is_not_loaded_for_other_types(loaded_modules):
    modules = loaded_modules(
        "import asyncio\n"
        "from quenda.models.base import ModelType\n"
        "from quenda.models.factory import ModelFactory\n"
        "asyncio.run(ModelFactory().create_model({'type': ModelType.OLLAMA, 'name': 'llama3'}))")
    assert "quenda.models.factory" in modules and "quenda.models.claude" not in modules
