"""In-memory session management."""
