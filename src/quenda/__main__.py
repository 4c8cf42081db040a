"""``python -m quenda``: the quenda command line."""

from quenda.cli.main import main

if __name__ == "__main__":
    main()
