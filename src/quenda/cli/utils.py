"""Helpers the command groups use to get a client and run their coroutines."""

# The command line loads this module on every run, --help included; what the helpers
# need is imported when a command runs.


async def setup_client():
    """Return a new client with a connectivity agent hooked."""
    from quenda.agents.connectivity import ConnectivityAgent
    from quenda.client.keystone import QuendaKeystone

    client = QuendaKeystone()
    client.hook_agent(ConnectivityAgent())
    return client


def handle_async_command(func):
    """Run the coroutine function ``func`` on a new event loop and return its result."""
    import asyncio

    return asyncio.run(func())
