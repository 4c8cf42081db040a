// quenda.core.websocket: the dashboard hub — message schemas, the connection registry with its
// subscriptions, the broadcasts and the per-connection handler.
#include "bridge/bridge.h"

namespace nb = nanobind;
using bridge::Kind;

namespace {

bridge::Globals g;

/// Interned names the broadcasts read on every message, made once at load.
struct Names {
    PyObject *send_json, *send_timeout, *METRICS, *MODEL_STATUS, *EXECUTION_PROGRESS, *ERROR;
} names;

/// `a == text`, taken as a truth value.
bool equals(nb::handle a, const char* text) { return bridge::compare(a, bridge::new_str(text), Py_EQ); }

// ---------------------------------------------------------------------------
// WebSocketManager: registry and subscriptions
// ---------------------------------------------------------------------------

void manager_init(nb::object self, nb::object send_timeout) {
    self.attr("active_connections") = bridge::new_dict();
    nb::dict subscriptions = bridge::new_dict();
    for (nb::handle member : g.get("WebSocketMessageType")) subscriptions[bridge::enum_value(member)] = bridge::new_set();
    self.attr("subscriptions") = subscriptions;
    self.attr("send_timeout") = send_timeout;
}

bridge::Coroutine connect(nb::object self, nb::object websocket, nb::object client_id) {
    co_await bridge::await(websocket.attr("accept")());
    self.attr("active_connections")[client_id] = websocket;
    bridge::log_info(g, bridge::join({bridge::new_str("Client "), client_id, bridge::new_str(" connected")}));
    co_return nb::none();
}

void disconnect(nb::object self, nb::object client_id) {
    nb::object connections = self.attr("active_connections");
    if (!bridge::contains(connections, client_id)) return;
    // Subscriptions go first, so an identifier is never subscribed without being connected.
    for (nb::handle subscribers : self.attr("subscriptions").attr("values")())
        subscribers.attr("discard")(client_id);
    if (PyObject_DelItem(connections.ptr(), client_id.ptr()) < 0) bridge::raise_pending();
    bridge::log_info(g, bridge::join({bridge::new_str("Client "), client_id, bridge::new_str(" disconnected")}));
}

bridge::Coroutine subscribe(nb::object self, nb::object client_id, nb::object message_type) {
    if (!bridge::contains(self.attr("active_connections"), client_id)) co_return nb::none();
    nb::object value = bridge::enum_value(message_type);
    self.attr("subscriptions")[value].attr("add")(client_id);
    bridge::log_info(g, bridge::join({bridge::new_str("Client "), client_id, bridge::new_str(" subscribed to "), bridge::format(value)}));
    co_return nb::none();
}

bridge::Coroutine unsubscribe(nb::object self, nb::object client_id, nb::object message_type) {
    if (!bridge::contains(self.attr("active_connections"), client_id)) co_return nb::none();
    nb::object value = bridge::enum_value(message_type);
    self.attr("subscriptions")[value].attr("discard")(client_id);
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// WebSocketManager: broadcasts
// ---------------------------------------------------------------------------

/// The wire form of a message: one JSON object with "type", "data" and "timestamp".
nb::dict wire_form(nb::handle message) {
    nb::dict frame = bridge::new_dict();
    frame["type"] = bridge::enum_value(message.attr("type"));
    frame["data"] = message.attr("data");
    frame["timestamp"] = message.attr("timestamp").attr("isoformat")();
    return frame;
}

/// Whether `error` is the send's time limit running out rather than a failure of the send
/// itself: asyncio's timeout error (on 3.11+ the builtin one) raised from the cancelled send.
bool timed_out(nb::handle error) {
    nb::object asyncio = g.get("asyncio");
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_TimeoutError) &&
        !PyErr_GivenExceptionMatches(error.ptr(), asyncio.attr("TimeoutError").ptr()))
        return false;
    nb::object cause = nb::steal(PyException_GetCause(error.ptr()));
    return cause.is_valid() && PyErr_GivenExceptionMatches(cause.ptr(), asyncio.attr("CancelledError").ptr());
}

/// The text of a failed send's error line; `timeout` is the limit it ran under (null when
/// the send failed before the limit was read).
nb::str failure_text(nb::handle error, nb::handle timeout) {
    if (timeout.is_valid() && !timeout.is_none() && timed_out(error))
        return bridge::join({bridge::new_str("send timed out after "), bridge::str(timeout), bridge::new_str(" seconds")});
    return bridge::str(error);
}

bridge::Coroutine broadcast_message(nb::object self, nb::object message) {
    nb::object subscribers = self.attr("subscriptions")[bridge::enum_value(message.attr("type"))];
    if (!bridge::truth(subscribers)) co_return nb::none();
    // Iterate over a copy: handlers and failed sends change the set while a send is suspended.
    nb::object recipients = bridge::check(PySequence_Tuple(subscribers.ptr()));
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(recipients.ptr()); i < n; ++i) {
        nb::object client_id = nb::borrow(PyTuple_GET_ITEM(recipients.ptr(), i));
        nb::object connections = self.attr("active_connections");
        if (!bridge::contains(connections, client_id)) continue;  // unregistered since the copy was taken

        nb::object failure, sending, timeout, wait_for;
        try {
            nb::object connection = connections[client_id];
            timeout = bridge::getattr(self, names.send_timeout);
            // Without a limit the send is awaited directly; with one, it is
            // `asyncio.wait_for(connection.send_json(frame), timeout)`, read in that order.
            if (!timeout.is_none()) wait_for = g.get("asyncio").attr("wait_for");
            // `connection.send_json` is read before the frame is built, as the call expression evaluates.
            nb::object send_json = bridge::getattr(connection, names.send_json);
            sending = send_json(wire_form(message));
        } catch (nb::python_error& e) {
            if (!bridge::is_ordinary(e)) throw;
            failure = nb::borrow(e.value());
        }
        if (sending.is_valid()) {
            // The limit is set only on a send that has to wait: one that finishes at once
            // cannot run over it, and spares the timer.
            bridge::Outcome sent;
            if (wait_for.is_valid()) {
                auto limit = [&](nb::object started) { return wait_for(started, timeout); };
                sent = co_await bridge::try_await_limited(std::move(sending), limit);
            } else {
                sent = co_await bridge::try_await(std::move(sending));
            }
            if (!sent) {
                if (!bridge::is_ordinary(sent.error)) sent.raise();
                failure = sent.error;
            }
        }
        if (failure.is_valid()) {
            bridge::Handling handling(failure);
            bridge::log_error(g, bridge::join({bridge::new_str("Error sending message to client "), bridge::format(client_id),
                                               bridge::new_str(": "), failure_text(failure, timeout)}));
            self.attr("disconnect")(client_id);
        }
    }
    co_return nb::none();
}

/// WebSocketMessage(type=WebSocketMessageType.<member>, data=data)
nb::object make_message(PyObject* member, nb::handle data) {
    nb::object type = bridge::class_attr(g.get("WebSocketMessageType"), member);
    return g.get("WebSocketMessage")(nb::arg("type") = type, nb::arg("data") = data);
}

/// {key: identifier, **entries}: the caller's entries win, the key keeps the first place.
nb::dict keyed(const char* key, nb::handle identifier, nb::handle entries) {
    nb::dict data = bridge::new_dict();
    data[key] = identifier;
    if (PyDict_Update(data.ptr(), entries.ptr()) < 0) bridge::raise_pending();
    return data;
}

bridge::Coroutine broadcast_metrics(nb::object self, nb::object metrics) {
    nb::object message = make_message(names.METRICS, metrics);
    co_await bridge::await(self.attr("broadcast_message")(message));
    co_return nb::none();
}

bridge::Coroutine broadcast_model_status(nb::object self, nb::object model_id, nb::object status) {
    nb::object message = make_message(names.MODEL_STATUS, keyed("model_id", model_id, status));
    co_await bridge::await(self.attr("broadcast_message")(message));
    co_return nb::none();
}

bridge::Coroutine broadcast_execution_progress(nb::object self, nb::object execution_id, nb::object progress) {
    nb::object message = make_message(names.EXECUTION_PROGRESS, keyed("execution_id", execution_id, progress));
    co_await bridge::await(self.attr("broadcast_message")(message));
    co_return nb::none();
}

bridge::Coroutine broadcast_error(nb::object self, nb::object error, nb::object details) {
    nb::dict data = bridge::new_dict();
    data["error"] = error;
    data["details"] = bridge::truth(details) ? details : nb::object(bridge::new_dict());
    nb::object message = make_message(names.ERROR, data);
    co_await bridge::await(self.attr("broadcast_message")(message));
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// Connection handler
// ---------------------------------------------------------------------------

/// What ends the receive loop: the peer leaving, or any other ordinary exception.
/// Anything else (cancellation, interrupts) passes through untouched.
bool ends_handler(nb::handle exc) {
    return PyErr_GivenExceptionMatches(exc.ptr(), g.get("WebSocketDisconnect").ptr()) || bridge::is_ordinary(exc);
}

/// Subscribes or unsubscribes as the request asks; gives the manager's coroutine to
/// await, or nothing for a request that is ignored.
nb::object request_step(nb::handle manager, nb::handle client_id, nb::handle request) {
    const char* operation = nullptr;
    if (equals(request.attr("get")("action"), "subscribe")) operation = "subscribe";
    else if (equals(request.attr("get")("action"), "unsubscribe")) operation = "unsubscribe";
    if (!operation) return nb::object();
    nb::object member = g.get("WebSocketMessageType")(request.attr("get")("type"));
    return manager.attr(operation)(client_id, member);
}

bridge::Coroutine handle_websocket_connection(nb::object websocket, nb::object client_id, nb::object manager) {
    co_await bridge::await(manager.attr("connect")(websocket, client_id));

    nb::object failure;
    while (!failure.is_valid()) {
        nb::object pending;
        try {
            pending = websocket.attr("receive_json")();
        } catch (nb::python_error& e) {
            if (!ends_handler(e.value())) throw;
            failure = nb::borrow(e.value());
            break;
        }
        bridge::Outcome received = co_await bridge::try_await(std::move(pending));
        if (!received) {
            if (!ends_handler(received.error)) received.raise();
            failure = received.error;
            break;
        }

        nb::object step;
        try {
            step = request_step(manager, client_id, received.value);
        } catch (nb::python_error& e) {
            if (!ends_handler(e.value())) throw;
            failure = nb::borrow(e.value());
            break;
        }
        if (step.is_valid()) {
            bridge::Outcome done = co_await bridge::try_await(std::move(step));
            if (!done) {
                if (!ends_handler(done.error)) done.raise();
                failure = done.error;
            }
        }
    }

    {
        bridge::Handling handling(failure);
        // The peer going away is no error: the manager's own disconnect line is all that is logged.
        if (!PyErr_GivenExceptionMatches(failure.ptr(), g.get("WebSocketDisconnect").ptr()))
            bridge::log_error(g, bridge::join({bridge::new_str("WebSocket error for client "), client_id, bridge::new_str(": "),
                                               bridge::str(failure)}));
        manager.attr("disconnect")(client_id);
    }
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// Schemas
// ---------------------------------------------------------------------------

/// pydantic.create_model(name, __base__=BaseModel, __module__=..., __doc__=doc, **fields)
nb::object make_schema(nb::module_& m, const char* name, const char* doc, nb::dict fields) {
    nb::dict kwargs = bridge::new_dict();
    kwargs["__base__"] = g.get("BaseModel");
    kwargs["__module__"] = g.module_name();
    kwargs["__doc__"] = doc;
    if (PyDict_Update(kwargs.ptr(), fields.ptr()) < 0) bridge::raise_pending();
    nb::object create_model = nb::module_::import_("pydantic").attr("create_model");
    nb::object schema = bridge::check(PyObject_Call(create_model.ptr(), nb::make_tuple(name).ptr(), kwargs.ptr()));
    m.attr(name) = schema;
    return schema;
}

}  // namespace

BRIDGE_MODULE(websocket, m, g) {
    if (!names.send_json)
        names = Names{.send_json = bridge::intern("send_json"),
                      .send_timeout = bridge::intern("send_timeout"),
                      .METRICS = bridge::intern("METRICS"),
                      .MODEL_STATUS = bridge::intern("MODEL_STATUS"),
                      .EXECUTION_PROGRESS = bridge::intern("EXECUTION_PROGRESS"),
                      .ERROR = bridge::intern("ERROR")};
    bridge::import_from(m, g, "typing", 0, {"Dict", "Any", "Optional"});
    bridge::import_from(m, g, "fastapi", 0, {"WebSocket", "WebSocketDisconnect"});
    bridge::import_from(m, g, "enum", 0, {"Enum"});
    bridge::import_from(m, g, "datetime", 0, {"datetime", "timezone"});
    bridge::import_module(m, "logging", "logging");
    bridge::import_from(m, g, "pydantic", 0, {"BaseModel"});
    bridge::import_module(m, "asyncio", "asyncio");
    m.attr("logger") = bridge::get_logger(g.module_name());

    bridge::make_enum(m, g, "WebSocketMessageType",
                      {{"METRICS", "metrics"},
                       {"MODEL_STATUS", "model_status"},
                       {"EXECUTION_PROGRESS", "execution_progress"},
                       {"SYSTEM_RESOURCES", "system_resources"},
                       {"ERROR", "error"}},
                      "Message types for WebSocket communication.");

    nb::object text_map = g.get("Dict")[nb::make_tuple(nb::handle((PyObject*)&PyUnicode_Type), g.get("Any"))];
    nb::object required = nb::ellipsis();

    // Each message made without a timestamp is stamped with the moment it is made.
    nb::object now_utc = nb::module_::import_("functools").attr("partial")(g.get("datetime").attr("now"),
                                                                            g.get("timezone").attr("utc"));
    nb::object field = nb::module_::import_("pydantic").attr("Field");
    nb::dict message_fields = bridge::new_dict();
    message_fields["type"] = nb::make_tuple(g.get("WebSocketMessageType"), required);
    message_fields["data"] = nb::make_tuple(text_map, required);
    message_fields["timestamp"] = nb::make_tuple(g.get("datetime"), field(nb::arg("default_factory") = now_utc));
    make_schema(m, "WebSocketMessage", "Message format for WebSocket communication.", message_fields);

    nb::object text = nb::borrow((PyObject*)&PyUnicode_Type);
    nb::dict response_fields = bridge::new_dict();
    response_fields["id"] = nb::make_tuple(text, required);
    response_fields["name"] = nb::make_tuple(text, required);
    response_fields["type"] = nb::make_tuple(text, required);
    response_fields["config"] = nb::make_tuple(g.get("Dict"), bridge::new_dict());  // any keys, unlike `data`
    make_schema(m, "ModelResponse", "Model response schema.", response_fields);

    nb::object manager =
        bridge::Class(g, "WebSocketManager", "WebSocket manager for dashboard communication.")
        .def<manager_init>("__init__", {{bridge::arg("self"), bridge::opt("send_timeout", nb::float_(10.0))}},
                           "Initialize WebSocket manager.")
        .def<connect>("connect", {{bridge::arg("self"), bridge::arg("websocket"), bridge::arg("client_id", Kind::Str)}},
                      "Connect a new client.")
        .def<disconnect>("disconnect", {{bridge::arg("self"), bridge::arg("client_id", Kind::Str)}},
                         "Disconnect a client.")
        .def<subscribe>("subscribe",
                        {{bridge::arg("self"), bridge::arg("client_id", Kind::Str), bridge::arg("message_type")}},
                        "Subscribe client to specific message type.")
        .def<unsubscribe>("unsubscribe",
                          {{bridge::arg("self"), bridge::arg("client_id", Kind::Str), bridge::arg("message_type")}},
                          "Unsubscribe client from specific message type.")
        .def<broadcast_message>("broadcast_message", {{bridge::arg("self"), bridge::arg("message")}})
        .def<broadcast_metrics>("broadcast_metrics", {{bridge::arg("self"), bridge::arg("metrics", Kind::Dict)}})
        .def<broadcast_model_status>(
            "broadcast_model_status",
            {{bridge::arg("self"), bridge::arg("model_id", Kind::Str), bridge::arg("status", Kind::Dict)}})
        .def<broadcast_execution_progress>(
            "broadcast_execution_progress",
            {{bridge::arg("self"), bridge::arg("execution_id", Kind::Str), bridge::arg("progress", Kind::Dict)}})
        .def<broadcast_error>("broadcast_error", {{bridge::arg("self"), bridge::arg("error", Kind::Str),
                                                   bridge::opt("details", Kind::Dict, nb::none())}})
        .finish(m);

    nb::object handler = bridge::def<handle_websocket_connection>(
        m, g, "handle_websocket_connection",
        {{bridge::arg("websocket"), bridge::arg("client_id", Kind::Str), bridge::arg("manager")}});

    // The annotations of the hub's methods and of the handler, written with the
    // module's typing names and classes.
    nb::handle none = Py_None;
    nb::object websocket = g.get("WebSocket"), message_type = g.get("WebSocketMessageType");
    nb::object optional_map = g.get("Optional")[text_map];
    nb::object optional_seconds = g.get("Optional")[(PyObject*)&PyFloat_Type];
    bridge::annotate(manager.attr("__init__"), {{"send_timeout", optional_seconds}, {"return", none}});
    bridge::annotate(manager.attr("connect"), {{"websocket", websocket}, {"client_id", text}, {"return", none}});
    bridge::annotate(manager.attr("disconnect"), {{"client_id", text}, {"return", none}});
    bridge::annotate(manager.attr("subscribe"), {{"client_id", text}, {"message_type", message_type}, {"return", none}});
    bridge::annotate(manager.attr("unsubscribe"),
                     {{"client_id", text}, {"message_type", message_type}, {"return", none}});
    bridge::annotate(manager.attr("broadcast_message"), {{"message", g.get("WebSocketMessage")}, {"return", none}});
    bridge::annotate(manager.attr("broadcast_metrics"), {{"metrics", text_map}, {"return", none}});
    bridge::annotate(manager.attr("broadcast_model_status"),
                     {{"model_id", text}, {"status", text_map}, {"return", none}});
    bridge::annotate(manager.attr("broadcast_execution_progress"),
                     {{"execution_id", text}, {"progress", text_map}, {"return", none}});
    bridge::annotate(manager.attr("broadcast_error"), {{"error", text}, {"details", optional_map}, {"return", none}});
    bridge::annotate(handler,
                     {{"websocket", websocket}, {"client_id", text}, {"manager", manager}, {"return", none}});
}
