// quenda.models.claude: ClaudeModel, the model adapter of the Claude message service.
#include "bridge/bridge.h"

namespace nb = nanobind;
using bridge::Kind;
using namespace bridge::literals;

namespace {

/// `total += value`, with the host's in-place addition.
nb::object add_to(nb::handle total, nb::handle value) {
    // Python ints and strings are immutable, so for them the sum comes back as a new object.
    // Callers must assign the result, as generate_streaming does for both its token count and its
    // text.
    return bridge::check(PyNumber_InPlaceAdd(total.ptr(), value.ptr()));
}

/// {"role": role, "content": content}
nb::dict chat_message(nb::handle role, nb::handle content) {
    return bridge::dict_of({{"role"_n, role}, {"content"_n, content}});
}

/// fn(**params)
nb::object call_with(nb::handle fn, nb::handle params) {
    // PyObject_Call requires a positional tuple even when there are no positional arguments, hence
    // the empty one. The keys of `params` become keyword names and so must be strings.
    return bridge::check(PyObject_Call(fn.ptr(), bridge::new_tuple().ptr(), params.ptr()));
}

/// `self.client.messages.<name>`
nb::object messages_call(nb::handle self, PyObject* name) {
    // The chain is walked afresh on each call, so a client replaced on the instance serves the
    // next request.
    return bridge::getattr(bridge::getattr(bridge::getattr(self, "client"_n), "messages"_n), name);
}

// Both generation methods call this ahead of their guarded steps, so its RuntimeError reaches the
// caller without their error log and, when streaming, without an error chunk.
void require_ready(nb::handle self) {
    if (!bridge::truth(bridge::getattr(self, "is_ready"_n)))
        bridge::raise(PyExc_RuntimeError, "Model not initialized. Call initialize() first."_n);
}

/// The metrics of one generation, from the monitor that measured it.
nb::object calculate_metrics(nb::handle self, nb::handle monitor, nb::handle input_tokens,
                             nb::handle output_tokens) {
    // The monitor must have been started and stopped by now; both callers do so before asking for
    // the metrics.
    nb::object calculate = bridge::getattr(monitor, "calculate_metrics"_n);
    nb::object model_name = bridge::getattr(self, "model_name"_n);
    nb::object model_type = bridge::getattr(bridge::getattr(self, "model_type"_n), "value"_n);
    return bridge::call_kw(calculate, "model_name"_kw = model_name, "model_type"_kw = model_type,
                           "input_tokens"_kw = input_tokens, "output_tokens"_kw = output_tokens);
}

// With None or an empty id nothing is stored in the collector, and the metrics reach the caller
// only through the result of generate or through `last_metrics`.
void collect_metrics(nb::handle self, nb::handle request_id, nb::handle metrics) {
    if (bridge::truth(request_id))
        bridge::call_method(bridge::getattr(self, "metrics_collector"_n), "add_metrics"_n, request_id, metrics);
}

// The base initializer runs first, then the instance attributes are set, and the model name is
// checked last. An unsupported name therefore raises ValueError out of the constructor after the
// client has been built.
void claude_init(nb::object self, nb::str model_name, nb::str api_key, nb::object max_tokens) {
    nb::object base_init = bridge::super_attr(self, "__init__"_n);
    bridge::call(base_init, bridge::getattr(bridge::global("ModelType"_n), "CLAUDE"_n), model_name);
    nb::object anthropic_client = bridge::getattr(bridge::global("anthropic"_n), "Anthropic"_n);
    bridge::setattr(self, "client"_n, bridge::call_kw(anthropic_client, "api_key"_kw = api_key));
    // The test is for truth, not for None: None and 0 both give 4096, while 1000 stays 1000.
    bridge::setattr(self, "max_tokens"_n, bridge::truth(max_tokens) ? max_tokens : nb::int_(4096));
    bridge::setattr(self, "metrics_collector"_n, bridge::call(bridge::global("ModelMetricsCollector"_n)));
    // This encoding runs locally, so token counts need no request. They are this tokenizer's
    // figures, not the usage the service reports.
    bridge::setattr(self, "tokenizer"_n, bridge::call_method(bridge::global("tiktoken"_n), "get_encoding"_n, "cl100k_base"_n));
    // Called through the instance, so a subclass that overrides the check has its own version run.
    bridge::call_method(self, "_validate_model_name"_n, model_name);
}

void validate_model_name(nb::object, nb::str model_name) {
    // The roster module keeps its own table with the same three names. The two are not linked, so
    // a new model has to be entered in both.
    PyObject* const supported[] = {"claude-3-opus-20240229"_n, "claude-3-sonnet-20240229"_n,
                                   "claude-3-haiku-20240307"_n};
    for (PyObject* name : supported)
        if (bridge::text_equal(model_name, name)) return;
    // The loop covers the whole array, but this message picks its names by index. A fourth entry
    // would be accepted above yet be absent from the text until it is added here.
    bridge::raise(PyExc_ValueError, bridge::join({"Unsupported Claude model: "_n, model_name, ". Supported models: "_n,
                                                 supported[0], ", "_n, supported[1], ", "_n, supported[2]}));
}

// The text is encoded in full and the resulting tokens are counted. By default tiktoken raises
// ValueError for text that spells out a special token, so such a prompt fails before a request is
// sent.
nb::object count_tokens(nb::object self, nb::str text) {
    nb::object tokens = bridge::call_method(bridge::getattr(self, "tokenizer"_n), "encode"_n, text);
    return nb::int_(bridge::length(tokens));
}

// Sends a real request to prove that key and model work. The result has three values: True once
// `is_ready` is set, None when the response is falsy, and False after a caught error. A failed
// request leaves `is_ready` as it was.
bridge::Coroutine initialize(nb::object self) {
    bridge::Outcome ready = bridge::attempt([&]() -> nb::object {
        nb::object create = messages_call(self, "create"_n);
        nb::object model_name = bridge::getattr(self, "model_name"_n);
        nb::list messages = bridge::new_list();
        messages.append(chat_message("user"_n, "Test message for initialization"_n));
        // The reply's text is not looked at, so a cap of 10 tokens is enough.
        nb::object response = bridge::call_kw(create, "model"_kw = model_name, "max_tokens"_kw = nb::int_(10),
                                              "messages"_kw = messages);
        if (!bridge::truth(response)) return nb::none();
        bridge::setattr(self, "is_ready"_n, Py_True);
        model_name = bridge::getattr(self, "model_name"_n);
        bridge::log_info(bridge::join({"Successfully initialized Claude model: "_n, bridge::format(model_name)}));
        return nb::bool_(true);
    });
    if (ready) co_return ready.value;
    // The error ends here as a logged False, unlike in generate, which raises it again. Callers
    // have to test the result.
    bridge::LoggedError e(ready.error, {"Error initializing Claude model: "_n});
    co_return nb::bool_(false);
}

bridge::Coroutine generate(nb::object self, nb::str prompt, nb::object request_id, bridge::Kwargs kwargs) {
    require_ready(self);
    nb::object monitor = bridge::call(bridge::global("PerformanceMonitor"_n));
    bridge::Outcome generated = bridge::attempt([&] {
        // Counted before the monitor starts, so tokenizing the prompt stays out of the measured
        // span.
        nb::object input_tokens = bridge::call_method(self, "count_tokens"_n, prompt);
        bridge::call_method(monitor, "start_monitoring"_n);

        nb::dict params = bridge::new_dict();
        params["model"_n] = bridge::getattr(self, "model_name"_n);
        nb::list messages = bridge::new_list();
        messages.append(chat_message("user"_n, prompt));
        params["messages"_n] = messages;
        params["max_tokens"_n] = bridge::getattr(self, "max_tokens"_n);
        // Merged last, so the caller's keywords win: `max_tokens=100` replaces the instance's
        // limit for this call. Replacing `messages` does not alter `input_tokens`, which was taken
        // from the prompt.
        params.update(kwargs);

        nb::object response = call_with(messages_call(self, "create"_n), params);
        bridge::call_method(monitor, "stop_monitoring"_n);

        // The first content block supplies the text; later blocks are neither returned nor
        // counted. Empty content raises here and takes the error path below.
        nb::object first = bridge::getattr(response, "content"_n)[0];
        nb::object text = bridge::getattr(first, "text"_n);
        nb::object output_tokens = bridge::call_method(self, "count_tokens"_n, text);
        nb::object metrics = calculate_metrics(self, monitor, input_tokens, output_tokens);
        collect_metrics(self, request_id, metrics);

        return bridge::dict_of({{"response"_n, text}, {"metrics"_n, bridge::call_method(metrics, "to_dict"_n)}});
    });
    if (generated) co_return generated.value;
    bridge::LoggedError e(generated.error, {"Error generating response: "_n});
    generated.raise();
}

// Yields the text piece by piece. A generator has no result to carry the metrics, so they are left
// in `last_metrics` once the stream has been read to its end.
bridge::AsyncGen generate_streaming(nb::object self, nb::str prompt, nb::object request_id, nb::object context,
                                    bridge::Kwargs kwargs) {
    require_ready(self);
    // Cleared up front, so a run that fails or is abandoned leaves an empty dict instead of the
    // previous run's figures.
    bridge::setattr(self, "last_metrics"_n, bridge::new_dict());
    nb::object failure;      // the ordinary exception of the guarded steps, raised after the error chunk
    nb::object error_chunk;  // "\nError: " and its text
    try {
        nb::object input_tokens = bridge::call_method(self, "count_tokens"_n, prompt);
        if (bridge::truth(context)) {
            // The context is walked twice, here for counting and below for building messages. It
            // must be a list or another repeatable iterable, since a one-shot iterator would be
            // used up by now.
            nb::object entries = bridge::iterate(context);
            while (nb::object entry = bridge::next_item(entries)) {
                nb::object content = bridge::get_or(entry, "content"_n, ""_n);
                // Entries with falsy content are skipped here and again below, so the count
                // matches the messages sent. A prompt of 5 tokens with entries of 3 and 4 gives
                // 12.
                if (bridge::truth(content))
                    input_tokens = add_to(input_tokens, bridge::call_method(self, "count_tokens"_n, content));
            }
        }

        nb::object monitor = bridge::call(bridge::global("PerformanceMonitor"_n));
        bridge::call_method(monitor, "start_monitoring"_n);

        nb::list messages = bridge::new_list();
        if (bridge::truth(context)) {
            nb::object entries = bridge::iterate(context);
            while (nb::object entry = bridge::next_item(entries)) {
                nb::object role = bridge::get_or(entry, "role"_n, "user"_n);
                nb::object content = bridge::get_or(entry, "content"_n, ""_n);
                if (bridge::truth(content)) messages.append(chat_message(role, content));
            }
        }
        // The prompt goes after the history, making it the newest turn of the conversation.
        messages.append(chat_message("user"_n, prompt));

        nb::dict params = bridge::new_dict();
        params["model"_n] = bridge::getattr(self, "model_name"_n);
        params["messages"_n] = messages;
        params["max_tokens"_n] = bridge::getattr(self, "max_tokens"_n);
        // Set so that the deletion below finds the key even when the caller passed no `stream`;
        // otherwise it would raise KeyError. A `stream` given by the caller overwrites this one
        // and is removed with it.
        params["stream"_n] = nb::handle(Py_True);
        params.update(kwargs);
        // The service's stream call always streams and takes no `stream` keyword.
        nb::del(params["stream"_n]);

        nb::object full_response = nb::borrow(""_n);
        {
            // Every way out of the reading loop has to run the context manager's exit once:
            // exit_error for a Python error, exit_ok otherwise.
            bridge::With stream(call_with(messages_call(self, "stream"_n), params));
            bool left = false;
            try {
                nb::object chunks = bridge::iterate(bridge::getattr(stream.value, "text_stream"_n));
                // The loop ends on a null object, not on a falsy one, so an empty chunk is still
                // passed on.
                while (nb::object chunk = bridge::next_item(chunks)) {
                    full_response = add_to(full_response, chunk);
                    // An exception the consumer throws into the generator surfaces at this yield,
                    // inside the try, and is handed to the stream's exit like an error of the
                    // stream itself.
                    co_yield chunk;
                }
            } catch (nb::python_error& e) {
                // An exit that reports the error handled lets generation go on with the text so far.
                bridge::Handling handling(e);
                // Keeps exit_ok from running a second exit after exit_error has reported the error
                // as handled.
                left = true;
                if (!stream.exit_error(e.value())) throw;
            }
            if (!left) stream.exit_ok();
        }

        // The count falls between start and stop of the monitor here, whereas generate stops the
        // monitor first.
        nb::object output_tokens = bridge::call_method(self, "count_tokens"_n, full_response);
        bridge::call_method(monitor, "stop_monitoring"_n);
        nb::object metrics = calculate_metrics(self, monitor, input_tokens, output_tokens);
        collect_metrics(self, request_id, metrics);
        bridge::setattr(self, "last_metrics"_n, bridge::call_method(metrics, "to_dict"_n));
    } catch (nb::python_error& e) {
        // Errors that are not ordinary leave at once, with no log entry and no error chunk.
        if (!bridge::is_ordinary(e)) throw;
        bridge::LoggedError logged(e.value(), {"Error generating streaming response: "_n});
        // C++ forbids co_yield inside a catch handler, so the chunk and the exception are saved
        // here and used after the handler has ended.
        error_chunk = bridge::join({"\nError: "_n, bridge::error_text(e)});
        failure = nb::borrow(e.value());
    }
    // The consumer first gets the chunk, for example "\nError: timed out", and on asking for the
    // next item gets the original exception.
    if (failure.is_valid()) {
        try {
            // In the handler below, the release is needed because PyException_SetContext takes
            // over the reference. The identity test stops an exception from becoming its own
            // context.
            co_yield error_chunk;
        } catch (nb::python_error& e) {
            // Thrown in while the failure is being handled: chained to it, as in a Python except block.
            if (!e.value().is(failure)) PyException_SetContext(e.value().ptr(), failure.release().ptr());
            throw;
        }
        // The error must be set in the interpreter first, because nb::python_error's constructor
        // fetches the pending error from there.
        bridge::restore_error(failure.release().ptr());
        throw nb::python_error();
    }
}

// Clears the flag and keeps the client, tokenizer and collected metrics, so a later successful
// initialize makes the same instance usable again.
bridge::Coroutine shutdown(nb::object self) {
    bridge::setattr(self, "is_ready"_n, Py_False);
    nb::object model_name = bridge::getattr(self, "model_name"_n);
    bridge::log_info(bridge::join({"Shut down Claude model: "_n, bridge::format(model_name)}));
    co_return nb::none();
}

}  // namespace

BRIDGE_MODULE(claude, m) {
    bridge::import_from(m, "typing", 0, {"Dict", "Any", "Optional", "AsyncGenerator", "List"});
    bridge::import_module(m, "logging", "logging");
    bridge::import_module(m, "anthropic", "anthropic");
    bridge::import_module(m, "tiktoken", "tiktoken");
    bridge::import_from(m, "quenda.models.base", 0, {"BaseModel", "ModelType"});
    bridge::import_from(m, "quenda.monitoring.metrics", 0,
                        {"PerformanceMonitor", "ModelMetricsCollector", "PerformanceMetrics"});
    bridge::setattr(m, "logger"_n, bridge::get_logger(bridge::module_name()));

    using bridge::arg;
    using bridge::opt;
    // BaseModel has to be imported before this point, as it is the base class. The trailing `true`
    // goes with the two methods that take bridge::Kwargs, and each argument list follows the order
    // of its C++ parameters.
    nb::object cls =
        bridge::Class("ClaudeModel", "Model adapter of the Claude model family.", nb::make_tuple(bridge::global("BaseModel")))
        .def<claude_init>("__init__", {{arg("self"), arg("model_name", Kind::Str), arg("api_key", Kind::Str),
                                        opt("max_tokens", Kind::Int, nb::none())}})
        .def<validate_model_name>("_validate_model_name", {{arg("self"), arg("model_name", Kind::Str)}})
        .def<count_tokens>("count_tokens", {{arg("self"), arg("text", Kind::Str)}})
        .def<initialize>("initialize", {{arg("self")}})
        .def<generate>("generate",
                       {{arg("self"), arg("prompt", Kind::Str), opt("request_id", Kind::Str, nb::none())}, true})
        .def<generate_streaming>("generate_streaming",
                                 {{arg("self"), arg("prompt", Kind::Str), opt("request_id", Kind::Str, nb::none()),
                                   opt("context", Kind::List, nb::none())},
                                  true})
        .def<shutdown>("shutdown", {{arg("self")}})
        .finish(m);

    // The annotations of the methods, written with the module's typing names.
    nb::object Optional = bridge::global("Optional"), Any = bridge::global("Any"), Dict = bridge::global("Dict");
    nb::handle none = Py_None, text = (PyObject*)&PyUnicode_Type;
    nb::handle whole = (PyObject*)&PyLong_Type;
    nb::object optional_text = Optional[text], optional_whole = Optional[whole];
    nb::object optional_truth = Optional[(PyObject*)&PyBool_Type];
    // Python passes several subscripts as one tuple, so this is `Dict[str, Any]`.
    nb::object result = Dict[nb::make_tuple(text, Any)];
    nb::object chat_messages = Optional[bridge::global("List")[Dict[nb::make_tuple(text, Any)]]];
    // The two parameters are the yielded type and the sent type: text comes out and nothing is
    // sent in.
    nb::object chunks = bridge::global("AsyncGenerator")[nb::make_tuple(text, none)];
    bridge::annotate(bridge::getattr(cls, "__init__"_n),
                     {{"model_name", text}, {"api_key", text}, {"max_tokens", optional_whole}, {"return", none}});
    bridge::annotate(bridge::getattr(cls, "_validate_model_name"_n), {{"model_name", text}, {"return", none}});
    bridge::annotate(bridge::getattr(cls, "count_tokens"_n), {{"text", text}, {"return", whole}});
    // Optional because initialize can give None besides True and False.
    bridge::annotate(bridge::getattr(cls, "initialize"_n), {{"return", optional_truth}});
    bridge::annotate(bridge::getattr(cls, "generate"_n),
                     {{"prompt", text}, {"request_id", optional_text}, {"kwargs", Any}, {"return", result}});
    bridge::annotate(bridge::getattr(cls, "generate_streaming"_n), {{"prompt", text},
                                                      {"request_id", optional_text},
                                                      {"context", chat_messages},
                                                      {"kwargs", Any},
                                                      {"return", chunks}});
    bridge::annotate(bridge::getattr(cls, "shutdown"_n), {{"return", none}});
}
