"""Fixtures of the outside-layer tests."""

import os
import subprocess
import sys

import pytest

import quenda

SRC = os.path.dirname(os.path.dirname(os.path.abspath(quenda.__file__)))


def _run_fresh(code):
    """Standard output of ``code`` run in a new interpreter that imports quenda from where the tests do."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout


def _loaded_modules(code):
    """Names of the quenda modules loaded after running ``code`` in a new interpreter."""
    script = code + "\nimport sys\nprint('\\n'.join(m for m in sys.modules if m.startswith('quenda')))"
    return set(_run_fresh(script).split())


@pytest.fixture
def run_fresh():
    """Run a snippet in a fresh interpreter and give its standard output."""
    return _run_fresh


@pytest.fixture
def loaded_modules():
    """Run a snippet in a fresh interpreter and give the quenda modules it loaded."""
    return _loaded_modules
