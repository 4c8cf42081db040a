"""Execution management and the dashboard hub."""
