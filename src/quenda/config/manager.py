"""Keeps the hooked models' configuration and saves it as YAML."""

# The client imports this module at load; YAML and temporary files are imported when a
# file is read or written.
import contextlib
import logging
import os
from typing import Any, Dict, List, Optional

logger = logging.getLogger(__name__)

_RECORD_KEYS = ("type", "name", "endpoint", "api_key_set")


def _scalar(value: object) -> object:
    """A value YAML can store safely: text, numbers, truth values and None as they are."""
    return value if value is None or isinstance(value, (str, int, float, bool)) else str(value)


class ConfigManager:
    """The models' configuration, in memory and in the YAML file at ``config_path``.

    API keys are never stored: a record keeps only ``api_key_set``. With an
    empty path, or a file that cannot be read or written, the configuration
    is kept in memory only (a failure is logged as a warning).
    """

    def __init__(self, config_path: str) -> None:
        self.config_path = config_path
        self._document: Dict[str, Any] = {}
        self._writable = bool(config_path)
        self.models: List[Dict[str, Any]] = []
        if self._writable and os.path.exists(config_path):
            self._load()

    def _load(self) -> None:
        import yaml

        try:
            with open(self.config_path) as handle:
                document = yaml.safe_load(handle)
            if document is None:
                document = {}
            if not isinstance(document, dict) or not isinstance(document.get("models", []), list):
                raise ValueError("not a quenda configuration")
        except (OSError, yaml.YAMLError, ValueError) as exc:
            # Never overwrite a file we could not understand.
            self._writable = False
            logger.warning(f"Could not read configuration file {self.config_path}, keeping configuration in memory: {exc}")
            return
        self._document = document
        self.models = [{key: record.get(key) for key in _RECORD_KEYS}
                       for record in document.get("models", []) if isinstance(record, dict)]

    def add_model(self, model_type_value: str, model_name: str, endpoint: Optional[str] = None,
                  api_key: Optional[str] = None) -> None:
        """Record a model (replacing one of the same type and name) and save the file."""
        record = {"type": model_type_value, "name": model_name, "endpoint": endpoint,
                  "api_key_set": bool(api_key)}
        self.models = [old for old in self.models
                       if (old["type"], old["name"]) != (model_type_value, model_name)]
        self.models.append(record)
        self._save()

    def _save(self) -> None:
        if not self._writable:
            return
        import tempfile

        import yaml

        document = dict(self._document)
        document["models"] = [{key: _scalar(record[key]) for key in _RECORD_KEYS} for record in self.models]
        directory = os.path.dirname(os.path.abspath(self.config_path))
        temporary = None
        try:
            # Write beside the target and rename, so a failed write leaves the old file whole.
            with tempfile.NamedTemporaryFile("w", dir=directory, prefix=".config-", suffix=".yaml",
                                             delete=False) as handle:
                temporary = handle.name
                yaml.safe_dump(document, handle, sort_keys=False)
            os.replace(temporary, self.config_path)
        except (OSError, yaml.YAMLError) as exc:
            logger.warning(f"Could not write configuration file {self.config_path}, keeping configuration in memory: {exc}")
            if temporary is not None:
                with contextlib.suppress(OSError):
                    os.remove(temporary)
