"""A small hosting server for the dashboard hub: a FastAPI app served by uvicorn on 127.0.0.1.

Its WebSocket route hands each connection, not yet accepted, to handle_websocket_connection
under the client identifier taken from the path, and records how each handler ended. Beside it,
``eventually``, for waiting on what the server does meanwhile.
"""

import asyncio
import contextlib
import socket

import uvicorn
from fastapi import FastAPI, WebSocket

from quenda.core.websocket import handle_websocket_connection


async def eventually(condition, what):
    """Waits, a bounded number of event-loop turns, until condition() holds."""
    for _ in range(2000):
        if condition():
            return
        await asyncio.sleep(0.005)
    raise AssertionError(f"timed out waiting for {what}")


class Hub:
    """A running server: its manager, its address and the handlers that have returned."""

    def __init__(self, manager, port):
        self.manager = manager
        self.port = port
        # (client_id, the connection's application state when the handler returned)
        self.finished = []

    def url(self, client_id):
        return f"ws://127.0.0.1:{self.port}/ws/{client_id}"


def make_app(hub):
    app = FastAPI()

    @app.websocket("/ws/{client_id}")
    async def dashboard(websocket: WebSocket, client_id: str):
        await handle_websocket_connection(websocket, client_id, hub.manager)
        hub.finished.append((client_id, websocket.application_state))

    return app


@contextlib.asynccontextmanager
async def serve(app, **options):
    """Serves `app` with uvicorn on 127.0.0.1, on the running event loop, for the length of the
    block; gives the port."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    config = uvicorn.Config(app, **{"lifespan": "off", "log_level": "warning", **options})
    server = uvicorn.Server(config)
    task = asyncio.create_task(server.serve(sockets=[sock]))
    try:
        for _ in range(500):
            if server.started or task.done():
                break
            await asyncio.sleep(0.01)
        if task.done():
            task.result()
        assert server.started, "uvicorn did not start"
        yield sock.getsockname()[1]
    finally:
        server.should_exit = True
        await task
        sock.close()


@contextlib.asynccontextmanager
async def serve_hub(manager):
    """Serves `manager` on the running event loop for the length of the block."""
    hub = Hub(manager, None)
    async with serve(make_app(hub), backlog=1024) as port:
        hub.port = port
        yield hub
