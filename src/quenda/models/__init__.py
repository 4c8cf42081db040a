"""Model base types and the model factory."""
