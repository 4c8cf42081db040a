// quenda.client.keystone: the client that hooks models and monitoring agents into one object.
#include "bridge/bridge.h"

namespace nb = nanobind;
using bridge::Kind;

namespace {

bridge::Globals g;

// ---------------------------------------------------------------------------
// Python semantics used below
// ---------------------------------------------------------------------------

/// The pending error as an exception instance (the caught `e` of an except clause).
nb::object caught(nb::python_error& e) { return nb::borrow(e.value()); }

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) bridge::raise_pending();
    return r != 0;
}

/// Whether `obj.name` can be read: an ordinary failure of the read counts as absence,
/// anything else (an interrupt) propagates.
bool readable(nb::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) bridge::raise_pending();
    PyErr_Clear();
    return false;
}

/// A text argument that is present and not empty (the argument is already `str` or `None`).
bool non_empty(nb::handle text) { return PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 0; }

/// `config.get(key)` of a dictionary: None when the entry is absent.
nb::object entry_or_none(nb::handle config, const char* key) {
    PyObject* v = PyDict_GetItemWithError(config.ptr(), bridge::new_str(key).ptr());  // borrowed
    if (!v && PyErr_Occurred()) bridge::raise_pending();
    return nb::borrow(v ? v : Py_None);
}

/// `getattr(obj, name, None)`, with only AttributeError taken as absence.
nb::object attr_or_null(nb::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) bridge::raise_pending();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(v);
}

// ---------------------------------------------------------------------------
// QuendaKeystone
// ---------------------------------------------------------------------------

void keystone_init(nb::object self, nb::object host, nb::object port, nb::object config_path) {
    try {
        self.attr("host") = host;
        self.attr("port") = port;
        nb::object path = config_path;
        if (config_path.is_none()) {
            nb::object os = g.get("os");
            nb::object os_path = os.attr("path");
            nb::object default_config_dir = os_path.attr("join")(os_path.attr("expanduser")("~"), ".quenda");
            os.attr("makedirs")(default_config_dir, nb::arg("exist_ok") = true);
            path = os_path.attr("join")(default_config_dir, "config.yaml");
        }
        self.attr("config_manager") = g.get("ConfigManager")(path);
        self.attr("session_manager") = g.get("SessionManager")();
        self.attr("models") = bridge::new_dict();
        self.attr("agents") = bridge::new_dict();
        self.attr("execution_manager") = g.get("ExecutionManager")();
        self.attr("_has_local_model") = false;
        self.attr("_has_cloud_model") = false;
        self.attr("_has_resource_monitor") = false;
        self.attr("_has_connectivity_monitor") = false;
        self.attr("current_session_id") = nb::none();
        self.attr("is_connected") = false;
        self.attr("_check_for_updates")();
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e)) throw;
        bridge::log_error(g, bridge::join({bridge::new_str("Error initializing Quenda client: "), bridge::error_text(e)}));
        throw;
    }
}

bridge::Coroutine validate_requirements(nb::object self) {
    if (!bridge::truth(self.attr("_has_local_model")))
        bridge::raise(PyExc_RuntimeError, "Local model not hooked. Hook an Ollama model first");
    if (!bridge::truth(self.attr("_has_cloud_model")))
        bridge::raise(PyExc_RuntimeError, "Cloud model not hooked. Hook an OpenAI or Claude model first");
    // `has_monitoring = resource or connectivity`, then tested for truth itself.
    nb::object has_monitoring = self.attr("_has_resource_monitor");
    if (!bridge::truth(has_monitoring)) has_monitoring = self.attr("_has_connectivity_monitor");
    if (!bridge::truth(has_monitoring))
        bridge::raise(PyExc_RuntimeError,
                      "No monitoring agent attached. Hook either ResourceMonitor or ConnectivityAgent first");
    co_return nb::none();
}

/// hook_model once the factory gave `model`: the truth test, the flag, the registry
/// entry and the two managers.
bool store_model(nb::handle self, nb::handle model_type, nb::handle model_name, nb::handle config,
                 nb::handle model) {
    if (!bridge::truth(model)) {
        bridge::log_error(g, bridge::join({bridge::new_str("Failed to create model: "), bridge::format(model_type),
                                           bridge::new_str(":"), model_name}));
        return false;
    }
    // ModelType is read anew for each test, as a global is.
    if (bridge::compare(model_type, g.get("ModelType").attr("OLLAMA"), Py_EQ)) {
        self.attr("_has_local_model") = true;
    } else if (bridge::compare(model_type, g.get("ModelType").attr("OPENAI"), Py_EQ) ||
               bridge::compare(model_type, g.get("ModelType").attr("CLAUDE"), Py_EQ)) {
        self.attr("_has_cloud_model") = true;
    }
    nb::str model_id = bridge::join({bridge::format(bridge::enum_value(model_type)), bridge::new_str(":"), model_name});
    if (PyObject_SetItem(self.attr("models").ptr(), model_id.ptr(), model.ptr()) < 0) bridge::raise_pending();
    self.attr("execution_manager").attr("register_model")(model);
    nb::object add_model = self.attr("config_manager").attr("add_model");
    nb::object type_value = bridge::enum_value(model_type);
    // Read after the factory call, so a change the factory made is what gets recorded.
    add_model(type_value, model_name, nb::arg("endpoint") = entry_or_none(config, "endpoint"),
              nb::arg("api_key") = entry_or_none(config, "api_key"));
    bridge::log_info(g, bridge::join({bridge::new_str("Successfully hooked model: "), model_id}));
    return true;
}

bridge::Coroutine hook_model(nb::object self, nb::object model_type, nb::object model_name, nb::object endpoint,
                             nb::object api_key, bridge::Kwargs kwargs) {
    nb::dict config = bridge::new_dict();
    nb::object pending;  // what create_model returned, to be awaited
    nb::object error;    // the ordinary exception that ended the hook
    try {
        config["type"] = model_type;
        config["name"] = model_name;
        for (auto [key, value] : kwargs) config[key] = value;
        if (non_empty(endpoint)) config["endpoint"] = endpoint;
        if (non_empty(api_key)) config["api_key"] = api_key;
        // The factory is made on first use, with no suspension between test and store.
        if (!readable(self, "model_factory")) self.attr("model_factory") = g.get("ModelFactory")();
        pending = self.attr("model_factory").attr("create_model")(config);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e)) throw;
        error = caught(e);
    }
    if (!error.is_valid()) {
        bridge::Outcome made = co_await bridge::try_await(std::move(pending));
        if (!made) {
            if (!bridge::is_ordinary(made.error)) made.raise();
            error = made.error;
        } else {
            try {
                co_return nb::bool_(store_model(self, model_type, model_name, config, made.value));
            } catch (nb::python_error& e) {
                if (!bridge::is_ordinary(e)) throw;
                error = caught(e);
            }
        }
    }
    bridge::Handling handling(error);
    bridge::log_error(g, bridge::join({bridge::new_str("Error hooking model "), model_name, bridge::new_str(": "), bridge::str(error)}));
    co_return nb::bool_(false);
}

/// Holds a scheduled initialisation task on the client until it is done: asyncio keeps
/// only a weak reference to a task. What `create_task` gave is never looked at otherwise,
/// so anything that is not an asyncio future (a replaced `create_task`) is left alone.
void hold_task(nb::handle self, nb::handle task) {
    nb::object future = bridge::check(PyImport_ImportModule("asyncio")).attr("Future");
    if (!is_instance(task, future)) return;
    nb::object tasks = attr_or_null(self, "_init_tasks");
    if (!tasks.is_valid()) {
        tasks = bridge::check(PySet_New(nullptr));
        self.attr("_init_tasks") = tasks;
    }
    tasks.attr("add")(task);
    task.attr("add_done_callback")(tasks.attr("discard"));
}

bool hook_agent(nb::object self, nb::object agent) {
    if (!readable(agent, "name") || !readable(agent, "check")) {
        bridge::log_error(g, bridge::new_str("Invalid agent: Must have 'name' and 'check' methods"));
        return false;
    }
    try {
        nb::object create_task = g.get("asyncio").attr("create_task");
        hold_task(self, create_task(agent.attr("initialize")()));
        if (is_instance(agent, g.get("ResourceMonitor"))) {
            self.attr("_has_resource_monitor") = true;
        } else if (is_instance(agent, g.get("BaseConnectivityAgent"))) {
            self.attr("_has_connectivity_monitor") = true;
        }
        nb::object agents = self.attr("agents");
        if (PyObject_SetItem(agents.ptr(), agent.attr("name").ptr(), agent.ptr()) < 0) bridge::raise_pending();
        self.attr("execution_manager").attr("register_agent")(agent);
        bridge::log_info(g, bridge::join({bridge::new_str("Successfully hooked agent: "), bridge::str(agent.attr("name"))}));
        return true;
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e)) throw;
        bridge::log_error(g, bridge::join({bridge::new_str("Error hooking agent: "), bridge::error_text(e)}));
        return false;
    }
}

/// The first agent of the registry, in its order, that is a BaseConnectivityAgent.
nb::object first_connectivity_agent(nb::handle self) {
    nb::object agents = self.attr("agents").attr("values")();
    for (nb::handle agent : agents)
        if (is_instance(agent, g.get("BaseConnectivityAgent"))) return nb::borrow(agent);
    return nb::object();
}

bridge::Coroutine get_connectivity_metrics(nb::object self) {
    nb::object pending;
    nb::object error;
    try {
        nb::object agent = first_connectivity_agent(self);
        if (!agent.is_valid() || !bridge::truth(agent)) {
            bridge::log_warning(g, bridge::new_str("No connectivity agent found"));
            co_return nb::none();
        }
        pending = agent.attr("measure_connection_metrics")();
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e)) throw;
        error = caught(e);
    }
    if (!error.is_valid()) {
        bridge::Outcome measured = co_await bridge::try_await(std::move(pending));
        if (measured) {
            PyObject* r = measured.value.ptr();
            if (PyDict_CheckExact(r) || r == Py_None) co_return measured.value;
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(r)->tp_name);
            error = nb::steal(bridge::fetch_error());
        } else {
            if (!bridge::is_ordinary(measured.error)) measured.raise();
            error = measured.error;
        }
    }
    bridge::Handling handling(error);
    bridge::log_error(g, bridge::join({bridge::new_str("Error getting connectivity metrics: "), bridge::str(error)}));
    co_return nb::none();
}

struct Registry {
    const char* attribute;
    const char* done;    // success line prefix
    const char* failed;  // error line prefix
};

constexpr Registry registries[] = {
    {"models", "Shutdown model: ", "Error shutting down model "},
    {"agents", "Shutdown agent: ", "Error shutting down agent "},
};

bridge::Coroutine shutdown(nb::object self) {
    for (const Registry& registry : registries) {
        // A snapshot, so entries hooked or removed meanwhile do not disturb the walk.
        nb::object entries = bridge::check(PySequence_List(self.attr(registry.attribute).attr("items")().ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
            auto [key, entry] = bridge::unpack2(PyList_GET_ITEM(entries.ptr(), i));
            nb::object pending;
            nb::object error;
            try {
                pending = entry.attr("shutdown")();
            } catch (nb::python_error& e) {
                if (!bridge::is_ordinary(e)) throw;
                error = caught(e);
            }
            if (!error.is_valid()) {
                bridge::Outcome done = co_await bridge::try_await(std::move(pending));
                if (!done) {
                    if (!bridge::is_ordinary(done.error)) done.raise();
                    error = done.error;
                }
            }
            if (!error.is_valid()) {
                try {
                    if (PyObject_DelItem(self.attr(registry.attribute).ptr(), key.ptr()) < 0) bridge::raise_pending();
                    bridge::log_info(g, bridge::join({bridge::new_str(registry.done), bridge::str(key)}));
                } catch (nb::python_error& e) {
                    if (!bridge::is_ordinary(e)) throw;
                    error = caught(e);
                }
            }
            if (error.is_valid()) {
                bridge::Handling handling(error);
                bridge::log_error(g, bridge::join({bridge::new_str(registry.failed), bridge::str(key), bridge::new_str(": "),
                                                   bridge::str(error)}));
            }
        }
    }
    co_return nb::none();
}

void check_for_updates(nb::object self) {
    (void)self;
    try {
        nb::list names = bridge::new_list();
        names.append("check_for_updates");
        nb::object root = bridge::check(PyImport_ImportModuleLevel("quenda", nullptr, nullptr, names.ptr(), 0));
        nb::object update_check = root.attr("check_for_updates");
        nb::object threading = bridge::check(PyImport_ImportModule("threading"));
        threading.attr("Thread")(nb::arg("target") = update_check, nb::arg("daemon") = true).attr("start")();
    } catch (nb::python_error& e) {
        // The update check is a courtesy: failing to start it never concerns the caller.
        if (!bridge::is_ordinary(e)) throw;
    }
}

}  // namespace

BRIDGE_MODULE(keystone, m, g) {
    bridge::import_module(m, "os", "os");
    bridge::import_module(m, "asyncio", "asyncio");
    bridge::import_module(m, "logging", "logging");
    bridge::import_from(m, g, "models.base", 2, {"BaseModel", "ModelType"});
    bridge::import_from(m, g, "models.factory", 2, {"ModelFactory"});
    bridge::import_from(m, g, "agents.base", 2, {"BaseAgent"});
    bridge::import_from(m, g, "agents.resource_monitor", 2, {"ResourceMonitor"});
    bridge::import_from(m, g, "agents.connectivity", 2, {"BaseConnectivityAgent"});
    bridge::import_from(m, g, "config.manager", 2, {"ConfigManager"});
    bridge::import_from(m, g, "sessions.manager", 2, {"SessionManager"});
    bridge::import_from(m, g, "core.execution", 2, {"ExecutionManager"});
    m.attr("logger") = g.get("logging").attr("getLogger")(g.module_name());

    nb::object cls =
        bridge::Class(g, "QuendaKeystone", "Client that hooks local and cloud models and monitoring agents.")
        .def<keystone_init>("__init__",
                            {{bridge::arg("self"), bridge::opt("host", Kind::Str, bridge::new_str("localhost")),
                              bridge::opt("port", Kind::Int, nb::int_(4321)),
                              bridge::opt("config_path", Kind::Str, nb::none())}},
                            "Set up the client's managers and registries and start the update check.")
        .def<validate_requirements>("_validate_requirements", {{bridge::arg("self")}},
                                    "Raise RuntimeError unless a local model, a cloud model and a monitoring "
                                    "agent are hooked.")
        .def<hook_model>("hook_model",
                         {{bridge::arg("self"), bridge::arg("model_type"), bridge::arg("model_name", Kind::Str),
                           bridge::opt("endpoint", Kind::Str, nb::none()),
                           bridge::opt("api_key", Kind::Str, nb::none())},
                          true},
                         "Create a model through the model factory and register it; True when hooked.")
        .def<hook_agent>("hook_agent", {{bridge::arg("self"), bridge::arg("agent")}},
                         "Register a monitoring agent and schedule its initialisation; True when hooked.")
        .def<get_connectivity_metrics>("get_connectivity_metrics", {{bridge::arg("self")}},
                                       "Metrics of the first connectivity agent, or None.")
        .def<shutdown>("shutdown", {{bridge::arg("self")}}, "Shut down every model, then every agent.")
        .def<check_for_updates>("_check_for_updates", {{bridge::arg("self")}},
                                "Run the package's update check in a daemon thread.")
        .finish(m);

    // The annotations of the methods, built from the typing module as its own imports
    // would give them; the module binds no typing names.
    nb::object typing = nb::module_::import_("typing");
    nb::object Optional = typing.attr("Optional"), Any = typing.attr("Any");
    nb::handle none = Py_None, text = (PyObject*)&PyUnicode_Type;
    nb::object optional_text = Optional[text];
    bridge::annotate(cls.attr("__init__"), {{"host", text},
                                            {"port", (PyObject*)&PyLong_Type},
                                            {"config_path", optional_text},
                                            {"return", none}});
    bridge::annotate(cls.attr("_validate_requirements"), {{"return", none}});
    bridge::annotate(cls.attr("hook_model"), {{"model_type", g.get("ModelType")},
                                              {"model_name", text},
                                              {"endpoint", optional_text},
                                              {"api_key", optional_text},
                                              {"kwargs", Any},
                                              {"return", (PyObject*)&PyBool_Type}});
    bridge::annotate(cls.attr("hook_agent"), {{"agent", g.get("BaseAgent")}, {"return", (PyObject*)&PyBool_Type}});
    nb::object metrics = Optional[typing.attr("Dict")[nb::make_tuple(text, Any)]];
    bridge::annotate(cls.attr("get_connectivity_metrics"), {{"return", metrics}});
    bridge::annotate(cls.attr("shutdown"), {{"return", none}});
    bridge::annotate(cls.attr("_check_for_updates"), {{"return", none}});
}
