"""Configuration file management."""
