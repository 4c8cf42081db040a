"""Helpers the command groups use to get a client and run their coroutines."""

# The command line loads this module on every run, --help included; what the helpers
# need is imported when a command runs.
from typing import TYPE_CHECKING, Any, Callable, Coroutine, TypeVar

if TYPE_CHECKING:
    from quenda.client.keystone import QuendaKeystone

_T = TypeVar("_T")


async def setup_client() -> "QuendaKeystone":
    """Return a new client with a connectivity agent hooked.

    The client keeps its configuration under ``~/.quenda``. Where that folder
    cannot be had (the home folder is a file or cannot be written), it keeps
    it in memory, and a warning says so: a measurement needs no file.
    """
    import logging
    import os

    from quenda.agents.connectivity import ConnectivityAgent
    from quenda.client.keystone import QuendaKeystone

    # The folder the client makes for its default configuration path, made here first so
    # that a failure is a warning rather than the client's error.
    folder = os.path.join(os.path.expanduser("~"), ".quenda")
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as exc:
        logging.getLogger(__name__).warning(
            f"Could not create configuration folder {folder}, keeping configuration in memory: {exc}")
        client = QuendaKeystone(config_path="")
    else:
        client = QuendaKeystone()
    client.hook_agent(ConnectivityAgent())
    return client


def handle_async_command(func: Callable[[], Coroutine[Any, Any, _T]]) -> _T:
    """Run the coroutine function ``func`` on a new event loop and return its result."""
    import asyncio

    return asyncio.run(func())
