"""Helpers the command groups use to get a client and run their coroutines."""

import asyncio

from quenda.agents.connectivity import ConnectivityAgent


async def setup_client():
    """Return a new client with a connectivity agent hooked."""
    # Imported here so that this module loads without the client extension.
    from quenda.client.keystone import QuendaKeystone

    client = QuendaKeystone()
    client.hook_agent(ConnectivityAgent())
    return client


def handle_async_command(func):
    """Run the coroutine function ``func`` on a new event loop and return its result."""
    return asyncio.run(func())
