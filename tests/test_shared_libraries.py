"""The shared libraries the package ships: each under a name of the package's own, so that a
library of the same name that another package's extension loaded first is never taken for it."""

import os
import shlex
import subprocess
import sysconfig
from pathlib import Path

import pytest

from compiled import ALL as COMPILED, ROOT, SUFFIX


def c_compiler():
    return shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")


@pytest.fixture
def stand_in(tmp_path):
    """A library whose SONAME is libnanobind.so and that defines none of nanobind's functions,
    as another package's copy of nanobind, of another version, looks to the dynamic loader."""
    source = tmp_path / "stand_in.c"
    source.write_text("int stand_in_of_another_package = 1;\n")
    library = tmp_path / "libnanobind.so"
    subprocess.run([*c_compiler(), "-shared", "-fPIC", "-Wl,-soname,libnanobind.so", "-o", str(library), str(source)],
                   check=True, capture_output=True, text=True)
    return library


# Every module imported, then used on a normal road and an error road, each through
# nanobind's core (calls, errors raised and released).
USE = f"""
import asyncio, importlib
modules = [importlib.import_module(name) for name in {COMPILED!r}]
from quenda.agents.resource_monitor.actions import ResourceAction
from quenda.agents.resource_monitor.policies import ResourcePolicy
from quenda.cli.commands.agents import print_table
from quenda.models.roster import is_model_supported

result = ResourcePolicy().evaluate(dict(cpu=dict(usage_percent=95.0)))
print(result.state.value, result.target.value)
print(asyncio.run(ResourceAction().execute(result))["state"])
print(is_model_supported("claude", "claude-3-haiku-20240307"))
try:
    ResourcePolicy().evaluate(None)
except TypeError as exc:
    print(type(exc).__name__)
print_table("T", ["k"], [["v"]])
"""


@pytest.mark.parametrize("mode", ["RTLD_GLOBAL", "RTLD_LOCAL"])
def test_quenda_works_beside_another_libnanobind_loaded_first(run_fresh, stand_in, mode):
    load = f"import ctypes, os\nctypes.CDLL({str(stand_in)!r}, mode=os.RTLD_NOW | os.{mode})\n"
    # At the end: the stand-in stayed loaded throughout, for the loader to match a name against.
    still_loaded = f"print({str(stand_in)!r} in open('/proc/self/maps').read())\n"
    code = load + USE + still_loaded
    try:
        out = run_fresh(code).splitlines()
    except subprocess.CalledProcessError as failed:
        out = failed.stderr.strip().splitlines()[-1:]  # the loader's complaint, to show
    assert out[:4] == ["critical cloud", "critical", "True", "TypeError"]
    assert out[-1] == "True"


def test_every_library_beside_the_modules_has_a_name_of_the_package():
    modules = {ROOT.joinpath(*name.split(".")[1:-1], name.rsplit(".", 1)[1] + SUFFIX) for name in COMPILED}
    libraries = [path.name for path in ROOT.rglob("*.so") if path not in modules]
    assert all(name.startswith("libquenda_") for name in libraries), libraries
