"""The supported-model catalogue: its two tables and its two functions."""

import copy

import pytest

from quenda.models import roster

OPENAI = [
    {"name": "gpt-4-turbo-preview", "description": "Most capable GPT-4 model", "context_window": "128K tokens",
     "features": "Latest model, high accuracy, JSON mode"},
    {"name": "gpt-4", "description": "More capable than GPT-3.5", "context_window": "8K tokens",
     "features": "High reasoning, creative tasks"},
    {"name": "gpt-3.5-turbo", "description": "Most capable GPT-3.5 model", "context_window": "16K tokens",
     "features": "Fast, cost-effective, good accuracy"},
]
CLAUDE = [
    {"name": "claude-3-opus-20240229", "description": "Most powerful Claude model", "context_window": "200K tokens",
     "features": "Complex tasks, code analysis, long-form content"},
    {"name": "claude-3-sonnet-20240229", "description": "Balanced performance model", "context_window": "200K tokens",
     "features": "Fast, high quality, good reasoning"},
    {"name": "claude-3-haiku-20240307", "description": "Fastest Claude model", "context_window": "200K tokens",
     "features": "Quick responses, everyday tasks"},
]


@pytest.fixture
def tables(monkeypatch):
    """Fresh copies of both tables, so that a test may alter them."""
    monkeypatch.setattr(roster, "SUPPORTED_OPENAI_MODELS", copy.deepcopy(OPENAI))
    monkeypatch.setattr(roster, "SUPPORTED_CLAUDE_MODELS", copy.deepcopy(CLAUDE))


def test_tables_and_module_namespace():
    assert roster.SUPPORTED_OPENAI_MODELS == OPENAI and roster.SUPPORTED_CLAUDE_MODELS == CLAUDE
    for table in (roster.SUPPORTED_OPENAI_MODELS, roster.SUPPORTED_CLAUDE_MODELS):
        assert type(table) is list and all(type(e) is dict for e in table)
        assert all(list(e) == ["name", "description", "context_window", "features"] for e in table)
    public = [n for n in vars(roster) if not n.startswith("__")]
    assert public == ["SUPPORTED_OPENAI_MODELS", "SUPPORTED_CLAUDE_MODELS", "get_roster", "is_model_supported"]
    assert not hasattr(roster, "logger")


@pytest.mark.parametrize("provider, table", [
    ("openai", "SUPPORTED_OPENAI_MODELS"), ("OpenAI", "SUPPORTED_OPENAI_MODELS"), ("OPENAI", "SUPPORTED_OPENAI_MODELS"),
    ("claude", "SUPPORTED_CLAUDE_MODELS"), ("Claude", "SUPPORTED_CLAUDE_MODELS"), ("CLAUDE", "SUPPORTED_CLAUDE_MODELS"),
])
def test_get_roster_gives_the_table_itself(provider, table):
    assert roster.get_roster(provider) is getattr(roster, table)


@pytest.mark.parametrize("provider", ["ollama", "Ollama", "anthropic", "", " openai", "openai ", "open ai", "gpt"])
def test_get_roster_without_a_table_gives_a_new_empty_list(provider):
    first, second = roster.get_roster(provider), roster.get_roster(provider)
    assert first == [] and type(first) is list and first is not second


def test_get_roster_reads_the_tables_at_call_time(tables):
    replacement = [{"name": "gpt-x"}]
    roster.SUPPORTED_OPENAI_MODELS = replacement
    assert roster.get_roster("openai") is replacement
    assert roster.is_model_supported("openai", "gpt-x") is True
    assert roster.is_model_supported("openai", "gpt-4") is False
    roster.SUPPORTED_CLAUDE_MODELS = None
    assert roster.get_roster("claude") is None
    assert roster.get_roster("openai") is replacement


@pytest.mark.parametrize("replacement, type_name", [((), "tuple"), ({}, "dict"), ("gpt-4", "str")])
def test_get_roster_refuses_a_table_replaced_by_a_non_list(tables, replacement, type_name):
    roster.SUPPORTED_OPENAI_MODELS = replacement
    with pytest.raises(TypeError) as info:
        roster.get_roster("openai")
    assert str(info.value) == f"Expected list, got {type_name}"
    assert roster.get_roster("claude") is roster.SUPPORTED_CLAUDE_MODELS  # the other table still works


def test_get_roster_refuses_a_list_subclass(tables):
    class Table(list):
        pass

    roster.SUPPORTED_CLAUDE_MODELS = Table(CLAUDE)
    with pytest.raises(TypeError, match="^Expected list, got Table$"):
        roster.get_roster("claude")


def test_a_missing_table_is_a_name_error(monkeypatch):
    monkeypatch.delattr(roster, "SUPPORTED_CLAUDE_MODELS")
    with pytest.raises(NameError, match="SUPPORTED_CLAUDE_MODELS"):
        roster.get_roster("openai")


def test_an_appended_entry_shows_up_later(tables):
    roster.get_roster("openai").append({"name": "gpt-5", "description": "", "context_window": "", "features": ""})
    assert [e["name"] for e in roster.get_roster("OPENAI")][-1] == "gpt-5"
    assert roster.is_model_supported("openai", "gpt-5") is True
    assert roster.is_model_supported("claude", "gpt-5") is False


@pytest.mark.parametrize("provider, model_name, supported", [
    ("ollama", "llama3", True), ("OLLAMA", "", True), ("Ollama", "anything at all", True),
    ("openai", "gpt-4", True), ("OpenAI", "gpt-3.5-turbo", True), ("openai", "gpt-4-turbo-preview", True),
    ("openai", "GPT-4", False), ("openai", "gpt-4o", False), ("openai", "gpt", False), ("openai", "gpt-4 ", False),
    ("claude", "claude-3-haiku-20240307", True), ("CLAUDE", "claude-3-opus-20240229", True),
    ("openai", "claude-3-haiku-20240307", False), ("claude", "gpt-4", False),
    ("anthropic", "claude-3-haiku-20240307", False), ("", "gpt-4", False), (" ollama", "llama3", False),
])
def test_is_model_supported(provider, model_name, supported):
    assert roster.is_model_supported(provider, model_name) is supported


def test_is_model_supported_stops_at_the_first_match(tables):
    # An entry without "name" after the match is never read; before it, it is a key error.
    roster.SUPPORTED_OPENAI_MODELS.insert(2, {"description": "no name"})
    assert roster.is_model_supported("openai", "gpt-4") is True
    with pytest.raises(KeyError, match="'name'"):
        roster.is_model_supported("openai", "gpt-3.5-turbo")


def test_is_model_supported_asks_get_roster_with_the_provider_unchanged(monkeypatch):
    asked = []

    def get_roster(provider):
        asked.append(provider)
        return [{"name": "m"}]

    monkeypatch.setattr(roster, "get_roster", get_roster)
    assert roster.is_model_supported("MyProvider", "m") is True
    assert roster.is_model_supported("OLLAMA", "m") is True  # decided before any lookup
    assert asked == ["MyProvider"]


@pytest.mark.parametrize("call, message", [
    (lambda: roster.get_roster(None), "Argument 'provider' has incorrect type (expected str, got NoneType)"),
    (lambda: roster.get_roster(b"openai"), "Argument 'provider' has incorrect type (expected str, got bytes)"),
    (lambda: roster.is_model_supported("openai", None),
     "Argument 'model_name' has incorrect type (expected str, got NoneType)"),
    (lambda: roster.is_model_supported(1, "gpt-4"), "Argument 'provider' has incorrect type (expected str, got int)"),
    (lambda: roster.is_model_supported("openai"), "is_model_supported() missing 1 required positional argument: "
                                                  "'model_name'"),
])
def test_argument_types(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_text_subclass_is_refused():
    class Name(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got Name"):
        roster.get_roster(Name("openai"))
