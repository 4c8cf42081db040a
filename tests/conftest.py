"""Shared test setup: tiktoken reads cl100k_base from the copy in tests/data unless the caller chose a cache;
the run_fresh and api fixtures."""

import hashlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

from fake_messages_api import FakeMessagesAPI

TIKTOKEN_DIR = Path(__file__).resolve().parent / "data" / "tiktoken"
# tiktoken names a cached file by the SHA-1 of the address it downloads it from.
CL100K_BASE = TIKTOKEN_DIR / "9b5ad71b2ce5302211f9c61530b329a4922fc6a4"
CL100K_BASE_SHA256 = "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7"

if "TIKTOKEN_CACHE_DIR" not in os.environ:
    # Checked here because tiktoken deletes a cached file that does not match and downloads it again.
    digest = hashlib.sha256(CL100K_BASE.read_bytes()).hexdigest()
    if digest != CL100K_BASE_SHA256:
        raise RuntimeError(f"{CL100K_BASE} is damaged: sha256 {digest}, expected {CL100K_BASE_SHA256}")
    os.environ["TIKTOKEN_CACHE_DIR"] = str(TIKTOKEN_DIR)


def _run_fresh(code):
    """Standard output of ``code`` run in a new interpreter that imports quenda from where the tests do."""
    import quenda

    src = os.path.dirname(os.path.dirname(os.path.abspath(quenda.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout


@pytest.fixture
def run_fresh():
    """Run a snippet in a fresh interpreter and give its standard output."""
    return _run_fresh


@pytest.fixture
def api(monkeypatch):
    """The fake Messages API, running; the SDK's clients made meanwhile send to it."""
    service = FakeMessagesAPI().start()
    monkeypatch.setenv("ANTHROPIC_BASE_URL", service.url)
    yield service
    service.stop()
