"""Fixtures of the outside-layer tests."""

import pytest


@pytest.fixture
def loaded_modules(run_fresh):
    """Run a snippet in a fresh interpreter and give the quenda modules it loaded."""

    def loaded(code):
        script = code + "\nimport sys\nprint('\\n'.join(m for m in sys.modules if m.startswith('quenda')))"
        return set(run_fresh(script).split())

    return loaded
