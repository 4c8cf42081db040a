"""The quenda command line."""

import click

try:
    from quenda.cli.commands.agents import agents_group
except ModuleNotFoundError as exc:
    if exc.name != "quenda.cli.commands.agents":
        raise
    raise ImportError(
        "quenda.cli.commands.agents is missing: the package's extension modules are not built "
        "(install quenda with pip so that they are compiled)"
    ) from exc


@click.group(name="quenda")
def cli():
    """Route language-model work between local and cloud models."""


cli.add_command(agents_group)


def main():
    """Entry point of the quenda console script."""
    cli()
