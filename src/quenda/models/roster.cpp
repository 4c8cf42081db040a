// quenda.models.roster: the catalogue of supported cloud models, per provider.
#include "bridge/bridge.h"

namespace nb = nanobind;
using bridge::Kind;

namespace {

bridge::Globals g;

struct Entry {
    const char* name;
    const char* description;
    const char* context_window;
    const char* features;
};

constexpr Entry openai_models[] = {
    {"gpt-4-turbo-preview", "Most capable GPT-4 model", "128K tokens", "Latest model, high accuracy, JSON mode"},
    {"gpt-4", "More capable than GPT-3.5", "8K tokens", "High reasoning, creative tasks"},
    {"gpt-3.5-turbo", "Most capable GPT-3.5 model", "16K tokens", "Fast, cost-effective, good accuracy"},
};

constexpr Entry claude_models[] = {
    {"claude-3-opus-20240229", "Most powerful Claude model", "200K tokens",
     "Complex tasks, code analysis, long-form content"},
    {"claude-3-sonnet-20240229", "Balanced performance model", "200K tokens", "Fast, high quality, good reasoning"},
    {"claude-3-haiku-20240307", "Fastest Claude model", "200K tokens", "Quick responses, everyday tasks"},
};

template <std::size_t N> nb::list make_table(const Entry (&entries)[N]) {
    nb::list table = bridge::new_list();
    for (const Entry& e : entries) {
        nb::dict entry = bridge::new_dict();
        entry["name"] = e.name;
        entry["description"] = e.description;
        entry["context_window"] = e.context_window;
        entry["features"] = e.features;
        table.append(entry);
    }
    return table;
}

/// get_roster(provider) -> the module's table for the provider, or a new empty list.
nb::object get_roster(nb::str provider) {
    // The tables are read from the module on every call, so a replaced table is what is handed out.
    nb::dict providers = bridge::new_dict();
    providers["openai"] = g.get("SUPPORTED_OPENAI_MODELS");
    providers["claude"] = g.get("SUPPORTED_CLAUDE_MODELS");
    nb::object key = provider.attr("lower")();
    PyObject* table = PyDict_GetItemWithError(providers.ptr(), key.ptr());  // borrowed
    if (!table) {
        if (PyErr_Occurred()) bridge::raise_pending();
        return bridge::new_list();
    }
    // The result is declared a list: None passes, anything else is refused.
    if (table != Py_None && !PyList_CheckExact(table))
        bridge::raise(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(table)->tp_name);
    return nb::borrow(table);
}

/// is_model_supported(provider, model_name) -> True when the provider's table names the model.
bool is_model_supported(nb::str provider, nb::str model_name) {
    nb::object lowered = provider.attr("lower")();
    if (PyUnicode_CompareWithASCIIString(lowered.ptr(), "ollama") == 0) return true;
    nb::object table = g.get("get_roster")(provider);
    nb::object it = bridge::check(PyObject_GetIter(table.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        nb::object name = entry["name"];
        if (bridge::compare(name, model_name, Py_EQ)) return true;
    }
    if (PyErr_Occurred()) bridge::raise_pending();
    return false;
}

}  // namespace

BRIDGE_MODULE(roster, m) {
    bridge::init(m);
    g.bind(m);
    m.attr("SUPPORTED_OPENAI_MODELS") = make_table(openai_models);
    m.attr("SUPPORTED_CLAUDE_MODELS") = make_table(claude_models);
    nb::object roster = bridge::def<get_roster>(m, g, "get_roster", {{bridge::arg("provider", Kind::Str)}});
    nb::object supported =
        bridge::def<is_model_supported>(m, g, "is_model_supported",
                                        {{bridge::arg("provider", Kind::Str), bridge::arg("model_name", Kind::Str)}});

    // list[dict[str, str]] and the other annotations, from the builtin generic types.
    nb::handle text = (PyObject*)&PyUnicode_Type;
    nb::object entry = nb::handle((PyObject*)&PyDict_Type)[nb::make_tuple(text, text)];
    nb::object table = nb::handle((PyObject*)&PyList_Type)[entry];
    bridge::annotate(roster, {{"provider", text}, {"return", table}});
    bridge::annotate(supported, {{"provider", text}, {"model_name", text}, {"return", (PyObject*)&PyBool_Type}});
}
