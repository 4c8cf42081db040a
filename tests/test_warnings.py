"""The test run's own configuration: a warning that the package gives fails the run."""

import subprocess
import sys
import textwrap
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"

# Dropped unawaited, a coroutine of a compiled module warns when it goes, as told by whatever
# Python code runs then, here the test.
DROPS_A_COROUTINE = """
    import quenda._bridgetest as bt

    def test_drops_a_coroutine():
        bt.return_value(1)
    """


def test_warning_of_the_package_fails_the_run(tmp_path):
    path = tmp_path / "test_warned.py"
    path.write_text(textwrap.dedent(DROPS_A_COROUTINE))
    run = subprocess.run([sys.executable, "-m", "pytest", "-c", str(PYPROJECT), "-p", "no:cacheprovider", "-q",
                          str(path)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stdout
    assert "coroutine 'return_value' was never awaited" in run.stdout
    assert run.stdout.splitlines()[-1].startswith("1 failed")
