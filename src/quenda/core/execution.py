"""Keeps the models and agents a client has registered."""

from typing import List

from quenda.agents.base import BaseAgent
from quenda.models.base import BaseModel


class ExecutionManager:
    """Registered models and agents, in registration order."""

    def __init__(self) -> None:
        self.models: List[BaseModel] = []
        self.agents: List[BaseAgent] = []

    def register_model(self, model: BaseModel) -> None:
        """Keep a model."""
        self.models.append(model)

    def register_agent(self, agent: BaseAgent) -> None:
        """Keep an agent."""
        self.agents.append(agent)
