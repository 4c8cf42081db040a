// quenda.models.roster: the catalogue of supported cloud models, per provider.
#include "bridge/bridge.h"

namespace nb = nanobind;
using bridge::Kind;
using namespace bridge::literals;

namespace {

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

/// The table of a lowered provider name, as `{"openai": ..., "claude": ...}.get(lowered)`
/// finds it: both tables are read from the module at each call, so a replaced table
/// is what is handed out; null when the provider has none.
nb::object table_of(nb::handle lowered) {
    nb::object openai = bridge::global("SUPPORTED_OPENAI_MODELS"_n);
    nb::object claude = bridge::global("SUPPORTED_CLAUDE_MODELS"_n);
    // `lowered` is an exact text (str.lower of one), so equality is the dict lookup's.
    if (bridge::text_equal(lowered, "openai"_n)) return openai;
    if (bridge::text_equal(lowered, "claude"_n)) return claude;
    return nb::object();
}

/// What get_roster gives for a provider whose lowered name is `lowered`.
nb::object roster_of(nb::handle lowered) {
    nb::object table = table_of(lowered);
    if (!table.is_valid()) return bridge::new_list();
    // The result is declared a list: None passes, anything else is refused.
    if (!table.is_none() && !PyList_CheckExact(table.ptr()))
        bridge::raise(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(table.ptr())->tp_name);
    return table;
}

/// get_roster(provider) -> the module's table for the provider, or a new empty list.
nb::object get_roster(nb::str provider) { return roster_of(bridge::call_method(provider, "lower"_n)); }

/// is_model_supported(provider, model_name) -> True when the provider's table names the model.
bool is_model_supported(nb::str provider, nb::str model_name) {
    nb::object lowered = bridge::call_method(provider, "lower"_n);
    if (bridge::text_equal(lowered, "ollama"_n)) return true;
    // get_roster(provider), read from the module at each call; while it is still this
    // module's own, the text already lowered serves it.
    nb::object get = bridge::global("get_roster"_n);
    nb::object table = bridge::runs<get_roster>(get) ? roster_of(lowered) : bridge::call(get, provider);
    nb::object it = bridge::iterate(table);
    for (nb::object entry = bridge::next_item(it); entry.is_valid(); entry = bridge::next_item(it)) {
        if (bridge::compare(bridge::item(entry, "name"_n), model_name, Py_EQ)) return true;
    }
    return false;
}

}  // namespace

BRIDGE_MODULE(roster, m) {
    bridge::setattr(m, "SUPPORTED_OPENAI_MODELS"_n, make_table(openai_models));
    bridge::setattr(m, "SUPPORTED_CLAUDE_MODELS"_n, make_table(claude_models));
    nb::object roster = bridge::def<get_roster>(m, "get_roster", {{bridge::arg("provider", Kind::Str)}});
    nb::object supported =
        bridge::def<is_model_supported>(m, "is_model_supported",
                                        {{bridge::arg("provider", Kind::Str), bridge::arg("model_name", Kind::Str)}});

    // list[dict[str, str]] and the other annotations, from the builtin generic types.
    nb::handle text = (PyObject*)&PyUnicode_Type;
    nb::object entry = nb::handle((PyObject*)&PyDict_Type)[nb::make_tuple(text, text)];
    nb::object table = nb::handle((PyObject*)&PyList_Type)[entry];
    bridge::annotate(roster, {{"provider", text}, {"return", table}});
    bridge::annotate(supported, {{"provider", text}, {"model_name", text}, {"return", (PyObject*)&PyBool_Type}});
}
