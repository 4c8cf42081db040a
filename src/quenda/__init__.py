"""Route language-model work between local and cloud models by machine and network state."""

# Every program that imports any part of quenda loads this module, so it imports nothing
# at load: the version and the update check bring in what they need when they are used.
import os

_UPDATE_TIMEOUT = 3.0


def __getattr__(name: str) -> str:
    """``__version__``, read from the installed package's metadata on first access."""
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import metadata

    try:
        version = metadata.version("quenda")
    except metadata.PackageNotFoundError:  # running from a source tree
        version = "0.1.0"
    globals()["__version__"] = version
    return version


def _release(version: object) -> tuple[int, ...] | None:
    """Release numbers of a version text as a tuple without trailing zeros, or None."""
    import re

    match = re.match(r"\d+(?:\.\d+)*", str(version).strip())
    if match is None:
        return None
    parts = [int(part) for part in match.group(0).split(".")]
    while len(parts) > 1 and parts[-1] == 0:
        parts.pop()
    return tuple(parts)


def check_for_updates() -> None:
    """Log when the index named by QUENDA_UPDATE_URL offers a newer release.

    Without the variable nothing is contacted. The index is asked for
    ``<url>/quenda/json`` in the JSON form package indexes serve. Any
    failure is logged at debug level and swallowed.
    """
    url = os.environ.get("QUENDA_UPDATE_URL", "").strip()
    if not url:
        return None
    import json
    import logging
    import sys
    import urllib.request

    logger = logging.getLogger(__name__)
    try:
        if not url.startswith(("http://", "https://")):
            raise ValueError("QUENDA_UPDATE_URL must be an http or https URL")
        with urllib.request.urlopen(url.rstrip("/") + "/quenda/json", timeout=_UPDATE_TIMEOUT) as response:
            latest = json.load(response)["info"]["version"]
        # Read as an attribute of the module, so the first read finds the version.
        installed = sys.modules[__name__].__version__
        newest, current = _release(latest), _release(installed)
        if newest is not None and current is not None and newest > current:
            logger.info(f"A newer version of quenda is available: {latest} (installed: {installed})")
    except Exception as exc:
        logger.debug(f"Update check failed: {exc}")
    return None
