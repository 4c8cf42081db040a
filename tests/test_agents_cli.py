"""The agents command group: console output, the two commands, and the installed `quenda` command."""

import ast
import asyncio
import builtins
import os
import re
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import click
import colorama
import pytest
from click.testing import CliRunner

from quenda.cli import utils
from quenda.cli.commands import agents

# colorama.init() ran when the module was imported and wrapped the sys.stdout of that moment (it strips
# colour sequences when the stream is not a terminal). capsys and CliRunner put their own sys.stdout in
# place for each test, and print() writes to the sys.stdout of the moment, so the tests see the text
# exactly as it was handed to print().
BLUE, GREEN, YELLOW, RED, CYAN = "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m", "\x1b[36m"
BRIGHT, RESET = "\x1b[1m", "\x1b[0m"
SIDE = BLUE + BRIGHT + "│" + RESET  # left and right border of a panel's content line


def lines(*texts):
    """What printing each text as one line writes."""
    return "".join(text + "\n" for text in texts)


# The metrics of the worked example, with its table and its panel.
EXAMPLE = {"connection_type": "wifi", "latency": 45.2, "packet_loss": 0.5, "bandwidth": 25.8,
           "timestamp": 1646756732.45}
EXAMPLE_TABLE = lines(
    "\n" + BLUE + BRIGHT + "Connectivity Metrics" + RESET,
    CYAN + "Metric          | Value        " + RESET,
    "-------------------------------",
    "connection_type | wifi         ",
    "latency         | 45.2         ",
    "packet_loss     | 0.5          ",
    "bandwidth       | 25.8         ",
    "timestamp       | 1646756732.45",
)
EXAMPLE_PANEL = lines(
    "\n" + BLUE + BRIGHT + "┌─System Resource Overview─┐" + RESET,
    SIDE + " Connection Type: wifi    " + SIDE,
    SIDE + " Bandwidth: 25.8 Mbps     " + SIDE,
    SIDE + " Latency: 45.2 ms         " + SIDE,
    SIDE + " Packet Loss: 0.5%        " + SIDE,
    BLUE + BRIGHT + "└──────────────────────────┘" + RESET,
)
RESOURCE_HEADER = lines("\n" + BLUE + BRIGHT + "Performing system resource check..." + RESET)


class Shown:
    """An object whose text form is its own."""

    def __str__(self):
        return "<shown>"


# --------------------------------------------------------------------------- module


def test_module_namespace_and_commands():
    public = {name for name in vars(agents) if not name.startswith("__")}
    assert public == {
        "agents_group", "connectivity_metrics", "resource_check",
        "print_header", "print_success", "print_warning", "print_error", "print_info", "print_table", "print_panel",
        "click", "colorama", "Fore", "Style", "setup_client", "handle_async_command",
    }
    assert (agents.click, agents.colorama) == (click, colorama)
    assert (agents.Fore, agents.Style) == (colorama.Fore, colorama.Style)
    assert (agents.setup_client, agents.handle_async_command) == (utils.setup_client, utils.handle_async_command)

    group = agents.agents_group
    assert isinstance(group, click.Group) and group.name == "agents"
    assert group.commands == {"connectivity": agents.connectivity_metrics, "resource": agents.resource_check}
    cases = [(group, "agents_group", "Manage and interact with Quenda agents"),
             (agents.connectivity_metrics, "connectivity_metrics", "Retrieve current connectivity metrics"),
             (agents.resource_check, "resource_check", "Perform a system resource check")]
    for command, callback_name, help_text in cases:
        assert type(command) is (click.Group if command is group else click.Command)
        assert (command.help, command.params) == (help_text, [])
        assert (command.callback.__name__, command.callback.__doc__) == (callback_name, help_text)
    assert group.callback() is None

    docs = {name: getattr(agents, name).__doc__ for name in public if name.startswith("print_")}
    assert docs == {
        "print_header": "Print a header with formatting", "print_success": "Print success message",
        "print_warning": "Print warning message", "print_error": "Print error message",
        "print_info": "Print information with cyan color", "print_table": "Print a simple table",
        "print_panel": "Print a simple panel with a title and content",
    }


def test_help_lists_both_commands():
    result = CliRunner().invoke(agents.agents_group, ["--help"])
    assert result.exit_code == 0
    assert "Manage and interact with Quenda agents" in result.stdout
    assert "  connectivity  Retrieve current connectivity metrics\n" in result.stdout
    assert "  resource      Perform a system resource check\n" in result.stdout


def load_fresh(prelude=""):
    """Import the module in a new interpreter (loading runs once per process), after ``prelude``.

    Gives the error raised (or "-"), its direct cause (or "-") and the calls of colorama.init.
    """
    src = str(Path(agents.__file__).resolve().parents[3])
    script = (
        "import colorama, sys\n"
        "calls = []\n"
        "colorama.init = lambda *args, **kwargs: calls.append((args, kwargs))\n"
        f"{prelude}\n"
        "raised = cause = '-'\n"
        "try:\n"
        "    import quenda.cli.commands.agents\n"
        "except Exception as exc:\n"
        "    raised = f'{type(exc).__name__}: {exc}'\n"
        "    if exc.__cause__ is not None:\n"
        "        cause = f'{type(exc.__cause__).__name__}: {exc.__cause__}'\n"
        "print(repr((raised, cause, calls)))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    return ast.literal_eval(result.stdout)


def test_loading_initialises_colorama_once_without_arguments():
    assert load_fresh() == ("-", "-", [((), {})])


FAILING_IMPORTS = [
    pytest.param("sys.modules['colorama'] = None",
                 "ModuleNotFoundError: import of colorama halted; None in sys.modules", id="blocked-module"),
    pytest.param("import quenda.cli.utils as u; del u.handle_async_command",
                 "ImportError: cannot import name 'handle_async_command' from 'quenda.cli.utils' (",
                 id="missing-name"),
]


@pytest.mark.parametrize(("prelude", "error"), FAILING_IMPORTS)
def test_failing_import_stops_the_load(prelude, error):
    raised, cause, calls = load_fresh(prelude)
    # The import's own error reaches the importer unchanged.
    assert raised.startswith(error)
    assert calls == []


# --------------------------------------------------------------------------- line printers


@pytest.mark.parametrize(
    ("function", "value", "expected"),
    [
        ("print_header", "Checks", "\n" + BLUE + BRIGHT + "Checks" + RESET),
        ("print_success", "Done", GREEN + "Done" + RESET),
        ("print_warning", "Careful", YELLOW + "Careful" + RESET),
        ("print_error", 404, RED + BRIGHT + "404" + RESET),
        ("print_info", 0.5, CYAN + "0.5" + RESET),
        ("print_info", None, CYAN + "None" + RESET),
        ("print_warning", Shown(), YELLOW + "<shown>" + RESET),
    ],
)
def test_line_printers(capsys, function, value, expected):
    assert getattr(agents, function)(value) is None
    getattr(agents, function)(text=value)
    assert capsys.readouterr().out == lines(expected, expected)


def test_colours_are_read_at_each_call(capsys, monkeypatch):
    monkeypatch.setattr(agents, "Fore", SimpleNamespace(RED="<red>", CYAN="<cyan>", BLUE="<blue>"))
    monkeypatch.setattr(agents, "Style", SimpleNamespace(BRIGHT="<bright>", RESET_ALL="<reset>"))
    agents.print_error("boom")
    agents.print_table("T", ["H"], [])
    agents.print_panel("P", "x")
    assert capsys.readouterr().out == lines(
        "<red><bright>boom<reset>",
        "\n<blue><bright>T<reset>", "<cyan>H<reset>", "-",
        "\n<blue><bright>┌─P─┐<reset>",
        "<blue><bright>│<reset> x <blue><bright>│<reset>",
        "<blue><bright>└───┘<reset>",
    )


def test_each_line_is_one_print_call_with_one_text(monkeypatch):
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: calls.append((args, kwargs)))
    agents.print_table("T", ("Metric", "Value"), [["a", 1]])
    agents.print_panel("P", "one\ntwo")
    assert all(len(args) == 1 and type(args[0]) is str and not kwargs for args, kwargs in calls)
    assert len(calls) == 4 + 4


# --------------------------------------------------------------------------- table


@pytest.mark.parametrize(
    ("headers", "rows", "expected"),
    [
        pytest.param(
            ["Metric", "Value"], [["connection_type", "wifi"]],
            [CYAN + "Metric          | Value" + RESET, "-" * 23, "connection_type | wifi "],
            id="worked-example",
        ),
        pytest.param(
            ("Metric", "Value"), [],
            [CYAN + "Metric | Value" + RESET, "-" * 14],
            id="no-rows",
        ),
        pytest.param(
            ["A", "B", "C"], [["x", "yy", "z"], ["long"], []],
            [CYAN + "A    | B  | C" + RESET, "-" * 13, "x    | yy | z", "long", ""],
            id="short-and-empty-rows",
        ),
        pytest.param(
            ["Metric", "Value"], iter([["connection_type", "wifi"]]),
            [CYAN + "Metric          | Value" + RESET, "-" * 23],
            id="one-pass-iterator",
        ),
        pytest.param([], [], [CYAN + RESET, ""], id="no-headers"),
        pytest.param(
            ["K", "V"], [[None, 45.2], [True, 1646756732.45], [7, Shown()], [("a",), "日本"]],
            [CYAN + "K      | V            " + RESET, "-" * 22,
             "None   | 45.2         ", "True   | 1646756732.45", "7      | <shown>      ", "('a',) | 日本           "],
            id="cells-that-are-not-text",
        ),
    ],
)
def test_table(capsys, headers, rows, expected):
    assert agents.print_table("Connectivity Metrics", headers, rows) is None
    assert capsys.readouterr().out == lines("\n" + BLUE + BRIGHT + "Connectivity Metrics" + RESET, *expected)


def test_table_of_the_example_metrics(capsys):
    agents.print_table(title="Connectivity Metrics", headers=["Metric", "Value"],
                       rows=[[key, value] for key, value in EXAMPLE.items()])
    assert capsys.readouterr().out == EXAMPLE_TABLE


def test_table_reads_each_row_twice(capsys):
    class Row:
        def __init__(self, *cells):
            self.cells, self.reads = cells, 0

        def __iter__(self):
            self.reads += 1
            return iter(self.cells)

    row = Row("abc", 1)
    agents.print_table(7, ["h", "v"], [row])
    assert capsys.readouterr().out == lines("\n" + BLUE + BRIGHT + "7" + RESET, CYAN + "h   | v" + RESET,
                                            "-------", "abc | 1")
    assert row.reads == 2


@pytest.mark.parametrize(
    ("headers", "rows", "error", "message"),
    [
        (["Metric"], [["a", "b"]], IndexError, "list index out of range"),
        (["Metric", 5], [], TypeError, "object of type 'int' has no len()"),
        (["Metric", ["x"]], [], TypeError, "unsupported format string passed to list.__format__"),
        (None, [], TypeError, "'NoneType' object is not iterable"),
    ],
)
def test_table_failures_leave_the_title_printed(capsys, headers, rows, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        agents.print_table("T", headers, rows)
    assert capsys.readouterr().out == lines("\n" + BLUE + BRIGHT + "T" + RESET)


# --------------------------------------------------------------------------- panel


def test_panel_title_longer_than_every_line(capsys):
    content = "Connection Type: wifi\nBandwidth: 25.8 Mbps\nLatency: 45.2 ms\nPacket Loss: 0.5%"
    assert agents.print_panel("System Resource Overview", content) is None
    assert capsys.readouterr().out == EXAMPLE_PANEL


@pytest.mark.parametrize(
    ("title", "content", "expected"),
    [
        pytest.param(
            "T", "abc\nlonger line",
            ["┌─T───────────┐", SIDE + " abc         " + SIDE, SIDE + " longer line " + SIDE, "└─────────────┘"],
            id="line-longer-than-title",
        ),
        pytest.param("Empty", "", ["┌─Empty─┐", SIDE + "       " + SIDE, "└───────┘"], id="empty-content"),
        pytest.param(
            "Ends", "a\n",
            ["┌─Ends─┐", SIDE + " a    " + SIDE, SIDE + "      " + SIDE, "└──────┘"],
            id="content-ending-in-line-feed",
        ),
        pytest.param(
            "CR", "a\r\nb",
            ["┌─CR─┐", SIDE + " a\r " + SIDE, SIDE + " b  " + SIDE, "└────┘"],
            id="carriage-return-stays",
        ),
        pytest.param(
            "日本", "e\u0301",
            ["┌─日本─┐", SIDE + " e\u0301 " + SIDE, "└────┘"],
            id="code-points",
        ),
    ],
)
def test_panel(capsys, title, content, expected):
    agents.print_panel(title=title, content=content)
    top, *middle, bottom = expected
    assert capsys.readouterr().out == lines(
        "\n" + BLUE + BRIGHT + top + RESET, *middle, BLUE + BRIGHT + bottom + RESET)


@pytest.mark.parametrize(
    ("title", "content", "error"),
    [("T", None, AttributeError), ("T", b"a\nb", TypeError), (5, "x", TypeError)],
)
def test_panel_fails_before_any_output(capsys, title, content, error):
    with pytest.raises(error):
        agents.print_panel(title, content)
    assert capsys.readouterr().out == ""


# --------------------------------------------------------------------------- commands


class Client:
    """A client whose connectivity metrics are fixed by the test."""

    def __init__(self, metrics=None, error=None):
        self.metrics, self.error = metrics, error

    async def get_connectivity_metrics(self):
        await asyncio.sleep(0)
        if self.error is not None:
            raise self.error
        return self.metrics


@pytest.fixture
def serve(monkeypatch):
    """Make `setup_client` give a client with the given metrics; returns the list of clients handed out."""
    clients = []

    def install(metrics=None, error=None, setup_error=None):
        async def setup_client(*args, **kwargs):
            assert (args, kwargs) == ((), {})
            await asyncio.sleep(0)
            if setup_error is not None:
                raise setup_error
            clients.append(Client(metrics, error))
            return clients[-1]

        monkeypatch.setattr(agents, "setup_client", setup_client)
        return clients

    return install


def run(command, status=0):
    """Standard output of the command run through click's runner; it ends with ``status``, 1
    (`sys.exit(1)`) after an error line."""
    result = CliRunner().invoke(agents.agents_group, [command])
    assert (result.exit_code, result.stderr) == (status, "")
    if status == 0:
        assert result.exception is None
    else:
        assert type(result.exception) is SystemExit and result.exception.code == status
    return result.stdout


def panel(*content):
    """The resource panel around four content lines that fill width 28."""
    return lines("\n" + BLUE + BRIGHT + "┌─System Resource Overview─┐" + RESET,
                 *(SIDE + " " + line + " " + SIDE for line in content),
                 BLUE + BRIGHT + "└──────────────────────────┘" + RESET)


def test_commands_print_the_example_metrics(serve):
    serve(EXAMPLE)
    assert run("connectivity") == EXAMPLE_TABLE
    assert run("resource") == RESOURCE_HEADER + EXAMPLE_PANEL


def test_connectivity_hands_print_table_new_lists_of_the_metrics_themselves(serve, monkeypatch):
    stamp = 1646756732.45
    serve({"connection_type": "wifi", "timestamp": stamp})
    calls = []
    monkeypatch.setattr(agents, "print_table", lambda *args, **kwargs: calls.append((args, kwargs)))
    run("connectivity")
    run("connectivity")
    (first, keywords), (second, _) = calls
    assert keywords == {}
    assert first == ("Connectivity Metrics", ["Metric", "Value"], [["connection_type", "wifi"], ["timestamp", stamp]])
    _, headers, rows = first
    assert type(headers) is list and headers is not second[1]
    assert all(type(row) is list for row in rows) and rows[1][1] is stamp


@pytest.mark.parametrize("metrics", [None, {}])
def test_commands_without_metrics(serve, metrics):
    serve(metrics)
    assert run("connectivity") == lines(YELLOW + "No connectivity metrics available." + RESET)
    assert run("resource") == RESOURCE_HEADER + lines(YELLOW + "Unable to retrieve resource metrics." + RESET)


@pytest.mark.parametrize(
    ("metrics", "table", "content"),
    [
        pytest.param(
            {"latency": 45.2},
            [CYAN + "Metric  | Value" + RESET, "-" * 15, "latency | 45.2 "],
            ["Connection Type: Unknown", "Bandwidth: N/A Mbps     ", "Latency: 45.2 ms        ",
             "Packet Loss: N/A%       "],
            id="only-latency",
        ),
        pytest.param(
            {"connection_type": None, "latency": 12, "packet_loss": None},
            [CYAN + "Metric          | Value" + RESET, "-" * 23,
             "connection_type | None ", "latency         | 12   ", "packet_loss     | None "],
            ["Connection Type: None   ", "Bandwidth: N/A Mbps     ", "Latency: 12 ms          ",
             "Packet Loss: None%      "],
            id="key-holding-none",
        ),
        pytest.param(
            {"zone": "lab", "bandwidth": 1000, "connection_type": "wifi", "timestamp": 5, "latency": 0.25,
             "packet_loss": 0.0},
            [CYAN + "Metric          | Value" + RESET, "-" * 23, "zone            | lab  ",
             "bandwidth       | 1000 ", "connection_type | wifi ", "timestamp       | 5    ",
             "latency         | 0.25 ", "packet_loss     | 0.0  "],
            ["Connection Type: wifi   ", "Bandwidth: 1000 Mbps    ", "Latency: 0.25 ms        ",
             "Packet Loss: 0.0%       "],
            id="extra-keys",
        ),
    ],
)
def test_commands_with_partial_or_extra_metrics(serve, metrics, table, content):
    serve(metrics)
    assert run("connectivity") == lines("\n" + BLUE + BRIGHT + "Connectivity Metrics" + RESET, *table)
    assert run("resource") == RESOURCE_HEADER + panel(*content)


@pytest.mark.parametrize(
    ("error", "text"), [(ConnectionError("no route to 127.0.0.1"), "no route to 127.0.0.1"), (RuntimeError(), "")]
)
def test_setup_client_failure_prints_only_the_error_line(serve, error, text):
    serve(setup_error=error)
    assert run("connectivity", status=1) == lines(RED + BRIGHT + "Connectivity metrics error: " + text + RESET)
    assert run("resource", status=1) == lines(RED + BRIGHT + "Resource check error: " + text + RESET)


def test_metrics_failure_in_resource_command_follows_the_header(serve):
    serve(error=TimeoutError("measurement timed out"))
    assert run("resource", status=1) == RESOURCE_HEADER + lines(
        RED + BRIGHT + "Resource check error: measurement timed out" + RESET)
    assert run("connectivity", status=1) == lines(
        RED + BRIGHT + "Connectivity metrics error: measurement timed out" + RESET)


def test_failing_print_step_is_reported(serve, monkeypatch):
    serve(EXAMPLE)

    def broken_panel(title, content):
        raise ValueError(f"cannot draw {title}")

    monkeypatch.setattr(agents, "print_panel", broken_panel)
    assert run("resource", status=1) == RESOURCE_HEADER + lines(
        RED + BRIGHT + "Resource check error: cannot draw System Resource Overview" + RESET)


@pytest.mark.parametrize("command", ["connectivity", "resource"])
@pytest.mark.parametrize("failure", ["setup_error", "error"])
def test_error_line_ends_the_run_with_status_1_in_its_handler(serve, command, failure):
    error = ConnectionError("refused")
    serve(EXAMPLE, **{failure: error})
    result = CliRunner().invoke(agents.agents_group, [command])
    assert result.exit_code == 1
    assert result.stdout.endswith(" error: refused" + RESET + "\n")
    # sys.exit(1) in the handler of the error that the line reports.
    assert type(result.exception) is SystemExit and result.exception.__context__ is error


def test_failing_error_line_propagates_with_its_context(serve, monkeypatch):
    setup_error = ConnectionError("refused")
    serve(setup_error=setup_error)

    def broken_print_error(text):
        raise OSError(f"cannot write {text!r}")

    monkeypatch.setattr(agents, "print_error", broken_print_error)
    for command, prefix in (("connectivity", "Connectivity metrics error: "), ("resource", "Resource check error: ")):
        result = CliRunner().invoke(agents.agents_group, [command])
        assert (result.exit_code, result.stdout) == (1, "")
        assert type(result.exception) is OSError and str(result.exception) == f"cannot write '{prefix}refused'"
        assert result.exception.__context__ is setup_error


def test_each_run_awaits_setup_client_once(serve):
    clients = serve(EXAMPLE)
    run("connectivity")
    run("connectivity")
    assert len(clients) == 2 and clients[0] is not clients[1]
    run("resource")
    assert len(clients) == 3


def test_exceptions_outside_the_ordinary_class_pass_through(serve):
    class Stop(BaseException):
        pass

    serve(setup_error=Stop("halt"))
    for command in ("connectivity", "resource"):
        with pytest.raises(Stop, match="^halt$"):
            CliRunner().invoke(agents.agents_group, [command])


@pytest.mark.parametrize(("command", "name"), [("connectivity", "run_connectivity_metrics"),
                                                 ("resource", "run_resource_check")])
def test_callback_hands_a_fresh_coroutine_function_to_the_runner(serve, monkeypatch, command, name):
    serve(None)
    handed = []

    def handle_async_command(*args, **kwargs):
        handed.append((args, kwargs))
        return "ignored"

    monkeypatch.setattr(agents, "handle_async_command", handle_async_command)
    callback = agents.agents_group.commands[command].callback
    assert callback() is None
    assert callback() is None
    (first, no_keywords), (second, _) = handed
    assert no_keywords == {} and len(first) == len(second) == 1
    fn = first[0]
    assert fn is not second[0]
    assert asyncio.iscoroutinefunction(fn)
    assert (fn.__name__, fn.__qualname__) == (name, f"{callback.__name__}.<locals>.{name}")
    coroutine = fn()
    assert asyncio.iscoroutine(coroutine) and coroutine.__qualname__ == fn.__qualname__
    assert asyncio.run(coroutine) is None


def test_runner_failure_reaches_click(monkeypatch):
    def handle_async_command(func):
        raise RuntimeError("no event loop for you")

    monkeypatch.setattr(agents, "handle_async_command", handle_async_command)
    result = CliRunner().invoke(agents.agents_group, ["connectivity"])
    assert result.exit_code == 1
    assert isinstance(result.exception, RuntimeError) and str(result.exception) == "no event loop for you"
    assert result.stdout == ""


# --------------------------------------------------------------------------- installed command


@pytest.mark.parametrize(("command", "title"), [("connectivity", "Connectivity Metrics"),
                                                 ("resource", "System Resource Overview")])
def test_installed_quenda_command(tmp_path, command, title):
    quenda = Path(sys.executable).parent / "quenda"
    if not quenda.exists():
        pytest.skip("quenda is not installed")
    # HOME points at a scratch folder: the client creates its configuration folder there.
    env = dict(os.environ, HOME=str(tmp_path))
    result = subprocess.run([str(quenda), "agents", command], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    # Standard output is a pipe here, so colorama may strip the colour sequences: look for plain text.
    assert title in result.stdout
    assert "error" not in result.stdout


@pytest.mark.parametrize(("command", "line"), [("connectivity", "Connectivity metrics error: no client here"),
                                               ("resource", "Resource check error: no client here")])
def test_installed_quenda_command_that_cannot_measure_ends_with_status_1(tmp_path, command, line):
    quenda = Path(sys.executable).parent / "quenda"
    if not quenda.exists():
        pytest.skip("quenda is not installed")
    # The program's setup_client fails: replaced when the interpreter starts, as an application
    # would patch it.
    (tmp_path / "sitecustomize.py").write_text(
        "import quenda.cli.utils\n"
        "async def setup_client():\n"
        "    raise ConnectionError('no client here')\n"
        "quenda.cli.utils.setup_client = setup_client\n")
    env = dict(os.environ, HOME=str(tmp_path), PYTHONPATH=str(tmp_path))
    result = subprocess.run([str(quenda), "agents", command], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=120)
    assert (result.returncode, result.stderr) == (1, "")
    assert re.sub(r"\x1b\[[0-9;]*m", "", result.stdout) == line + "\n"


# --------------------------------------------------------------------------- reads at each call


def box(title, content_lines):
    """The lines of a panel as the box is drawn: width, top, content lines, bottom."""
    width = max(len(title), *(len(line) for line in content_lines)) + 4
    top = "\n" + BLUE + BRIGHT + "┌─" + title + "─" * (width - len(title) - 3) + "┐" + RESET
    middle = [SIDE + " " + line + " " * (width - len(line) - 4) + " " + SIDE for line in content_lines]
    return lines(top, *middle, BLUE + BRIGHT + "└" + "─" * (width - 2) + "┘" + RESET)


def patch_attribute(monkeypatch):
    return lambda: monkeypatch.setattr(colorama.Fore, "BLUE", "<blue>"), "<blue>"


def patch_global(monkeypatch):
    return lambda: monkeypatch.setattr(agents, "Fore", SimpleNamespace(BLUE="<global>")), "<global>"


def make_class_attribute_a_property(monkeypatch):
    change = lambda: monkeypatch.setattr(type(colorama.Fore), "BLUE", property(lambda self: "<property>"))
    return change, "<property>"


def make_class_value_a_descriptor(monkeypatch):
    # As colorama's Fore: the object keeps BLUE in its own namespace, over a plain value of its class.
    # That value's own class then becomes a data descriptor, which wins over the object's namespace.
    class Code:
        pass

    class Palette:
        BLUE = Code()

    palette = Palette()
    palette.BLUE = "<own>"
    monkeypatch.setattr(agents, "Fore", palette)

    def change():
        Code.__get__ = lambda self, obj, cls: "<descriptor>"
        Code.__set__ = lambda self, obj, value: None

    return change, "<descriptor>"


@pytest.mark.parametrize("arrange", [patch_attribute, patch_global, make_class_attribute_a_property,
                                     make_class_value_a_descriptor])
def test_colour_reads_follow_every_change(capsys, monkeypatch, arrange):
    change, blue = arrange(monkeypatch)
    first = "\n" + agents.Fore.BLUE + BRIGHT + "a" + RESET
    agents.print_header("a")
    agents.print_header("a")
    change()
    agents.print_header("b")
    agents.print_panel("P", "x")
    assert capsys.readouterr().out == lines(
        first, first, "\n" + blue + BRIGHT + "b" + RESET,
        "\n" + blue + BRIGHT + "┌─P─┐" + RESET, blue + BRIGHT + "│" + RESET + " x " + blue + BRIGHT + "│" + RESET,
        blue + BRIGHT + "└───┘" + RESET)


def test_print_is_read_at_each_line_from_the_module_then_the_builtins(capsys, monkeypatch):
    seen = []
    agents.print_warning("a")
    agents.print_warning("a")
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: seen.append(("builtins", args, kwargs)))
    agents.print_warning("b")
    monkeypatch.setattr(agents, "print", lambda *args, **kwargs: seen.append(("module", args, kwargs)), raising=False)
    agents.print_warning("c")
    monkeypatch.delattr(agents, "print")
    agents.print_warning("d")
    monkeypatch.delattr(builtins, "print")
    with pytest.raises(NameError, match="^name 'print' is not defined$"):
        agents.print_warning("e")
    monkeypatch.undo()
    agents.print_warning("f")
    assert capsys.readouterr().out == lines(*(YELLOW + text + RESET for text in "aaf"))
    assert seen == [(where, (YELLOW + text + RESET,), {}) for where, text in
                    [("builtins", "b"), ("module", "c"), ("builtins", "d")]]


def test_print_is_read_before_its_line_is_made(monkeypatch):
    reads = []

    class Recording:
        def __getattr__(self, name):
            reads.append(name)
            return ""

    monkeypatch.setattr(agents, "Fore", Recording())
    monkeypatch.setattr(agents, "Style", Recording())
    agents.print_error("x")
    assert reads == ["RED", "BRIGHT", "RESET_ALL"]
    reads.clear()
    monkeypatch.delattr(builtins, "print")
    for call in (lambda: agents.print_error("x"), lambda: agents.print_panel("P", "x"),
                 lambda: agents.print_table("T", ["h"], [])):
        with pytest.raises(NameError, match="^name 'print' is not defined$"):
            call()
    assert reads == []


class Price(float):
    """A float whose own formatting gives its text."""

    def __format__(self, fmt):
        return f"<price {fmt or 'plain'}>"


class Counted:
    """A cell whose text changes with each formatting."""

    def __init__(self):
        self.calls = 0

    def __format__(self, fmt):
        self.calls += 1
        return "x" * self.calls


@pytest.mark.parametrize(
    ("value", "text"),
    [(Price(0.5), "<price plain>"), (1e16, "1e+16"), (-0.0, "-0.0"), (1e-07, "1e-07"), (float("nan"), "nan"),
     (2.5, "2.5"), (10 ** 20, "100000000000000000000"), (True, "True")],
)
def test_text_forms_of_numbers(capsys, value, text):
    agents.print_info(value)
    agents.print_table("T", ["h"], [[value]])
    width = max(1, len(text))
    assert capsys.readouterr().out == lines(
        CYAN + text + RESET, "\n" + BLUE + BRIGHT + "T" + RESET, CYAN + "h".ljust(width) + RESET, "-" * width,
        text.ljust(width))


def test_cells_are_formatted_again_unless_the_same_exact_number_or_text(capsys):
    counted, price = Counted(), Price(1.5)
    agents.print_table("T", ["k", "v"], [["a", counted], ["b", price], ["c", 1.25]])
    # The second pass formats the counted cell again: its new text is filled out to the width of the first.
    assert counted.calls == 2
    assert capsys.readouterr().out == lines(
        "\n" + BLUE + BRIGHT + "T" + RESET, CYAN + "k | v            " + RESET, "-" * 17,
        "a | xx           ", "b | <price plain>", "c | 1.25         ")


class Header(str):
    """A header text with its own formatting."""

    def __format__(self, fmt):
        return f"[{fmt}]"


def test_headers_that_are_not_exact_texts_use_their_own_formatting(capsys):
    agents.print_table("T", (Header("Metric"), "Value"), [["connection_type", "wifi"]])
    assert capsys.readouterr().out == lines(
        "\n" + BLUE + BRIGHT + "T" + RESET, CYAN + "[<15] | Value" + RESET, "-" * 23, "connection_type | wifi ")


class Grow:
    """A cell whose first formatting adds a row to the table's list of rows."""

    def __init__(self, rows):
        self.rows = rows

    def __format__(self, fmt):
        if len(self.rows) == 1:
            self.rows.append(["appended while drawn", "x"])
        return "g"


class Backwards(list):
    def __iter__(self):
        return reversed(self)


def test_rows_are_walked_as_their_iteration_gives_them(capsys):
    rows = [["a", None]]
    rows[0][1] = Grow(rows)
    agents.print_table("T", ["k", "v"], rows)
    # The row added during the first pass is reached by it: its width counts.
    assert capsys.readouterr().out == lines(
        "\n" + BLUE + BRIGHT + "T" + RESET, CYAN + "k                    | v" + RESET, "-" * 24,
        "a                    | g", "appended while drawn | x")
    agents.print_table("T", ["k"], Backwards([["first"], ["second"]]))
    assert capsys.readouterr().out.splitlines()[-2:] == ["second", "first "]


@pytest.mark.parametrize(
    ("title", "content"),
    [
        pytest.param("Café", "é\nnaïve\nsix é!\nseventeen chars é", id="latin-1"),
        pytest.param("🚀 launch", "ok\n🚀\nfour\n日本語のテキスト", id="astral"),
        pytest.param("日本", "a\nabc\nabcdefg\nabcdefghijklmno\nabcdefghijklmnopqrstuvwxyz", id="every-copy-size"),
        pytest.param("T" * 40, "x", id="long-title"),
    ],
)
def test_panel_of_texts_of_every_width(capsys, title, content):
    agents.print_panel(title, content)
    assert capsys.readouterr().out == box(title, content.split("\n"))


def test_table_of_texts_of_every_width(capsys):
    rows = [["é", "🚀"], ["日本", "abcdefghijklmnopq"], ["naïve", 1.5]]
    agents.print_table("Tables 🚀", ["Kéy", "Value"], rows)
    assert capsys.readouterr().out == lines(
        "\n" + BLUE + BRIGHT + "Tables 🚀" + RESET, CYAN + "Kéy   | Value            " + RESET, "-" * 25,
        "é     | 🚀                ", "日本    | abcdefghijklmnopq", "naïve | 1.5              ")
