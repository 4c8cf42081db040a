"""Fixtures of the outside-layer tests."""

import os
import subprocess
import sys

import pytest

import quenda

SRC = os.path.dirname(os.path.dirname(os.path.abspath(quenda.__file__)))


def _loaded_modules(code):
    """Names of the quenda modules loaded after running ``code`` in a new interpreter."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, os.environ.get("PYTHONPATH", "")]))
    script = code + "\nimport sys\nprint('\\n'.join(m for m in sys.modules if m.startswith('quenda')))"
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    return set(result.stdout.split())


@pytest.fixture
def loaded_modules():
    """Run a snippet in a fresh interpreter and give the quenda modules it loaded."""
    return _loaded_modules
