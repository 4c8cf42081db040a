"""The package's compiled modules, found by their files where the package's compiled modules
lie (the installed package, or the build's install folder behind an editable install), so
that a module added to the build is checked with the others."""

import importlib
import sysconfig
from pathlib import Path

ROOT = Path(importlib.import_module("quenda._bridgetest").__file__).parent
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

# Every compiled module, the bridge's test module among them.
ALL = sorted(
    ".".join(["quenda", *path.relative_to(ROOT).parent.parts, path.name[: -len(SUFFIX)]])
    for path in ROOT.rglob("*" + SUFFIX)
)
# Those the package offers its users (with stubs).
PUBLIC = [name for name in ALL if name != "quenda._bridgetest"]

if __name__ == "__main__":
    print("\n".join(PUBLIC))
