"""Monitoring agents: the base agent, the resource monitor and the connectivity agent."""
