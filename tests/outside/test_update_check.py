"""check_for_updates against an index served on 127.0.0.1."""

import json
import logging
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import quenda
from quenda import check_for_updates


class Index(BaseHTTPRequestHandler):
    status = 200
    body = b"{}"
    paths = []

    def do_GET(self):
        type(self).paths.append(self.path)
        self.send_response(self.status)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


@pytest.fixture
def index(monkeypatch):
    """An index whose answer each test sets; QUENDA_UPDATE_URL points at it."""
    handler = type("TestIndex", (Index,), {"paths": []})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, args=(0.01,), daemon=True)
    thread.start()
    monkeypatch.setenv("QUENDA_UPDATE_URL", f"http://127.0.0.1:{server.server_port}/pypi/")
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.setenv(name, "127.0.0.1")
    yield handler
    server.shutdown()
    server.server_close()


def serve_version(index, version):
    index.body = json.dumps({"info": {"version": version}}).encode()


@pytest.mark.parametrize("value", [None, "", "   "])
def test_without_an_index_nothing_happens(monkeypatch, caplog, value):
    if value is None:
        monkeypatch.delenv("QUENDA_UPDATE_URL", raising=False)
    else:
        monkeypatch.setenv("QUENDA_UPDATE_URL", value)
    with caplog.at_level(logging.DEBUG, logger="quenda"):
        assert check_for_updates() is None
    assert caplog.records == []


def test_newer_release_is_logged(index, caplog):
    serve_version(index, "99.0.0")
    with caplog.at_level(logging.INFO, logger="quenda"):
        assert check_for_updates() is None
    assert index.paths == ["/pypi/quenda/json"]
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("quenda", logging.INFO,
         f"A newer version of quenda is available: 99.0.0 (installed: {quenda.__version__})")]


@pytest.mark.parametrize("latest, newer", [
    ("0.10.0", True),       # compared as numbers, not as text
    ("0.1.1", True),
    ("0.1.0", False),
    ("0.1", False),         # trailing zeros do not make a release newer
    ("0.1.0.0", False),
    ("0.0.9", False),
    ("0.1.0rc1", False),
    ("not a version", False),
])
def test_version_comparison(index, caplog, monkeypatch, latest, newer):
    monkeypatch.setattr(quenda, "__version__", "0.1.0")
    serve_version(index, latest)
    with caplog.at_level(logging.INFO, logger="quenda"):
        check_for_updates()
    assert bool(caplog.records) is newer


@pytest.mark.parametrize("status, body", [
    (500, b"oops"),
    (200, b"not json"),
    (200, b"[1, 2]"),
    (200, b'{"info": {}}'),
])
def test_bad_answers_are_swallowed_quietly(index, caplog, status, body):
    index.status, index.body = status, body
    with caplog.at_level(logging.INFO, logger="quenda"):
        assert check_for_updates() is None
    assert caplog.records == []


@pytest.mark.parametrize("url", ["http://127.0.0.1:{port}", "file:///etc/passwd", "not a url"])
def test_unreachable_or_unsupported_index(monkeypatch, caplog, url):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    monkeypatch.setenv("QUENDA_UPDATE_URL", url.format(port=port))
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    with caplog.at_level(logging.DEBUG, logger="quenda"):
        assert check_for_updates() is None
    assert [r.levelno for r in caplog.records] == [logging.DEBUG]
    assert caplog.records[0].getMessage().startswith("Update check failed: ")


FRESH_IMPORT = """
import logging, sys
import quenda
print(sorted(name for name in {heavy!r} if name in sys.modules))
logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s", stream=sys.stdout)
quenda.check_for_updates()
from importlib import metadata
print(quenda.__version__ == metadata.version("quenda"))
"""


def test_the_package_root_loads_the_update_check_only_when_it_runs(index, run_fresh):
    # What the check and the version need comes in at the call, in a process that had none of it.
    serve_version(index, "99.0.0")
    heavy = ["urllib.request", "http.client", "email", "json", "importlib.metadata"]
    loaded, logged, version_matches = run_fresh(FRESH_IMPORT.format(heavy=heavy)).splitlines()
    assert loaded == "[]"
    assert logged.startswith("quenda INFO A newer version of quenda is available: 99.0.0 (installed: ")
    assert version_matches == "True"
    assert index.paths == ["/pypi/quenda/json"]


def test_unknown_attributes_of_the_package_root_are_missing():
    assert not hasattr(quenda, "no_such_name")
    with pytest.raises(AttributeError, match="^module 'quenda' has no attribute 'no_such_name'$"):
        quenda.no_such_name
