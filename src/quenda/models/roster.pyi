"""The catalogue of supported cloud models, per provider."""

# Entries hold "name", "description", "context_window" and "features".
SUPPORTED_OPENAI_MODELS: list[dict[str, str]]
SUPPORTED_CLAUDE_MODELS: list[dict[str, str]]

def get_roster(provider: str) -> list[dict[str, str]]: ...
def is_model_supported(provider: str, model_name: str) -> bool: ...
