"""ConfigManager: YAML file without keys, memory-only fallbacks."""

import logging
import os

import pytest
import yaml

from quenda.config.manager import ConfigManager

KEY = "sk-ant-secret-key-7f3a9c"


@pytest.fixture
def path(tmp_path):
    return tmp_path / "config.yaml"


def test_file_records_models_without_the_key(path):
    manager = ConfigManager(str(path))
    manager.add_model("claude", "claude-3-haiku-20240307", api_key=KEY)
    manager.add_model("ollama", "llama3", endpoint="http://localhost:11434")

    text = path.read_text()
    assert KEY not in text
    assert yaml.safe_load(text) == {"models": [
        {"type": "claude", "name": "claude-3-haiku-20240307", "endpoint": None, "api_key_set": True},
        {"type": "ollama", "name": "llama3", "endpoint": "http://localhost:11434", "api_key_set": False},
    ]}
    assert KEY not in repr(manager.models)
    # Only the record and its file: no stray temporary file beside it.
    assert os.listdir(path.parent) == ["config.yaml"]


def test_same_model_again_replaces_its_record(path):
    manager = ConfigManager(str(path))
    manager.add_model("openai", "gpt-4", api_key=KEY)
    manager.add_model("openai", "gpt-4")
    assert yaml.safe_load(path.read_text())["models"] == [
        {"type": "openai", "name": "gpt-4", "endpoint": None, "api_key_set": False}]


def test_existing_file_is_kept_and_extended(path):
    path.write_text("models:\n- {type: ollama, name: llama3, endpoint: null, api_key: leaked}\ntheme: dark\n")
    manager = ConfigManager(str(path))
    assert manager.models == [{"type": "ollama", "name": "llama3", "endpoint": None, "api_key_set": None}]
    manager.add_model("claude", "claude-3-opus-20240229", api_key=KEY)
    document = yaml.safe_load(path.read_text())
    assert document["theme"] == "dark"
    assert [m["name"] for m in document["models"]] == ["llama3", "claude-3-opus-20240229"]
    # A key someone wrote into the file by hand is not written back either.
    assert "leaked" not in path.read_text() and KEY not in path.read_text()


def test_empty_path_keeps_configuration_in_memory(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    manager = ConfigManager("")
    with caplog.at_level(logging.DEBUG, logger="quenda.config.manager"):
        manager.add_model("ollama", "llama3", api_key=KEY)
    assert manager.models == [{"type": "ollama", "name": "llama3", "endpoint": None, "api_key_set": True}]
    assert os.listdir(tmp_path) == []
    assert caplog.records == []


def test_unwritable_path_keeps_configuration_in_memory(tmp_path, caplog):
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("")
    target = blocker / "config.yaml"
    manager = ConfigManager(str(target))
    with caplog.at_level(logging.WARNING, logger="quenda.config.manager"):
        manager.add_model("claude", "claude-3-haiku-20240307", api_key=KEY)
    assert manager.models[0]["api_key_set"] is True
    [record] = caplog.records
    assert record.name == "quenda.config.manager" and record.levelno == logging.WARNING
    assert record.getMessage().startswith(
        f"Could not write configuration file {target}, keeping configuration in memory: ")
    assert KEY not in record.getMessage()
    assert os.listdir(tmp_path) == ["not-a-directory"]


@pytest.mark.parametrize("content", ["models: [unclosed\n", "- just\n- a list\n", "models: 3\n"])
def test_unreadable_file_is_never_overwritten(path, caplog, content):
    path.write_text(content)
    with caplog.at_level(logging.WARNING, logger="quenda.config.manager"):
        manager = ConfigManager(str(path))
    manager.add_model("ollama", "llama3")
    assert path.read_text() == content
    assert manager.models[0]["name"] == "llama3"
    [record] = caplog.records
    assert record.levelno == logging.WARNING
    assert record.getMessage().startswith(
        f"Could not read configuration file {path}, keeping configuration in memory: ")
