"""Performance measurement of model generations."""
