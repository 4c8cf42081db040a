"""Route language-model work between local and cloud models by machine and network state."""

import json
import logging
import os
import re
import urllib.request
from importlib import metadata

try:
    __version__ = metadata.version("quenda")
except metadata.PackageNotFoundError:  # running from a source tree
    __version__ = "0.1.0"

logger = logging.getLogger(__name__)

_UPDATE_TIMEOUT = 3.0


def _release(version):
    """Release numbers of a version text as a tuple without trailing zeros, or None."""
    match = re.match(r"\d+(?:\.\d+)*", str(version).strip())
    if match is None:
        return None
    parts = [int(part) for part in match.group(0).split(".")]
    while len(parts) > 1 and parts[-1] == 0:
        parts.pop()
    return tuple(parts)


def check_for_updates():
    """Log when the index named by QUENDA_UPDATE_URL offers a newer release.

    Without the variable nothing is contacted. The index is asked for
    ``<url>/quenda/json`` in the JSON form package indexes serve. Any
    failure is logged at debug level and swallowed.
    """
    url = os.environ.get("QUENDA_UPDATE_URL", "").strip()
    if not url:
        return None
    try:
        if not url.startswith(("http://", "https://")):
            raise ValueError("QUENDA_UPDATE_URL must be an http or https URL")
        with urllib.request.urlopen(url.rstrip("/") + "/quenda/json", timeout=_UPDATE_TIMEOUT) as response:
            latest = json.load(response)["info"]["version"]
        newest, installed = _release(latest), _release(__version__)
        if newest is not None and installed is not None and newest > installed:
            logger.info(f"A newer version of quenda is available: {latest} (installed: {__version__})")
    except Exception as exc:
        logger.debug(f"Update check failed: {exc}")
    return None
