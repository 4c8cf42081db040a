// quenda.core.websocket: the dashboard hub — message schemas, the connection registry with its
// subscriptions, the broadcasts and the per-connection handler.
#include "bridge/bridge.h"


namespace nb = nanobind;
using namespace bridge::literals;
using bridge::Kind;

namespace {

// ---------------------------------------------------------------------------
// WebSocketManager: registry and subscriptions
// ---------------------------------------------------------------------------

void manager_init(nb::object self, nb::object send_timeout) {
    // Two structures are kept in step: `active_connections` maps a client id to its websocket, and
    // `subscriptions` maps a message type's value to the set of client ids that want it. An id
    // belongs in a set only while it is also a key of the first.
    bridge::setattr(self, "active_connections"_n, bridge::new_dict());
    nb::dict subscriptions = bridge::new_dict();
    // A separate set is made for each member up front, so later lookups by a member's value find
    // an entry even when nobody has subscribed. The keys are the plain values, for example
    // "metrics", not the enum members.
    for (nb::handle member : bridge::global("WebSocketMessageType"_n)) subscriptions[bridge::getattr(member, "value"_n)] = bridge::new_set();
    bridge::setattr(self, "subscriptions"_n, subscriptions);
    // A number of seconds for each single send, or None for no limit. broadcast_message reads it
    // from the instance, so it can be changed while the hub is running.
    bridge::setattr(self, "send_timeout"_n, send_timeout);
}

// The handshake is awaited before the client is stored. If `accept` raises, nothing is registered,
// and a broadcast cannot pick a socket that is not open yet.
bridge::Coroutine connect(nb::object self, nb::object websocket, nb::object client_id) {
    co_await bridge::await(bridge::call_method(websocket, "accept"_n));
    // An id that is already registered gets the new websocket in place of the old one. New clients
    // start without subscriptions; they have to ask for each message type.
    bridge::getattr(self, "active_connections"_n)[client_id] = websocket;
    bridge::log_info(bridge::join({"Client "_n, client_id, " connected"_n}));
    co_return nb::none();
}

// Calling this for an unknown id is harmless and logs nothing. That matters because two paths lead
// here: broadcast_message drops a client whose send failed, and the connection handler calls it
// again when that client's receive loop ends.
void disconnect(nb::object self, nb::object client_id) {
    nb::object connections = bridge::getattr(self, "active_connections"_n);
    if (!bridge::contains(connections, client_id)) return;
    // Subscriptions go first, so an identifier is never subscribed without being connected.
    for (nb::handle subscribers : bridge::call_method(bridge::getattr(self, "subscriptions"_n), "values"_n))
        bridge::call_method(subscribers, "discard"_n, client_id);
    // The item is deleted through the C API, which reports failure by its return value, so a
    // pending Python exception has to be turned into a C++ one here.
    if (PyObject_DelItem(connections.ptr(), client_id.ptr()) < 0) bridge::raise_pending();
    bridge::log_info(bridge::join({"Client "_n, client_id, " disconnected"_n}));
}

// An id that is not connected is ignored without an error, which keeps the rule that only
// connected clients are subscribed. There is no suspension between the test and the insertion, so
// a disconnect on the same event loop cannot slip in between.
bridge::Coroutine subscribe(nb::object self, nb::object client_id, nb::object message_type) {
    if (!bridge::contains(bridge::getattr(self, "active_connections"_n), client_id)) co_return nb::none();
    nb::object value = bridge::getattr(message_type, "value"_n);
    // Subscribing twice has no further effect, since the ids are kept in a set. A value that is
    // not a key of `subscriptions` raises KeyError.
    bridge::call_method(bridge::getattr(self, "subscriptions"_n)[value], "add"_n, client_id);
    bridge::log_info(bridge::join({"Client "_n, client_id, " subscribed to "_n, bridge::format(value)}));
    co_return nb::none();
}

bridge::Coroutine unsubscribe(nb::object self, nb::object client_id, nb::object message_type) {
    if (!bridge::contains(bridge::getattr(self, "active_connections"_n), client_id)) co_return nb::none();
    nb::object value = bridge::getattr(message_type, "value"_n);
    // `discard` accepts an id that was not subscribed, so a repeated or needless request passes
    // quietly. Unlike subscribe, this method writes no log line.
    bridge::call_method(bridge::getattr(self, "subscriptions"_n)[value], "discard"_n, client_id);
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// WebSocketManager: broadcasts
// ---------------------------------------------------------------------------

/// The wire form of a message: {"type": message.type.value, "data": message.data,
/// "timestamp": message.timestamp.isoformat()}, a new dictionary for every send.
nb::object wire_form(nb::handle message, bridge::Isoformat& isoformat) {
    // The enum member is reduced to its value, so a METRICS message travels as "type": "metrics",
    // the same text that keys `subscriptions`.
    nb::object type = bridge::getattr(bridge::getattr(message, "type"_n), "value"_n);
    nb::object data = bridge::getattr(message, "data"_n);
    // The timestamp is sent as ISO 8601 text because JSON has no date type.
    nb::object timestamp = isoformat(bridge::getattr(message, "timestamp"_n));
    return bridge::dict_of({{"type"_n, type}, {"data"_n, data}, {"timestamp"_n, timestamp}});
}

/// Whether `error` is the send's time limit running out rather than a failure of the send
/// itself: asyncio's timeout error (on 3.11+ the builtin one) raised from the cancelled send.
bool timed_out(nb::handle error) {
    // Both timeout classes are tested because before Python 3.11 asyncio.TimeoutError was separate
    // from the builtin one.
    nb::object asyncio = bridge::global("asyncio"_n);
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_TimeoutError) &&
        !PyErr_GivenExceptionMatches(error.ptr(), bridge::getattr(asyncio, "TimeoutError"_n).ptr()))
        return false;
    // The cause tells the two cases apart. A TimeoutError raised by the socket itself, for
    // instance from the operating system, has no CancelledError as its cause and is reported as a
    // normal failure. A null cause is possible and is tested before use.
    nb::object cause = nb::steal(PyException_GetCause(error.ptr()));
    return cause.is_valid() && PyErr_GivenExceptionMatches(cause.ptr(), bridge::getattr(asyncio, "CancelledError"_n).ptr());
}

/// The text of a failed send's error line; `timeout` is the limit it ran under (null when
/// the send failed before the limit was read).
nb::str failure_text(nb::handle error, nb::handle timeout) {
    // With the default limit the text is "send timed out after 10.0 seconds". It replaces the
    // error's own text because the timeout error that asyncio raises carries no message, and the
    // log line would end in nothing. The null and None tests come first, since without a limit the
    // error cannot be an expired one.
    if (timeout.is_valid() && !timeout.is_none() && timed_out(error))
        return bridge::join({"send timed out after "_n, bridge::str(timeout), " seconds"_n});
    return bridge::str(error);
}

// Clients are served one after another, so a stalled client delays those behind it by at most
// about the limit. With the default of 10.0, three stalled clients can hold up a fourth for about
// 30 seconds. A client whose send fails is logged and disconnected, and the broadcast goes on, so
// the caller does not learn of single failures.
bridge::Coroutine broadcast_message(nb::object self, nb::object message) {
    nb::object subscribers = bridge::getattr(self, "subscriptions"_n)[bridge::getattr(bridge::getattr(message, "type"_n), "value"_n)];
    // Without subscribers nothing is built or sent. This is the usual outcome for a message type
    // that nobody has asked for.
    if (!bridge::truth(subscribers)) co_return nb::none();
    // Iterate over a copy: handlers and failed sends change the set while a send is suspended.
    nb::object recipients = bridge::check(PySequence_Tuple(subscribers.ptr()));
    bridge::Isoformat isoformat;
    for (nb::handle client_id : nb::borrow<nb::tuple>(recipients)) {
        // Read again for each client, because a suspended send gives other code the chance to
        // change the registry.
        nb::object connections = bridge::getattr(self, "active_connections"_n);
        if (!bridge::contains(connections, client_id)) continue;  // unregistered since the copy was taken

        // Both live outside the lambda because they are needed after it: `wait_for` decides how
        // the send is awaited and `timeout` goes into the error text. They stay null if the step
        // fails before reaching them.
        nb::object timeout, wait_for;
        bridge::Outcome sent = bridge::attempt([&] {
            nb::object connection = bridge::item(connections, client_id);
            // Read for each client, so a new limit applies from the next send of a broadcast that
            // is already under way.
            timeout = bridge::getattr(self, "send_timeout"_n);
            // Without a limit the send is awaited directly; with one, it is
            // `asyncio.wait_for(connection.send_json(frame), timeout)`, read in that order.
            if (!timeout.is_none()) wait_for = bridge::getattr(bridge::global("asyncio"_n), "wait_for"_n);
            // `connection.send_json` is read before the frame is built, as the call expression evaluates.
            bridge::Method send_json(connection, "send_json"_n);
            // The frame is built inside the attempt, so an error while reading the message or
            // formatting its timestamp follows the same path as a failed send.
            return send_json(wire_form(message, isoformat));
        });
        if (sent) {
            // Moved into its own variable because `sent` is assigned again with the result of the
            // await.
            nb::object sending = std::move(sent.value);
            // The limit is set only on a send that has to wait: one that finishes at once
            // cannot run over it, and spares the timer.
            if (wait_for.is_valid()) {
                // asyncio's own wait_for is the bridge's time limit, which never loses a
                // cancellation of the broadcast that arrives as the send ends.
                auto limit = [&](nb::object started) {
                    // The functions are compared so that a replacement put in the place of
                    // asyncio.wait_for is still honoured: it is called with the started send and
                    // the limit. The lambda captures by reference, which holds because it and its
                    // captures live in this coroutine across the await.
                    if (bridge::is_asyncio_wait_for(wait_for)) return bridge::time_limit(std::move(started), timeout);
                    return bridge::call(wait_for, started, timeout);
                };
                sent = co_await bridge::try_await_limited(std::move(sending), limit);
                // Errors that are not ordinary, such as a cancellation of the broadcast, also
                // arrive here as values. They are raised on; otherwise cancelling a broadcast
                // would be logged as a client's failure and would disconnect that client.
                if (!sent && !bridge::is_ordinary(sent.error)) sent.raise();
            } else {
                // With `send_timeout` None, the wait lasts as long as the send itself, and the
                // clients behind this one wait with it.
                sent = co_await bridge::attempt_await(std::move(sending));
            }
        }
        if (!sent) {
            bridge::Handling handling(sent.error);
            // Logged before the disconnect, so the reason stands ahead of the manager's
            // "disconnected" line in the log.
            bridge::log_error(bridge::join({"Error sending message to client "_n, bridge::format(client_id), ": "_n,
                                               failure_text(sent.error, timeout)}));
            // This takes the client out of `subscriptions` too, changing the very set that
            // `recipients` was copied from. It goes through `self`, so an override of disconnect
            // is respected.
            bridge::call_method(self, "disconnect"_n, client_id);
        }
    }
    co_return nb::none();
}

/// WebSocketMessage(type=WebSocketMessageType.<member>, data=data)
nb::object make_message(PyObject* member, nb::handle data) {
    // The member is looked up by name, not by value: "METRICS" works here and "metrics" would
    // raise AttributeError. No timestamp is passed, so the schema's default factory supplies it.
    nb::object type = bridge::getattr(bridge::global("WebSocketMessageType"_n), member);
    return bridge::call_kw(bridge::global("WebSocketMessage"_n), "type"_kw = type, "data"_kw = data);
}

/// {key: identifier, **entries}: the caller's entries win, the key keeps the first place.
nb::dict keyed(PyObject* key, nb::handle identifier, nb::handle entries) {
    // A new dict is filled, so the caller's own is left unchanged. keyed("model_id", "a",
    // {"state": "up"}) gives {"model_id": "a", "state": "up"}; if the entries held "model_id":
    // "b", the value would become "b" in the same first position.
    nb::dict data = bridge::new_dict();
    data[key] = identifier;
    if (PyDict_Update(data.ptr(), entries.ptr()) < 0) bridge::raise_pending();
    return data;
}

// The metrics dict becomes the message's data directly, with no identifier added. Like the other
// broadcast helpers, this one sends through `self.broadcast_message`, so it also waits until the
// subscribers have been served.
bridge::Coroutine broadcast_metrics(nb::object self, nb::object metrics) {
    nb::object message = make_message("METRICS"_n, metrics);
    co_await bridge::await(bridge::call_method(self, "broadcast_message"_n, message));
    co_return nb::none();
}

// The id travels inside the data next to the status entries, because the message itself has no
// field for it. Model updates of all models share one subscription, so a client tells them apart
// by this key.
bridge::Coroutine broadcast_model_status(nb::object self, nb::object model_id, nb::object status) {
    nb::object message = make_message("MODEL_STATUS"_n, keyed("model_id"_n, model_id, status));
    co_await bridge::await(bridge::call_method(self, "broadcast_message"_n, message));
    co_return nb::none();
}

// Works as broadcast_model_status does, with "execution_id" as the key that tells one run's
// progress from another's.
bridge::Coroutine broadcast_execution_progress(nb::object self, nb::object execution_id, nb::object progress) {
    nb::object message = make_message("EXECUTION_PROGRESS"_n, keyed("execution_id"_n, execution_id, progress));
    co_await bridge::await(bridge::call_method(self, "broadcast_message"_n, message));
    co_return nb::none();
}

bridge::Coroutine broadcast_error(nb::object self, nb::object error, nb::object details) {
    // None and an empty dict both become a new empty dict, so clients find an object under
    // "details" in either case. error "x" without details gives {"error": "x", "details": {}}.
    nb::dict data = bridge::dict_of({{"error"_n, error}, {"details"_n, bridge::truth(details) ? details : bridge::new_dict()}});
    nb::object message = make_message("ERROR"_n, data);
    co_await bridge::await(bridge::call_method(self, "broadcast_message"_n, message));
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// Connection handler
// ---------------------------------------------------------------------------

/// What ends the receive loop: the peer leaving, or any other ordinary exception.
/// Anything else (cancellation, interrupts) passes through untouched.
bool ends_handler(nb::handle exc) {
    // asyncio.CancelledError derives from BaseException and not from Exception, so a cancelled
    // handler is not mistaken for a client's failure.
    return PyErr_GivenExceptionMatches(exc.ptr(), bridge::global("WebSocketDisconnect"_n).ptr()) || bridge::is_ordinary(exc);
}

/// Subscribes or unsubscribes as the request asks; gives the manager's coroutine to
/// await, or nothing for a request that is ignored.
nb::object request_step(nb::handle manager, nb::handle client_id, nb::handle request) {
    // Holds the recognised action, which is also the name of the manager method to call. It stays
    // null for a missing or unknown action.
    PyObject* operation = nullptr;
    if (bridge::compare(bridge::call_method(request, "get"_n, "action"_n), "subscribe"_n, Py_EQ)) operation = "subscribe"_n;
    else if (bridge::compare(bridge::call_method(request, "get"_n, "action"_n), "unsubscribe"_n, Py_EQ))
        operation = "unsubscribe"_n;
    if (!operation) return nb::object();
    // The type is looked up by value, so "metrics" gives METRICS. A missing or unknown value
    // raises ValueError, which ends the connection through the handler's error path. Because the
    // action is tested first, an unknown action is ignored whatever its type says.
    nb::object member = bridge::call(bridge::global("WebSocketMessageType"_n), bridge::call_method(request, "get"_n, "type"_n));
    return bridge::call_method(manager, operation, client_id, member);
}

// Runs one client from handshake to removal: connect, then receive and apply requests until
// something fails, then log and disconnect. An error from connect itself leaves at once, before
// the loop and its cleanup.
bridge::Coroutine handle_websocket_connection(nb::object websocket, nb::object client_id, nb::object manager) {
    co_await bridge::await(bridge::call_method(manager, "connect"_n, websocket, client_id));

    // Null means the connection is still going. The loop has no normal end: the client leaving
    // also arrives as an exception, WebSocketDisconnect, and is stored here.
    nb::object failure;
    while (!failure.is_valid()) {
        nb::object pending;
        try {
            // The call and its await are guarded separately, since either can raise: this one
            // before there is anything to await, the other while waiting for the client.
            pending = bridge::call_method(websocket, "receive_json"_n);
        } catch (nb::python_error& e) {
            if (!ends_handler(e.value())) throw;
            // A reference of our own is taken because `e` and what it holds are gone once the
            // handler block ends, while `failure` is needed after the loop.
            failure = nb::borrow(e.value());
            break;
        }
        bridge::Outcome received = co_await bridge::try_await(std::move(pending));
        if (!received) {
            // The errors that must not be swallowed are sorted out by hand here, because they come
            // back as a value like any other.
            if (!ends_handler(received.error)) received.raise();
            failure = received.error;
            break;
        }

        nb::object step;
        try {
            // A request that is not a dict, such as a JSON list, has no `get` and fails here with
            // AttributeError. That ends this connection in the same way as a failed receive.
            step = request_step(manager, client_id, received.value);
        } catch (nb::python_error& e) {
            if (!ends_handler(e.value())) throw;
            failure = nb::borrow(e.value());
            break;
        }
        if (step.is_valid()) {
            // The step is awaited before the next request is read, so a client's subscribe and
            // unsubscribe take effect in the order they were sent.
            bridge::Outcome done = co_await bridge::try_await(std::move(step));
            if (!done) {
                if (!ends_handler(done.error)) done.raise();
                // No break is needed, as the loop condition sees the failure next.
                failure = done.error;
            }
        }
    }

    {
        bridge::Handling handling(failure);
        // The peer going away is no error: the manager's own disconnect line is all that is logged.
        if (!PyErr_GivenExceptionMatches(failure.ptr(), bridge::global("WebSocketDisconnect"_n).ptr()))
            bridge::log_error(bridge::join({"WebSocket error for client "_n, client_id, ": "_n, bridge::str(failure)}));
        // Done for a leaving client and for an error alike. If a failed broadcast has already
        // removed the client, the shown manager finds no entry and returns without logging.
        bridge::call_method(manager, "disconnect"_n, client_id);
    }
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// Schemas
// ---------------------------------------------------------------------------

/// pydantic.create_model(name, __base__=BaseModel, __module__=..., __doc__=doc, **fields)
nb::object make_schema(nb::module_& m, const char* name, const char* doc, nb::dict fields) {
    // Builds a pydantic model at run time and binds it in the module under its name, which is
    // where make_message later finds WebSocketMessage. `fields` maps a field name to a pair of
    // type and default, the form that create_model expects.
    nb::dict kwargs = bridge::new_dict();
    kwargs["__base__"] = bridge::global("BaseModel");
    // Without this the class would not report this module as its home, which matters for its repr
    // and for pickling, where a class is found again by module and name.
    kwargs["__module__"] = bridge::module_name();
    kwargs["__doc__"] = doc;
    if (PyDict_Update(kwargs.ptr(), fields.ptr()) < 0) bridge::raise_pending();
    nb::object create_model = bridge::getattr(nb::module_::import_("pydantic"), "create_model"_n);
    // The name goes in as the only positional argument; the settings and the fields travel
    // together as keywords.
    nb::object schema = bridge::check(PyObject_Call(create_model.ptr(), nb::make_tuple(name).ptr(), kwargs.ptr()));
    bridge::setattr(m, name, schema);
    return schema;
}

}  // namespace

// The order matters: imports first, then the enum, then the schemas that use it, then the classes
// and annotations that refer to both.
BRIDGE_MODULE(websocket, m) {
    bridge::import_from(m, "typing", 0, {"Dict", "Any", "Optional"});
    bridge::import_from(m, "fastapi", 0, {"WebSocket", "WebSocketDisconnect"});
    bridge::import_from(m, "enum", 0, {"Enum"});
    bridge::import_from(m, "datetime", 0, {"datetime", "timezone"});
    bridge::import_module(m, "logging", "logging");
    bridge::import_from(m, "pydantic", 0, {"BaseModel"});
    bridge::import_module(m, "asyncio", "asyncio");
    bridge::setattr(m, "logger"_n, bridge::get_logger(bridge::module_name()));

    // These values are the public form of the types: clients send them in requests, frames carry
    // them, and manager_init uses them as keys. Changing one changes the protocol for clients. A
    // new member gets its subscriber set without further work.
    bridge::make_enum(m, "WebSocketMessageType",
                      {{"METRICS", "metrics"},
                       {"MODEL_STATUS", "model_status"},
                       {"EXECUTION_PROGRESS", "execution_progress"},
                       {"SYSTEM_RESOURCES", "system_resources"},
                       {"ERROR", "error"}},
                      "Message types for WebSocket communication.");

    nb::object text_map = bridge::global("Dict")[nb::make_tuple(nb::handle((PyObject*)&PyUnicode_Type), bridge::global("Any"))];
    // In a pydantic field definition an ellipsis in place of the default marks the field as
    // required.
    nb::object required = nb::ellipsis();

    // Each message made without a timestamp is stamped with the moment it is made.
    nb::object now_utc = bridge::getattr(nb::module_::import_("functools"), "partial"_n)(bridge::getattr(bridge::global("datetime"), "now"_n),
                                                                            bridge::getattr(bridge::global("timezone"), "utc"_n));
    nb::object field = bridge::getattr(nb::module_::import_("pydantic"), "Field"_n);
    nb::dict message_fields = bridge::new_dict();
    message_fields["type"] = nb::make_tuple(bridge::global("WebSocketMessageType"), required);
    message_fields["data"] = nb::make_tuple(text_map, required);
    message_fields["timestamp"] = nb::make_tuple(bridge::global("datetime"), field(nb::arg("default_factory") = now_utc));
    make_schema(m, "WebSocketMessage", "Message format for WebSocket communication.", message_fields);

    nb::object text = nb::borrow((PyObject*)&PyUnicode_Type);
    nb::dict response_fields = bridge::new_dict();
    response_fields["id"] = nb::make_tuple(text, required);
    response_fields["name"] = nb::make_tuple(text, required);
    response_fields["type"] = nb::make_tuple(text, required);
    // Pydantic copies a mutable default for each instance, so responses made without a config do
    // not share this dict.
    response_fields["config"] = nb::make_tuple(bridge::global("Dict"), bridge::new_dict());  // any keys, unlike `data`
    make_schema(m, "ModelResponse", "Model response schema.", response_fields);

    // `send_timeout` is declared without a Kind, unlike the ids and dicts; None is a meaningful
    // value for it. The finished class is kept because the annotations below need it.
    nb::object manager =
        bridge::Class("WebSocketManager", "WebSocket manager for dashboard communication.")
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
        m, "handle_websocket_connection",
        {{bridge::arg("websocket"), bridge::arg("client_id", Kind::Str), bridge::arg("manager")}});

    // The annotations of the hub's methods and of the handler, written with the
    // module's typing names and classes.
    nb::handle none = Py_None;
    nb::object websocket = bridge::global("WebSocket"), message_type = bridge::global("WebSocketMessageType");
    nb::object optional_map = bridge::global("Optional")[text_map];
    // Optional[float]: None is the documented way to switch the limit off, not merely an omitted
    // argument.
    nb::object optional_seconds = bridge::global("Optional")[(PyObject*)&PyFloat_Type];
    bridge::annotate(bridge::getattr(manager, "__init__"_n), {{"send_timeout", optional_seconds}, {"return", none}});
    bridge::annotate(bridge::getattr(manager, "connect"_n), {{"websocket", websocket}, {"client_id", text}, {"return", none}});
    bridge::annotate(bridge::getattr(manager, "disconnect"_n), {{"client_id", text}, {"return", none}});
    bridge::annotate(bridge::getattr(manager, "subscribe"_n), {{"client_id", text}, {"message_type", message_type}, {"return", none}});
    bridge::annotate(bridge::getattr(manager, "unsubscribe"_n),
                     {{"client_id", text}, {"message_type", message_type}, {"return", none}});
    // WebSocketMessage is looked up as a module global, so make_schema must already have bound it
    // by now.
    bridge::annotate(bridge::getattr(manager, "broadcast_message"_n), {{"message", bridge::global("WebSocketMessage")}, {"return", none}});
    bridge::annotate(bridge::getattr(manager, "broadcast_metrics"_n), {{"metrics", text_map}, {"return", none}});
    bridge::annotate(bridge::getattr(manager, "broadcast_model_status"_n),
                     {{"model_id", text}, {"status", text_map}, {"return", none}});
    bridge::annotate(bridge::getattr(manager, "broadcast_execution_progress"_n),
                     {{"execution_id", text}, {"progress", text_map}, {"return", none}});
    bridge::annotate(bridge::getattr(manager, "broadcast_error"_n), {{"error", text}, {"details", optional_map}, {"return", none}});
    // The manager's annotation is the class object itself, so this has to come after the class is
    // finished.
    bridge::annotate(handler,
                     {{"websocket", websocket}, {"client_id", text}, {"manager", manager}, {"return", none}});
}
