"""The quenda command line."""
