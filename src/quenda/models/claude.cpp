// quenda.models.claude: ClaudeModel, the model adapter of the Claude message service.
#include "bridge/bridge.h"

#include <string>

namespace nb = nanobind;
using bridge::Kind;

namespace {

bridge::Globals g;

// The model names the adapter accepts, in the order its error message lists them.
constexpr const char* accepted_models[] = {
    "claude-3-opus-20240229",
    "claude-3-sonnet-20240229",
    "claude-3-haiku-20240307",
};

/// `total += value`, with the host's in-place addition.
nb::object add_to(nb::handle total, nb::handle value) {
    return bridge::check(PyNumber_InPlaceAdd(total.ptr(), value.ptr()));
}

/// {"role": role, "content": content}
nb::dict chat_message(nb::handle role, nb::handle content) {
    nb::dict message = bridge::new_dict();
    message["role"] = role;
    message["content"] = content;
    return message;
}

/// fn(**params)
nb::object call_with(nb::handle fn, nb::handle params) {
    return bridge::check(PyObject_Call(fn.ptr(), bridge::new_tuple().ptr(), params.ptr()));
}

void require_ready(nb::handle self) {
    if (!bridge::truth(self.attr("is_ready")))
        bridge::raise(PyExc_RuntimeError, "Model not initialized. Call initialize() first.");
}

/// The metrics of one generation, from the monitor that measured it.
nb::object calculate_metrics(nb::handle self, nb::handle monitor, nb::handle input_tokens,
                             nb::handle output_tokens) {
    nb::object calculate = monitor.attr("calculate_metrics");
    nb::object model_name = self.attr("model_name");
    nb::object model_type = self.attr("model_type").attr("value");
    return calculate(nb::arg("model_name") = model_name, nb::arg("model_type") = model_type,
                     nb::arg("input_tokens") = input_tokens, nb::arg("output_tokens") = output_tokens);
}

void collect_metrics(nb::handle self, nb::handle request_id, nb::handle metrics) {
    if (bridge::truth(request_id)) self.attr("metrics_collector").attr("add_metrics")(request_id, metrics);
}

void claude_init(nb::object self, nb::str model_name, nb::str api_key, nb::object max_tokens) {
    // super().__init__(ModelType.CLAUDE, model_name)
    bridge::super_attr(self, "__init__")(g.get("ModelType").attr("CLAUDE"), model_name);
    self.attr("client") = g.get("anthropic").attr("Anthropic")(nb::arg("api_key") = api_key);
    if (bridge::truth(max_tokens)) self.attr("max_tokens") = max_tokens;
    else self.attr("max_tokens") = nb::int_(4096);
    self.attr("metrics_collector") = g.get("ModelMetricsCollector")();
    self.attr("tokenizer") = g.get("tiktoken").attr("get_encoding")("cl100k_base");
    self.attr("_validate_model_name")(model_name);
}

void validate_model_name(nb::object, nb::str model_name) {
    std::string supported;
    for (const char* name : accepted_models) {
        if (PyUnicode_CompareWithASCIIString(model_name.ptr(), name) == 0) return;
        if (!supported.empty()) supported += ", ";
        supported += name;
    }
    nb::str message = bridge::join({bridge::new_str("Unsupported Claude model: "), model_name,
                                    bridge::new_str(". Supported models: "), bridge::new_str(supported.c_str())});
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    bridge::raise_pending();
}

nb::object count_tokens(nb::object self, nb::str text) {
    nb::object tokens = self.attr("tokenizer").attr("encode")(text);
    Py_ssize_t n = PyObject_Length(tokens.ptr());
    if (n < 0) bridge::raise_pending();
    return nb::int_(n);
}

bridge::Coroutine initialize(nb::object self) {
    try {
        nb::object create = self.attr("client").attr("messages").attr("create");
        nb::object model_name = self.attr("model_name");
        nb::list messages = bridge::new_list();
        messages.append(chat_message(bridge::new_str("user"), bridge::new_str("Test message for initialization")));
        nb::object response =
            create(nb::arg("model") = model_name, nb::arg("max_tokens") = 10, nb::arg("messages") = messages);
        if (!bridge::truth(response)) co_return nb::none();
        self.attr("is_ready") = nb::bool_(true);
        bridge::log_info(g, bridge::join({bridge::new_str("Successfully initialized Claude model: "),
                                          bridge::format(self.attr("model_name"))}));
        co_return nb::bool_(true);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e)) throw;
        bridge::Handling handling(e);
        bridge::log_error(g,
                          bridge::join({bridge::new_str("Error initializing Claude model: "), bridge::error_text(e)}));
        co_return nb::bool_(false);
    }
}

bridge::Coroutine generate(nb::object self, nb::str prompt, nb::object request_id, bridge::Kwargs kwargs) {
    require_ready(self);
    nb::object monitor = g.get("PerformanceMonitor")();
    try {
        nb::object input_tokens = self.attr("count_tokens")(prompt);
        monitor.attr("start_monitoring")();

        nb::dict params = bridge::new_dict();
        params["model"] = self.attr("model_name");
        nb::list messages = bridge::new_list();
        messages.append(chat_message(bridge::new_str("user"), prompt));
        params["messages"] = messages;
        params["max_tokens"] = self.attr("max_tokens");
        if (PyDict_Update(params.ptr(), kwargs.ptr()) < 0) bridge::raise_pending();

        nb::object response = call_with(self.attr("client").attr("messages").attr("create"), params);
        monitor.attr("stop_monitoring")();

        nb::object text = response.attr("content")[0].attr("text");
        nb::object output_tokens = self.attr("count_tokens")(text);
        nb::object metrics = calculate_metrics(self, monitor, input_tokens, output_tokens);
        collect_metrics(self, request_id, metrics);

        nb::dict result = bridge::new_dict();
        result["response"] = text;
        result["metrics"] = metrics.attr("to_dict")();
        co_return result;
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e)) throw;
        bridge::Handling handling(e);
        bridge::log_error(g, bridge::join({bridge::new_str("Error generating response: "), bridge::error_text(e)}));
        throw;
    }
}

bridge::AsyncGen generate_streaming(nb::object self, nb::str prompt, nb::object request_id, nb::object context,
                                    bridge::Kwargs kwargs) {
    require_ready(self);
    self.attr("last_metrics") = bridge::new_dict();
    nb::object failure;      // the ordinary exception of the guarded steps, raised after the error chunk
    nb::object error_chunk;  // "\nError: " and its text
    try {
        nb::object input_tokens = self.attr("count_tokens")(prompt);
        if (bridge::truth(context)) {
            nb::object entries = bridge::iterate(context);
            while (nb::object entry = bridge::next_item(entries)) {
                nb::object content = entry.attr("get")("content", "");
                if (bridge::truth(content)) input_tokens = add_to(input_tokens, self.attr("count_tokens")(content));
            }
        }

        nb::object monitor = g.get("PerformanceMonitor")();
        monitor.attr("start_monitoring")();

        nb::list messages = bridge::new_list();
        if (bridge::truth(context)) {
            nb::object entries = bridge::iterate(context);
            while (nb::object entry = bridge::next_item(entries)) {
                nb::object role = entry.attr("get")("role", "user");
                nb::object content = entry.attr("get")("content", "");
                if (bridge::truth(content)) messages.append(chat_message(role, content));
            }
        }
        messages.append(chat_message(bridge::new_str("user"), prompt));

        nb::dict params = bridge::new_dict();
        params["model"] = self.attr("model_name");
        params["messages"] = messages;
        params["max_tokens"] = self.attr("max_tokens");
        params["stream"] = nb::bool_(true);
        if (PyDict_Update(params.ptr(), kwargs.ptr()) < 0) bridge::raise_pending();
        // The service's stream call always streams and takes no `stream` keyword.
        if (PyDict_DelItemString(params.ptr(), "stream") < 0) bridge::raise_pending();

        nb::object full_response = bridge::new_str("");
        {
            bridge::With stream(call_with(self.attr("client").attr("messages").attr("stream"), params));
            bool left = false;
            try {
                nb::object chunks = bridge::iterate(stream.value.attr("text_stream"));
                while (nb::object chunk = bridge::next_item(chunks)) {
                    full_response = add_to(full_response, chunk);
                    co_yield chunk;
                }
            } catch (nb::python_error& e) {
                // An exit that reports the error handled lets generation go on with the text so far.
                bridge::Handling handling(e);
                left = true;
                if (!stream.exit_error(e.value())) throw;
            }
            if (!left) stream.exit_ok();
        }

        nb::object output_tokens = self.attr("count_tokens")(full_response);
        monitor.attr("stop_monitoring")();
        nb::object metrics = calculate_metrics(self, monitor, input_tokens, output_tokens);
        collect_metrics(self, request_id, metrics);
        self.attr("last_metrics") = metrics.attr("to_dict")();
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e)) throw;
        bridge::Handling handling(e);
        bridge::log_error(
            g, bridge::join({bridge::new_str("Error generating streaming response: "), bridge::error_text(e)}));
        error_chunk = bridge::join({bridge::new_str("\nError: "), bridge::error_text(e)});
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) {
        try {
            co_yield error_chunk;
        } catch (nb::python_error& e) {
            // Thrown in while the failure is being handled: chained to it, as in a Python except block.
            if (!e.value().is(failure)) PyException_SetContext(e.value().ptr(), failure.release().ptr());
            throw;
        }
        bridge::restore_error(failure.release().ptr());
        throw nb::python_error();
    }
}

bridge::Coroutine shutdown(nb::object self) {
    self.attr("is_ready") = nb::bool_(false);
    bridge::log_info(
        g, bridge::join({bridge::new_str("Shut down Claude model: "), bridge::format(self.attr("model_name"))}));
    co_return nb::none();
}

}  // namespace

BRIDGE_MODULE(claude, m, g) {
    bridge::import_from(m, g, "typing", 0, {"Dict", "Any", "Optional", "AsyncGenerator", "List"});
    bridge::import_module(m, "logging", "logging");
    bridge::import_module(m, "anthropic", "anthropic");
    bridge::import_module(m, "tiktoken", "tiktoken");
    bridge::import_from(m, g, "quenda.models.base", 0, {"BaseModel", "ModelType"});
    bridge::import_from(m, g, "quenda.monitoring.metrics", 0,
                        {"PerformanceMonitor", "ModelMetricsCollector", "PerformanceMetrics"});
    m.attr("logger") = bridge::get_logger(g.module_name());

    using bridge::arg;
    using bridge::opt;
    nb::object cls =
        bridge::Class(g, "ClaudeModel", "Model adapter of the Claude model family.", nb::make_tuple(g.get("BaseModel")))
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
    nb::object Optional = g.get("Optional"), Any = g.get("Any"), Dict = g.get("Dict");
    nb::handle none = Py_None, text = (PyObject*)&PyUnicode_Type;
    nb::handle whole = (PyObject*)&PyLong_Type;
    nb::object optional_text = Optional[text], optional_whole = Optional[whole];
    nb::object optional_truth = Optional[(PyObject*)&PyBool_Type];
    nb::object result = Dict[nb::make_tuple(text, Any)];
    nb::object chat_messages = Optional[g.get("List")[Dict[nb::make_tuple(text, Any)]]];
    nb::object chunks = g.get("AsyncGenerator")[nb::make_tuple(text, none)];
    bridge::annotate(cls.attr("__init__"),
                     {{"model_name", text}, {"api_key", text}, {"max_tokens", optional_whole}, {"return", none}});
    bridge::annotate(cls.attr("_validate_model_name"), {{"model_name", text}, {"return", none}});
    bridge::annotate(cls.attr("count_tokens"), {{"text", text}, {"return", whole}});
    bridge::annotate(cls.attr("initialize"), {{"return", optional_truth}});
    bridge::annotate(cls.attr("generate"),
                     {{"prompt", text}, {"request_id", optional_text}, {"kwargs", Any}, {"return", result}});
    bridge::annotate(cls.attr("generate_streaming"), {{"prompt", text},
                                                      {"request_id", optional_text},
                                                      {"context", chat_messages},
                                                      {"kwargs", Any},
                                                      {"return", chunks}});
    bridge::annotate(cls.attr("shutdown"), {{"return", none}});
}
