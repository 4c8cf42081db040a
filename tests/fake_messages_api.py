"""A small fake of the Messages API on 127.0.0.1, for the tests of the Claude adapter.

It answers ``POST /v1/messages`` with a JSON message, or with a server-sent-event stream when
the request body has ``"stream": true``, and records every request. A test scripts it through
its attributes before the requests are made.
"""

import json
import sys
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ERROR_BODIES = {
    400: {"type": "error", "error": {"type": "invalid_request_error", "message": "max_tokens: invalid value"}},
    500: {"type": "error", "error": {"type": "api_error", "message": "Internal server error"}},
}


@dataclass
class Request:
    path: str
    headers: dict  # lower-cased names
    body: dict


class FakeMessagesAPI:
    """The fake service. Scripting attributes:

    - ``text``: the reply text of a plain request;
    - ``content``: the content blocks of a plain reply, when set (else one text block of ``text``);
    - ``chunks``: the text deltas of a stream;
    - ``status``: 200, or the HTTP error status that every request gets;
    - ``break_stream``: drop the connection right after the first chunk of a stream.
    """

    def __init__(self):
        self.requests = []
        self.text = "Hello from the service"
        self.content = None
        self.chunks = ["Hello", " world"]
        self.status = 200
        self.break_stream = False
        self._server = _Server(("127.0.0.1", 0), _handler_for(self))
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True)

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def bodies(self):
        return [r.body for r in self.requests]

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that drops its kept-alive connection is no failure of the service.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def _message(model, content, output_tokens):
    return {
        "id": "msg_fake",
        "type": "message",
        "role": "assistant",
        "model": model,
        "content": content,
        "stop_reason": "end_turn",
        "stop_sequence": None,
        "usage": {"input_tokens": 3, "output_tokens": output_tokens},
    }


def _stream_events(model, chunks):
    yield "message_start", {"type": "message_start", "message": _message(model, [], 1) | {"stop_reason": None}}
    yield "content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}
    for chunk in chunks:
        delta = {"type": "text_delta", "text": chunk}
        yield "content_block_delta", {"type": "content_block_delta", "index": 0, "delta": delta}
    yield "content_block_stop", {"type": "content_block_stop", "index": 0}
    yield "message_delta", {
        "type": "message_delta",
        "delta": {"stop_reason": "end_turn", "stop_sequence": None},
        "usage": {"output_tokens": len(chunks)},
    }
    yield "message_stop", {"type": "message_stop"}


def _handler_for(api):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # small frames go out at once

        def log_message(self, format, *args):  # keep the test output quiet
            pass

        def do_POST(self):
            length = int(self.headers.get("content-length", 0))
            body = json.loads(self.rfile.read(length) or b"{}")
            api.requests.append(Request(self.path, {k.lower(): v for k, v in self.headers.items()}, body))
            if self.path != "/v1/messages":
                self._json(404, {"type": "error", "error": {"type": "not_found_error", "message": "Not found"}})
            elif api.status != 200:
                self._json(api.status, ERROR_BODIES[api.status])
            elif body.get("stream"):
                self._stream(body.get("model"))
            else:
                content = api.content if api.content is not None else [{"type": "text", "text": api.text}]
                self._json(200, _message(body.get("model"), content, 5))

        def _json(self, status, payload):
            data = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(data)))
            # A server's hint to retry at once keeps the client's retries of a 500 quick.
            self.send_header("retry-after-ms", "1")
            self.end_headers()
            self.wfile.write(data)

        def _stream(self, model):
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            deltas = 0
            for event, data in _stream_events(model, api.chunks):
                frame = f"event: {event}\ndata: {json.dumps(data)}\n\n".encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(frame), frame))
                self.wfile.flush()
                if event == "content_block_delta":
                    deltas += 1
                    if api.break_stream and deltas == 1:
                        # Gone mid-body: no terminating chunk, so the client sees a broken stream.
                        self.close_connection = True
                        return
            self.wfile.write(b"0\r\n\r\n")

    return Handler
