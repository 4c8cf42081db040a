"""Fixtures of the bridge tests."""

import subprocess
import sys
import textwrap

import pytest


def _run_child(code, env=None):
    """The finished process of ``code`` (dedented) run in a new interpreter, its output as text."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
                          env=env)


@pytest.fixture
def run_child():
    """Run a snippet in a new interpreter, where a crash fails the test instead of ending the run."""
    return _run_child
