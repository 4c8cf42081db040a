"""Command groups of the quenda command line."""
