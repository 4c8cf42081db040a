"""The base class of monitoring agents."""


class BaseAgent:
    """A named monitoring agent; the base checks, starts and stops nothing."""

    def __init__(self, name: str) -> None:
        self.name = name

    def check(self) -> bool:
        """Whether the agent can work; the base always can."""
        return True

    async def initialize(self) -> None:
        """Start the agent; the base has nothing to start."""
        return None

    async def shutdown(self) -> None:
        """Stop the agent; the base has nothing to stop."""
        return None
