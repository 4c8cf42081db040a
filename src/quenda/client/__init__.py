"""The quenda client."""
