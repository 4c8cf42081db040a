// quenda.cli.commands.agents: the `agents` command group and the console output it prints.
#include "bridge/bridge.h"

#include <algorithm>
#include <string>
#include <utility>

namespace nb = nanobind;
using namespace bridge::literals;

namespace {

bridge::Globals g;

// ---------------------------------------------------------------------------
// Python building blocks
// ---------------------------------------------------------------------------

/// `Fore.<name>` and `Style.<name>` as an f-string places them: the module global read at
/// each use, then its attribute, which colorama keeps in the object's own namespace and
/// which is remembered while the object's class and namespace keep their version tags.
nb::str fore(PyObject* name) { return bridge::format(bridge::remembered_attr(g.get("Fore"_n), name)); }
nb::str style(PyObject* name) { return bridge::format(bridge::remembered_attr(g.get("Style"_n), name)); }

/// `print`, read at each line as Python reads the name: the module's namespace, then the
/// builtins. Called as `print()(line)`, it is read before the line is made, as a call reads
/// its function before its argument.
bridge::Function print() { return bridge::Function(bridge::builtin(g, "print"_n)); }

/// `f"\n{Fore.BLUE}{Style.BRIGHT}{text}{Style.RESET_ALL}"`, the make-up of a header line.
nb::str header_line(nb::handle text) {
    return bridge::join({"\n"_n, fore("BLUE"_n), style("BRIGHT"_n), bridge::format(text), style("RESET_ALL"_n)});
}

/// Adds `f"{header:<{width}}"` to the header row. A text is filled out with spaces; anything
/// else goes through its own `__format__` with "<width", and its errors.
void add_left_aligned(bridge::Joined& row, nb::handle header, Py_ssize_t width) {
    if (PyUnicode_CheckExact(header.ptr())) return row.add(header, width);
    nb::str left = bridge::new_str(("<" + std::to_string(width)).c_str());
    row.add(bridge::check(PyObject_Format(header.ptr(), left.ptr())));
}

// ---------------------------------------------------------------------------
// Console output
// ---------------------------------------------------------------------------

void print_header(nb::handle text) { print()(header_line(text)); }

void print_success(nb::handle text) {
    print()(bridge::join({fore("GREEN"_n), bridge::format(text), style("RESET_ALL"_n)}));
}

void print_warning(nb::handle text) {
    print()(bridge::join({fore("YELLOW"_n), bridge::format(text), style("RESET_ALL"_n)}));
}

void print_error(nb::handle text) {
    print()(bridge::join({fore("RED"_n), style("BRIGHT"_n), bridge::format(text), style("RESET_ALL"_n)}));
}

void print_info(nb::handle text) {
    print()(bridge::join({fore("CYAN"_n), bridge::format(text), style("RESET_ALL"_n)}));
}

/// An exact int, float or text, whose text form is fixed by its value.
bool plain_text_form(nb::handle o) {
    return PyFloat_CheckExact(o.ptr()) || PyLong_CheckExact(o.ptr()) || PyUnicode_CheckExact(o.ptr());
}

void print_table(nb::handle title, nb::handle headers, nb::handle rows) {
    print()(header_line(title));

    bridge::SmallVector<Py_ssize_t, 8> col_widths;
    for (nb::handle header : bridge::each(headers)) col_widths.push_back(bridge::length(header));
    // The text of each cell of the first pass, kept for the second where the same cell
    // comes again and is an exact int, float or text (whose text cannot differ).
    bridge::SmallVector<std::pair<nb::object, nb::str>, 32> seen;
    for (nb::handle row : bridge::each(rows)) {
        std::size_t i = 0;
        for (nb::handle cell : bridge::each(row)) {
            if (i >= col_widths.size()) bridge::raise(PyExc_IndexError, "list index out of range");
            nb::str text = bridge::format(cell);
            col_widths[i] = std::max(col_widths[i], bridge::length(text));
            seen.emplace_back(nb::borrow(cell), std::move(text));
            ++i;
        }
    }

    // Headers and cells are paired with the widths as zip() pairs them: the shorter side ends the line.
    bridge::Joined header_row(" | "_n);
    std::size_t i = 0;
    for (nb::handle header : bridge::each(headers)) {
        if (i == col_widths.size()) break;
        add_left_aligned(header_row, header, col_widths[i++]);
    }
    print()(bridge::join({fore("CYAN"_n), header_row.text(), style("RESET_ALL"_n)}));

    Py_ssize_t rule = 3 * (bridge::length(headers) - 1);
    for (Py_ssize_t width : col_widths) rule += width;
    print()(bridge::join({bridge::fill('-', rule)}));

    bridge::Joined row_str(" | "_n);
    std::size_t k = 0;  // the place in `seen` of this row's first cell
    for (nb::handle row : bridge::each(rows)) {
        row_str.clear();
        i = 0;
        for (nb::handle cell : bridge::each(row)) {
            if (i == col_widths.size()) break;
            bool known = k + i < seen.size() && seen[k + i].first.is(cell) && plain_text_form(cell);
            row_str.add(known ? seen[k + i].second : bridge::format(cell), col_widths[i]);
            ++i;
        }
        k += i;
        print()(row_str.text());
    }
}

void print_panel(nb::handle title, nb::handle content) {
    nb::object lines = bridge::call_method(content, "split"_n, "\n"_n);
    Py_ssize_t title_length = bridge::length(title);
    Py_ssize_t longest = 0;
    for (nb::handle line : bridge::each(lines)) longest = std::max(longest, bridge::length(line));
    Py_ssize_t width = std::max(title_length, longest) + 4;

    print()(bridge::join({"\n"_n, fore("BLUE"_n), style("BRIGHT"_n), "┌─"_n, bridge::format(title),
                             bridge::fill(U'─', width - title_length - 3), "┐"_n, style("RESET_ALL"_n)}));
    for (nb::handle line : bridge::each(lines)) {
        Py_ssize_t padding = width - bridge::length(line) - 4;
        print()(bridge::join({fore("BLUE"_n), style("BRIGHT"_n), "│"_n, style("RESET_ALL"_n), " "_n,
                                 bridge::format(line), bridge::fill(' ', padding), " "_n, fore("BLUE"_n),
                                 style("BRIGHT"_n), "│"_n, style("RESET_ALL"_n)}));
    }
    print()(bridge::join({fore("BLUE"_n), style("BRIGHT"_n), "└"_n, bridge::fill(U'─', width - 2), "┘"_n,
                             style("RESET_ALL"_n)}));
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

/// `print_error(f"{prefix}{e}")` then `sys.exit(1)`, in the handler of the exception `e`:
/// a command that could not do its work ends its process with status 1.
[[noreturn]] void report(PyObject* prefix, nb::handle e) {
    bridge::Handling handling(e);
    g.get("print_error"_n)(bridge::join({prefix, bridge::format(e)}));
    PyErr_SetObject(PyExc_SystemExit, nb::int_(1).ptr());
    bridge::raise_pending();
}

/// `f"{metrics.get(key, default)}"`.
nb::str metric_text(nb::handle metrics, PyObject* key, PyObject* fallback) {
    return bridge::format(bridge::get_or(metrics, key, fallback));
}

/// The part of run_connectivity_metrics's guard after the awaits.
nb::object show_connectivity_metrics(nb::handle metrics) {
    if (bridge::truth(metrics)) {
        nb::list rows = bridge::new_list();
        for (nb::handle item : bridge::each(bridge::call_method(metrics, "items"_n))) {
            auto [key, value] = bridge::unpack2(item);
            bridge::append(rows, bridge::list_of({key, value}));
        }
        g.get("print_table"_n)("Connectivity Metrics"_n, bridge::list_of({"Metric"_n, "Value"_n}), rows);
    } else {
        g.get("print_warning"_n)("No connectivity metrics available."_n);
    }
    return nb::none();
}

/// The part of run_resource_check's guard after the metrics are awaited.
nb::object show_resource_overview(nb::handle metrics) {
    if (bridge::truth(metrics)) {
        nb::str content = bridge::join({"Connection Type: "_n, metric_text(metrics, "connection_type"_n, "Unknown"_n),
                                        "\nBandwidth: "_n, metric_text(metrics, "bandwidth"_n, "N/A"_n),
                                        " Mbps\nLatency: "_n, metric_text(metrics, "latency"_n, "N/A"_n),
                                        " ms\nPacket Loss: "_n, metric_text(metrics, "packet_loss"_n, "N/A"_n),
                                        "%"_n});
        g.get("print_panel"_n)("System Resource Overview"_n, content);
    } else {
        g.get("print_warning"_n)("Unable to retrieve resource metrics."_n);
    }
    return nb::none();
}

bridge::Coroutine run_connectivity_metrics() {
    // try: ... except Exception as e: print_error(...), each step taken while the last succeeded.
    bridge::Outcome step = bridge::attempt([] { return g.get("setup_client"_n)(); });
    if (step) step = co_await bridge::attempt_await(std::move(step.value));  // client
    if (step) step = bridge::attempt([&] { return bridge::call_method(step.value, "get_connectivity_metrics"_n); });
    if (step) step = co_await bridge::attempt_await(std::move(step.value));  // metrics
    if (step) step = bridge::attempt([&] { return show_connectivity_metrics(step.value); });
    if (!step) report("Connectivity metrics error: "_n, step.error);
    co_return nb::none();
}

bridge::Coroutine run_resource_check() {
    bridge::Outcome step = bridge::attempt([] { return g.get("setup_client"_n)(); });
    if (step) step = co_await bridge::attempt_await(std::move(step.value));  // client
    if (step) step = bridge::attempt([&] {
        g.get("print_header"_n)("Performing system resource check..."_n);
        return bridge::call_method(step.value, "get_connectivity_metrics"_n);
    });
    if (step) step = co_await bridge::attempt_await(std::move(step.value));  // metrics
    if (step) step = bridge::attempt([&] { return show_resource_overview(step.value); });
    if (!step) report("Resource check error: "_n, step.error);
    co_return nb::none();
}

void agents_group() {}

/// Hands a new coroutine function object to the runner, as a nested `async def` would be.
void run_command(const char* name, const char* qualname, bridge::Impl impl) {
    nb::object fn = bridge::make_function(g, {name, qualname, nullptr, {}, impl, true});
    g.get("handle_async_command"_n)(fn);
}

void connectivity_metrics() {
    run_command("run_connectivity_metrics", "connectivity_metrics.<locals>.run_connectivity_metrics",
                &bridge::detail::impl<run_connectivity_metrics>);
}

void resource_check() {
    run_command("run_resource_check", "resource_check.<locals>.run_resource_check",
                &bridge::detail::impl<run_resource_check>);
}

/// A callback of no parameters, as click receives a decorated function.
template <auto F> nb::object callback(const char* name, const char* doc) {
    return bridge::make_function(g, {name, nullptr, doc, {}, &bridge::detail::impl<F>, false});
}

}  // namespace

BRIDGE_MODULE(agents, m, g) {
    bridge::import_module(m, "click", "click");
    bridge::import_module(m, "colorama", "colorama");
    bridge::import_from(m, g, "colorama", 0, {"Fore", "Style"});
    bridge::import_from(m, g, "quenda.cli.utils", 0, {"setup_client", "handle_async_command"});
    bridge::call_method(g.get("colorama"_n), "init"_n);

    nb::object lines[] = {
        bridge::def<print_header>(m, g, "print_header", {{bridge::arg("text")}}, "Print a header with formatting"),
        bridge::def<print_success>(m, g, "print_success", {{bridge::arg("text")}}, "Print success message"),
        bridge::def<print_warning>(m, g, "print_warning", {{bridge::arg("text")}}, "Print warning message"),
        bridge::def<print_error>(m, g, "print_error", {{bridge::arg("text")}}, "Print error message"),
        bridge::def<print_info>(m, g, "print_info", {{bridge::arg("text")}}, "Print information with cyan color"),
    };
    nb::object table = bridge::def<print_table>(m, g, "print_table",
                                                {{bridge::arg("title"), bridge::arg("headers"), bridge::arg("rows")}},
                                                "Print a simple table");
    nb::object panel = bridge::def<print_panel>(m, g, "print_panel", {{bridge::arg("title"), bridge::arg("content")}},
                                                "Print a simple panel with a title and content");

    // The annotations of the print functions: `object` where any value is printed by its
    // text form, builtin generics, and collections.abc's Iterable, held here only.
    nb::handle none = Py_None, any = (PyObject*)&PyBaseObject_Type, text = (PyObject*)&PyUnicode_Type;
    for (const nb::object& fn : lines) bridge::annotate(fn, {{"text", any}, {"return", none}});
    nb::object Iterable = nb::module_::import_("collections.abc").attr("Iterable");
    nb::object text_list = nb::handle((PyObject*)&PyList_Type)[text];
    nb::object text_tuple = nb::handle((PyObject*)&PyTuple_Type)[nb::make_tuple(text, nb::ellipsis())];
    nb::object headers = bridge::check(PyNumber_Or(text_list.ptr(), text_tuple.ptr()));
    nb::object rows = Iterable[Iterable[any]];
    bridge::annotate(table, {{"title", any}, {"headers", headers}, {"rows", rows}, {"return", none}});
    bridge::annotate(panel, {{"title", text}, {"content", text}, {"return", none}});

    // @click.group(name="agents"), then @agents_group.command("connectivity") and ("resource").
    nb::object group = bridge::call_kw(bridge::getattr(g.get("click"_n), "group"_n), "name"_kw = "agents"_n);
    m.attr("agents_group") = group(callback<agents_group>("agents_group", "Manage and interact with Quenda agents"));
    nb::object command = bridge::call_method(g.get("agents_group"_n), "command"_n, "connectivity"_n);
    m.attr("connectivity_metrics") =
        command(callback<connectivity_metrics>("connectivity_metrics", "Retrieve current connectivity metrics"));
    command = bridge::call_method(g.get("agents_group"_n), "command"_n, "resource"_n);
    m.attr("resource_check") = command(callback<resource_check>("resource_check", "Perform a system resource check"));
}
