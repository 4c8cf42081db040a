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


def _print_version(ctx: click.Context, _param: click.Parameter, value: bool) -> None:
    """Print the package's version and end the run (the --version option)."""
    if not value or ctx.resilient_parsing:
        return
    # Read here: finding the version costs more than loading the command line.
    import quenda

    click.echo(f"{ctx.find_root().info_name}, version {quenda.__version__}")
    ctx.exit()


@click.group(name="quenda")
@click.option("--version", is_flag=True, expose_value=False, is_eager=True, callback=_print_version,
              help="Show the version and exit.")
def cli() -> None:
    """Route language-model work between local and cloud models."""


cli.add_command(agents_group)


def main() -> None:
    """Entry point of the quenda console script and of ``python -m quenda``."""
    # One program name however it is started, so help and messages read the same.
    cli(prog_name="quenda")


if __name__ == "__main__":
    main()
