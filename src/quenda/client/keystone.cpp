// quenda.client.keystone: the client that hooks models and monitoring agents into one object.
#include "bridge/bridge.h"

namespace nb = nanobind;
using bridge::Kind;
using namespace bridge::literals;

namespace {

// ---------------------------------------------------------------------------
// Python semantics used below
// ---------------------------------------------------------------------------

bool is_instance(nb::handle obj, nb::handle cls) {
    // PyObject_IsInstance answers -1 with an exception pending when the class's own instance check
    // raises. That case must leave as an error, because `r != 0` would otherwise read -1 as a
    // match.
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) bridge::raise_pending();
    return r != 0;
}

/// Whether `obj.name` can be read: an ordinary failure of the read counts as absence,
/// anything else (an interrupt) propagates.
bool readable(nb::handle obj, PyObject* name) {
    // The attribute is really read, so a property runs its getter here. The value is dropped at
    // once and only the success of the read counts.
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    // The type test has to come before PyErr_Clear, which discards the pending exception.
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they take the raising
    // path.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) bridge::raise_pending();
    PyErr_Clear();
    return false;
}

/// `getattr(obj, name, None)`, with only AttributeError taken as absence (then null).
nb::object attr_or_null(nb::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (!v) {
        // Narrower than readable(): a property that fails with, say, ValueError propagates from
        // here, whereas readable() would report it as absent.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) bridge::raise_pending();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(v);
}

/// A text argument that is present and not empty (the argument is already `str` or `None`).
bool non_empty(nb::handle text) { return PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 0; }

// ---------------------------------------------------------------------------
// QuendaKeystone
// ---------------------------------------------------------------------------

void keystone_init(nb::object self, nb::object host, nb::object port, nb::object config_path) {
    // The whole setup runs inside one attempt, so an error from any step arrives in `made` and is
    // logged once below.
    bridge::Outcome made = bridge::attempt([&] {
        bridge::setattr(self, "host"_n, host);
        bridge::setattr(self, "port"_n, port);
        // Only None selects the default path; an empty string is handed to ConfigManager as it
        // stands. With a home of /home/u the default becomes /home/u/.quenda/config.yaml.
        if (config_path.is_none()) {
            nb::object os = bridge::global("os"_n);
            nb::object path = bridge::getattr(os, "path"_n);
            nb::object home = bridge::call_method(path, "expanduser"_n, "~"_n);
            nb::object default_config_dir = bridge::call_method(path, "join"_n, home, ".quenda"_n);
            // `exist_ok` lets a second client start when the directory is already there. The
            // directory is created only on this default branch, not for a path given by the
            // caller.
            bridge::call_kw(bridge::getattr(os, "makedirs"_n), default_config_dir, "exist_ok"_kw = Py_True);
            config_path = bridge::call_method(path, "join"_n, default_config_dir, "config.yaml"_n);
        }
        // The manager classes are looked up as module globals when a client is made, so a name
        // rebound in the module takes effect for the next client.
        bridge::setattr(self, "config_manager"_n, bridge::call(bridge::global("ConfigManager"_n), config_path));
        bridge::setattr(self, "session_manager"_n, bridge::call(bridge::global("SessionManager"_n)));
        bridge::setattr(self, "models"_n, bridge::new_dict());
        bridge::setattr(self, "agents"_n, bridge::new_dict());
        bridge::setattr(self, "execution_manager"_n, bridge::call(bridge::global("ExecutionManager"_n)));
        // The four flags are what _validate_requirements reads. store_model turns on the model
        // flags and hook_agent the monitor flags, so they must exist before the first hook.
        bridge::setattr(self, "_has_local_model"_n, Py_False);
        bridge::setattr(self, "_has_cloud_model"_n, Py_False);
        bridge::setattr(self, "_has_resource_monitor"_n, Py_False);
        bridge::setattr(self, "_has_connectivity_monitor"_n, Py_False);
        bridge::setattr(self, "current_session_id"_n, Py_None);
        bridge::setattr(self, "is_connected"_n, Py_False);
        // Called through `self`, so an override in a subclass is the one that runs. It comes last,
        // when the attributes above are already in place for such an override to use.
        return bridge::call_method(self, "_check_for_updates"_n);
    });
    if (made) return;
    // The failure is logged and then raised again, so the constructor still fails. hook_model and
    // hook_agent differ here: they log the error and answer False.
    bridge::LoggedError e(made.error, {"Error initializing Quenda client: "_n});
    made.raise();
}

// The checks run in a fixed order and the first one that fails decides the message. With only a
// cloud model hooked, the caller hears about the local model and nothing about monitoring.
bridge::Coroutine validate_requirements(nb::object self) {
    if (!bridge::truth(bridge::getattr(self, "_has_local_model"_n)))
        bridge::raise(PyExc_RuntimeError, "Local model not hooked. Hook an Ollama model first"_n);
    if (!bridge::truth(bridge::getattr(self, "_has_cloud_model"_n)))
        bridge::raise(PyExc_RuntimeError, "Cloud model not hooked. Hook an OpenAI or Claude model first"_n);
    // `has_monitoring = resource or connectivity`, then tested for truth itself.
    nb::object has_monitoring = bridge::getattr(self, "_has_resource_monitor"_n);
    // The connectivity flag is read only when the resource flag is false, which is how Python's
    // `or` evaluates. One kind of monitor is therefore enough.
    if (!bridge::truth(has_monitoring)) has_monitoring = bridge::getattr(self, "_has_connectivity_monitor"_n);
    if (!bridge::truth(has_monitoring))
        bridge::raise(PyExc_RuntimeError,
                      "No monitoring agent attached. Hook either ResourceMonitor or ConnectivityAgent first"_n);
    co_return nb::none();
}

/// `model_type == ModelType.<member>`, ModelType read anew for each test, as a global is.
bool is_model_type(nb::handle model_type, PyObject* member) {
    // This is Python's `==`, so a `model_type` with its own equality decides the answer, and an
    // exception raised by the comparison propagates to the caller.
    return bridge::compare(model_type, bridge::getattr(bridge::global("ModelType"_n), member), Py_EQ);
}

/// hook_model once the factory gave `model`: the truth test, the flag, the registry
/// entry and the two managers.
nb::object store_model(nb::handle self, nb::handle model_type, nb::handle model_name, nb::handle config,
                       nb::handle model) {
    // Falsy covers None as well as an object whose `__bool__` or `__len__` says so. Nothing has
    // been stored at this point, and the False goes back as an ordinary result, so hook_model adds
    // no second error line.
    if (!bridge::truth(model)) {
        bridge::log_error(bridge::join({"Failed to create model: "_n, bridge::format(model_type), ":"_n, model_name}));
        return nb::bool_(false);
    }
    // OLLAMA counts as local, OPENAI and CLAUDE as cloud. A model of another type sets no flag but
    // is still registered below.
    if (is_model_type(model_type, "OLLAMA"_n)) {
        bridge::setattr(self, "_has_local_model"_n, Py_True);
    } else if (is_model_type(model_type, "OPENAI"_n) || is_model_type(model_type, "CLAUDE"_n)) {
        bridge::setattr(self, "_has_cloud_model"_n, Py_True);
    }
    // The key joins the type's value and the name: value "a" and name "b" give "a:b". Hooking the
    // same type and name again therefore replaces the earlier entry in `models`.
    nb::str model_id = bridge::join({bridge::format(bridge::getattr(model_type, "value"_n)), ":"_n, model_name});
    bridge::getattr(self, "models"_n)[model_id] = model;
    bridge::call_method(bridge::getattr(self, "execution_manager"_n), "register_model"_n, model);
    // The method is read before its arguments are collected, in the order in which Python
    // evaluates a call.
    nb::object add_model = bridge::getattr(bridge::getattr(self, "config_manager"_n), "add_model"_n);
    nb::object type_value = bridge::getattr(model_type, "value"_n);
    // Read after the factory call, so a change the factory made is what gets recorded.
    nb::object endpoint = bridge::get_or(config, "endpoint"_n, Py_None);
    // A missing entry is recorded as None. An empty `api_key` argument ends up the same way,
    // because hook_model does not copy empty strings into the config.
    nb::object api_key = bridge::get_or(config, "api_key"_n, Py_None);
    bridge::call_kw(add_model, type_value, model_name, "endpoint"_kw = endpoint, "api_key"_kw = api_key);
    bridge::log_info(bridge::join({"Successfully hooked model: "_n, model_id}));
    return nb::bool_(true);
}

// Three stages share one Outcome: build the config and call the factory, await the model, store
// it. A stage runs only if the one before succeeded, so an error from any of them falls through to
// the single log line at the end. C++ forbids co_await inside a catch handler, and carrying errors
// as values avoids needing one.
bridge::Coroutine hook_model(nb::object self, nb::object model_type, nb::object model_name, nb::object endpoint,
                             nb::object api_key, bridge::Kwargs kwargs) {
    // Declared outside the lambda because store_model reads it again after the factory has
    // finished.
    nb::dict config = bridge::new_dict();
    bridge::Outcome hooked = bridge::attempt([&] {
        config["type"_n] = model_type;
        config["name"_n] = model_name;
        // Merged after `type` and `name`, so extra keywords of those names override the two
        // entries above. The registry key is not affected, since store_model builds it from the
        // `model_type` and `model_name` arguments.
        config.update(kwargs);
        // The explicit arguments are written last and only when they hold text. Passing ""
        // therefore leaves the key out of the config instead of storing an empty value.
        if (non_empty(endpoint)) config["endpoint"_n] = endpoint;
        if (non_empty(api_key)) config["api_key"_n] = api_key;
        // The factory is made on first use, with no suspension between test and store.
        if (!readable(self, "model_factory"_n))
            bridge::setattr(self, "model_factory"_n, bridge::call(bridge::global("ModelFactory"_n)));
        // Whatever object sits in `model_factory` is used, so a factory placed on the client
        // beforehand is kept. The call yields the awaitable for the next stage, not the model
        // itself.
        return bridge::call_method(bridge::getattr(self, "model_factory"_n), "create_model"_n, config);
    });
    // The same variable first holds the awaitable and then the model it produces. The awaitable is
    // moved out before the result is assigned over it.
    if (hooked) hooked = co_await bridge::attempt_await(std::move(hooked.value));
    if (hooked)
        hooked = bridge::attempt([&] { return store_model(self, model_type, model_name, config, hooked.value); });
    // This can be False as well as True: store_model reports a falsy model through its result, not
    // through an error.
    if (hooked) co_return hooked.value;
    bridge::LoggedError logged(hooked.error, {"Error hooking model "_n, model_name, ": "_n});
    co_return nb::bool_(false);
}

/// Holds a scheduled initialisation task on the client until it is done: asyncio keeps
/// only a weak reference to a task. What `create_task` gave is never looked at otherwise,
/// so anything that is not an asyncio future (a replaced `create_task`) is left alone.
void hold_task(nb::handle self, nb::handle task) {
    // Future is taken from a fresh import of asyncio rather than from this module's `asyncio`
    // global, so the test still works when that global has been replaced. asyncio.Task derives
    // from Future, so ordinary tasks pass.
    nb::object future = bridge::getattr(bridge::check(PyImport_Import("asyncio"_n)), "Future"_n);
    if (!is_instance(task, future)) return;
    // The set is made by the first task that needs it, not by `__init__`, so its absence is a
    // normal state here.
    nb::object tasks = attr_or_null(self, "_init_tasks"_n);
    if (!tasks.is_valid()) {
        tasks = bridge::new_set();
        bridge::setattr(self, "_init_tasks"_n, tasks);
    }
    // The task goes into the set before its done callback is attached, so the removal cannot come
    // ahead of the insertion.
    bridge::call_method(tasks, "add"_n, task);
    // asyncio calls the callback with the finished task as its argument, which is just what the
    // set's bound `discard` takes. `discard` also accepts a task that is no longer in the set.
    bridge::call_method(task, "add_done_callback"_n, bridge::getattr(tasks, "discard"_n));
}

// An ordinary function, not a coroutine, but asyncio.create_task needs a running event loop.
// Called without one, it raises RuntimeError, which is logged below and turned into False.
bool hook_agent(nb::object self, nb::object agent) {
    // Only the presence of the two attributes is tested, not whether they can be called. A
    // property that fails with an ordinary exception makes the agent invalid too.
    if (!readable(agent, "name"_n) || !readable(agent, "check"_n)) {
        bridge::log_error("Invalid agent: Must have 'name' and 'check' methods"_n);
        return false;
    }
    bridge::Outcome hooked = bridge::attempt([&] {
        nb::object create_task = bridge::getattr(bridge::global("asyncio"_n), "create_task"_n);
        // Initialisation is only scheduled here. True from this method therefore does not mean
        // that the agent has finished initialising, and a later failure inside `initialize` does
        // not change the result.
        hold_task(self, bridge::call(create_task, bridge::call_method(agent, "initialize"_n)));
        // ResourceMonitor is tested first, so an agent that is an instance of both classes sets
        // the resource flag alone. An agent of neither class sets no flag but is registered all
        // the same.
        if (is_instance(agent, bridge::global("ResourceMonitor"_n))) {
            bridge::setattr(self, "_has_resource_monitor"_n, Py_True);
        } else if (is_instance(agent, bridge::global("BaseConnectivityAgent"_n))) {
            bridge::setattr(self, "_has_connectivity_monitor"_n, Py_True);
        }
        nb::object agents = bridge::getattr(self, "agents"_n);
        // The agent's name is the key, so a second agent with the same name takes the first one's
        // place in the registry.
        agents[bridge::getattr(agent, "name"_n)] = agent;
        bridge::call_method(bridge::getattr(self, "execution_manager"_n), "register_agent"_n, agent);
        nb::object name = bridge::getattr(agent, "name"_n);
        bridge::log_info(bridge::join({"Successfully hooked agent: "_n, bridge::str(name)}));
        return nb::none();
    });
    if (hooked) return true;
    bridge::LoggedError e(hooked.error, {"Error hooking agent: "_n});
    return false;
}

/// The first agent of the registry, in its order, that is a BaseConnectivityAgent.
nb::object first_connectivity_agent(nb::handle self) {
    // The registry is created as a dict, which keeps insertion order, so "first" means the agent
    // whose name was hooked earliest. Replacing an agent under an existing name keeps that name's
    // position.
    nb::object agents = bridge::call_method(bridge::getattr(self, "agents"_n), "values"_n);
    for (nb::handle agent : agents)
        if (is_instance(agent, bridge::global("BaseConnectivityAgent"_n))) return nb::borrow(agent);
    // A null object, not None, stands for "no such agent". The caller has to test is_valid()
    // before using it.
    return nb::object();
}

/// The declared result `Optional[Dict[str, Any]]`: an exact dict or None passes.
nb::object dict_or_none(nb::handle result) {
    // The check is exact, so a dict subclass such as OrderedDict is refused as well. The TypeError
    // is raised inside get_connectivity_metrics' attempt, so the user of that method sees a log
    // line and None.
    PyObject* r = result.ptr();
    if (!PyDict_CheckExact(r) && r != Py_None)
        bridge::raise(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(r)->tp_name);
    return nb::borrow(result);
}

// `measured` passes through three states: an error, a success holding null (no agent, already
// warned about), or a success holding something to await. A missing agent, a failed measurement
// and a result of the wrong type all end in None for the caller; the log tells them apart.
bridge::Coroutine get_connectivity_metrics(nb::object self) {
    // The measurement to await, or null once the warning is written.
    bridge::Outcome measured = bridge::attempt([&] {
        nb::object agent = first_connectivity_agent(self);
        // The agent's own truth value counts too: one that evaluates to false is treated as if
        // none had been found.
        if (!agent.is_valid() || !bridge::truth(agent)) {
            bridge::log_warning("No connectivity agent found"_n);
            return nb::object();
        }
        return bridge::call_method(agent, "measure_connection_metrics"_n);
    });
    // This has to precede the await, since the null that marks a missing agent cannot be awaited.
    if (measured && !measured.value.is_valid()) co_return nb::none();
    if (measured) measured = co_await bridge::attempt_await(std::move(measured.value));
    // The type check gets its own attempt so that its TypeError is logged like a failed
    // measurement.
    if (measured) measured = bridge::attempt([&] { return dict_or_none(measured.value); });
    if (measured) co_return measured.value;
    bridge::LoggedError e(measured.error, {"Error getting connectivity metrics: "_n});
    co_return nb::none();
}

bridge::Coroutine shutdown(nb::object self) {
    // One row per registry, so a single loop body serves both models and agents with their own log
    // texts.
    struct Registry {
        PyObject* attribute;
        PyObject* done;    // success line prefix
        PyObject* failed;  // error line prefix
    };
    // The row order is the shutdown order: the walk over the models is finished before the first
    // agent is touched.
    const Registry registries[] = {
        {"models"_n, "Shutdown model: "_n, "Error shutting down model "_n},
        {"agents"_n, "Shutdown agent: "_n, "Error shutting down agent "_n},
    };
    for (const Registry& registry : registries) {
        // A snapshot, so entries hooked or removed meanwhile do not disturb the walk.
        nb::object entries = bridge::check(
            PySequence_List(bridge::call_method(bridge::getattr(self, registry.attribute), "items"_n).ptr()));
        // The entries are handled one at a time; the next `shutdown` is not called until the
        // current one has ended.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
            auto [key, entry] = bridge::unpack2(PyList_GET_ITEM(entries.ptr(), i));
            // Each entry has its own attempt, so one that fails to shut down is logged and the
            // walk goes on with the next.
            bridge::Outcome done = bridge::attempt([&] { return bridge::call_method(entry, "shutdown"_n); });
            if (done) done = co_await bridge::attempt_await(std::move(done.value));
            if (done) done = bridge::attempt([&] {
                // The entry leaves the registry only after its shutdown succeeded. One whose
                // shutdown failed stays there, so another call to shutdown tries it again.
                nb::del(bridge::getattr(self, registry.attribute)[key]);
                bridge::log_info(bridge::join({registry.done, bridge::str(key)}));
                return nb::none();
            });
            if (done) continue;
            bridge::LoggedError logged(done.error, {registry.failed, key, ": "_n});
        }
    }
    co_return nb::none();
}

void check_for_updates(nb::object self) {
    (void)self;
    // The update check is a courtesy: failing to start it never concerns the caller.
    bridge::attempt([] {
        // A non-empty name list makes the import behave like `from quenda import
        // check_for_updates`: a submodule of that name is loaded if the package has no such
        // attribute. Level 0 makes the import absolute.
        nb::list names = bridge::new_list();
        names.append(nb::handle("check_for_updates"_n));
        nb::object root = bridge::check(PyImport_ImportModuleLevelObject("quenda"_n, nullptr, nullptr, names.ptr(), 0));
        nb::object update_check = bridge::getattr(root, "check_for_updates"_n);
        // A daemon thread does not keep the interpreter alive at exit, so a slow check cannot hold
        // up the end of the program. Errors raised inside the thread do not come back to this
        // function.
        nb::object thread = bridge::call_kw(bridge::getattr(bridge::check(PyImport_Import("threading"_n)), "Thread"_n),
                                            "target"_kw = update_check, "daemon"_kw = Py_True);
        return bridge::call_method(thread, "start"_n);
    });
}

}  // namespace

// The imports come first because the annotations at the end look up ModelType and BaseAgent among
// the names bound here, and the methods look up their classes and modules the same way when they
// run.
BRIDGE_MODULE(keystone, m) {
    bridge::import_module(m, "os", "os");
    bridge::import_module(m, "asyncio", "asyncio");
    bridge::import_module(m, "logging", "logging");
    // Level 2 climbs from quenda.client.keystone to the `quenda` package, so "models.base" means
    // quenda.models.base. Moving this module to another depth would change what these imports
    // resolve to.
    bridge::import_from(m, "models.base", 2, {"BaseModel", "ModelType"});
    bridge::import_from(m, "models.factory", 2, {"ModelFactory"});
    bridge::import_from(m, "agents.base", 2, {"BaseAgent"});
    bridge::import_from(m, "agents.resource_monitor", 2, {"ResourceMonitor"});
    bridge::import_from(m, "agents.connectivity", 2, {"BaseConnectivityAgent"});
    bridge::import_from(m, "config.manager", 2, {"ConfigManager"});
    bridge::import_from(m, "sessions.manager", 2, {"SessionManager"});
    bridge::import_from(m, "core.execution", 2, {"ExecutionManager"});
    bridge::setattr(m, "logger"_n, bridge::get_logger(bridge::module_name()));

    // Each entry ties a C++ function to its Python name and parameters. The parameter order has to
    // match the function's own, and the extra `true` on hook_model goes with its trailing Kwargs
    // parameter.
    nb::object cls =
        bridge::Class("QuendaKeystone", "Client that hooks local and cloud models and monitoring agents.")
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
    nb::object Optional = bridge::getattr(typing, "Optional"_n), Any = bridge::getattr(typing, "Any"_n);
    nb::handle none = Py_None, text = (PyObject*)&PyUnicode_Type;
    nb::object optional_text = Optional[text];
    bridge::annotate(bridge::getattr(cls, "__init__"_n), {{"host", text},
                                            {"port", (PyObject*)&PyLong_Type},
                                            {"config_path", optional_text},
                                            {"return", none}});
    bridge::annotate(bridge::getattr(cls, "_validate_requirements"_n), {{"return", none}});
    // By Python's convention the annotation on `kwargs` describes each extra keyword's value, not
    // the dict that collects them. Annotations only describe the arguments; they do not check
    // them.
    bridge::annotate(bridge::getattr(cls, "hook_model"_n), {{"model_type", bridge::global("ModelType")},
                                              {"model_name", text},
                                              {"endpoint", optional_text},
                                              {"api_key", optional_text},
                                              {"kwargs", Any},
                                              {"return", (PyObject*)&PyBool_Type}});
    bridge::annotate(bridge::getattr(cls, "hook_agent"_n), {{"agent", bridge::global("BaseAgent")}, {"return", (PyObject*)&PyBool_Type}});
    // Spells Optional[Dict[str, Any]]. dict_or_none checks the outer part of this at run time, but
    // not the types of keys and values.
    nb::object metrics = Optional[bridge::getattr(typing, "Dict"_n)[nb::make_tuple(text, Any)]];
    bridge::annotate(bridge::getattr(cls, "get_connectivity_metrics"_n), {{"return", metrics}});
    bridge::annotate(bridge::getattr(cls, "shutdown"_n), {{"return", none}});
    bridge::annotate(bridge::getattr(cls, "_check_for_updates"_n), {{"return", none}});
}
