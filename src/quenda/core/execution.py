"""Keeps the models and agents a client has registered."""


class ExecutionManager:
    """Registered models and agents, in registration order."""

    def __init__(self):
        self.models = []
        self.agents = []

    def register_model(self, model):
        """Keep a model."""
        self.models.append(model)

    def register_agent(self, agent):
        """Keep an agent."""
        self.agents.append(agent)
