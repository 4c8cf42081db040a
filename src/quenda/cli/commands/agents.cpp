// quenda.cli.commands.agents: the `agents` command group and the console output it prints.
#include "bridge/bridge.h"

#include <algorithm>
#include <string>
#include <utility>

namespace nb = nanobind;
using namespace bridge::literals;

namespace {

// ---------------------------------------------------------------------------
// Python building blocks
// ---------------------------------------------------------------------------

/// `Fore.<name>` and `Style.<name>` as an f-string places them: the module global read at
/// each use, then its attribute, which colorama keeps in the object's own namespace and
/// which is remembered while the object's class and namespace keep their version tags.
nb::str fore(PyObject* name) { return bridge::format(bridge::getattr(bridge::global("Fore"_n), name)); }
nb::str style(PyObject* name) { return bridge::format(bridge::getattr(bridge::global("Style"_n), name)); }

/// `print`, read at each line as Python reads the name: the module's namespace, then the
/// builtins. Called as `print()(line)`, it is read before the line is made, as a call reads
/// its function before its argument.
bridge::Function print() { return bridge::Function(bridge::global("print"_n)); }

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

void print_table(nb::handle title, nb::handle headers, nb::handle rows) {
    print()(header_line(title));

    bridge::SmallVector<Py_ssize_t, 8> col_widths;
    for (nb::handle header : bridge::each(headers)) col_widths.push_back(bridge::length(header));
    // Each cell is formatted in both passes, as the loops that measure and write it do.
    bridge::Formatted texts;
    for (nb::handle row : bridge::each(rows)) {
        std::size_t i = 0;
        for (nb::handle cell : bridge::each(row)) {
            if (i >= col_widths.size()) bridge::raise(PyExc_IndexError, "list index out of range");
            col_widths[i] = std::max(col_widths[i], bridge::length(texts.first(cell)));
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
    std::size_t k = 0;  // the place among the texts of this row's first cell
    for (nb::handle row : bridge::each(rows)) {
        row_str.clear();
        i = 0;
        for (nb::handle cell : bridge::each(row)) {
            if (i == col_widths.size()) break;
            row_str.add(texts.again(k + i, cell), col_widths[i]);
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
    bridge::global("print_error"_n)(bridge::join({prefix, bridge::format(e)}));
    bridge::raise(PyExc_SystemExit, 1_i);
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
        bridge::global("print_table"_n)("Connectivity Metrics"_n, bridge::list_of({"Metric"_n, "Value"_n}), rows);
    } else {
        bridge::global("print_warning"_n)("No connectivity metrics available."_n);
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
        bridge::global("print_panel"_n)("System Resource Overview"_n, content);
    } else {
        bridge::global("print_warning"_n)("Unable to retrieve resource metrics."_n);
    }
    return nb::none();
}

bridge::Coroutine run_connectivity_metrics() {
    // try: ... except Exception as e: print_error(...), each step taken while the last succeeded.
    bridge::Outcome step = bridge::attempt([] { return bridge::global("setup_client"_n)(); });
    if (step) step = co_await bridge::attempt_await(std::move(step.value));  // client
    if (step) step = bridge::attempt([&] { return bridge::call_method(step.value, "get_connectivity_metrics"_n); });
    if (step) step = co_await bridge::attempt_await(std::move(step.value));  // metrics
    if (step) step = bridge::attempt([&] { return show_connectivity_metrics(step.value); });
    if (!step) report("Connectivity metrics error: "_n, step.error);
    co_return nb::none();
}

bridge::Coroutine run_resource_check() {
    bridge::Outcome step = bridge::attempt([] { return bridge::global("setup_client"_n)(); });
    if (step) step = co_await bridge::attempt_await(std::move(step.value));  // client
    if (step) step = bridge::attempt([&] {
        bridge::global("print_header"_n)("Performing system resource check..."_n);
        return bridge::call_method(step.value, "get_connectivity_metrics"_n);
    });
    if (step) step = co_await bridge::attempt_await(std::move(step.value));  // metrics
    if (step) step = bridge::attempt([&] { return show_resource_overview(step.value); });
    if (!step) report("Resource check error: "_n, step.error);
    co_return nb::none();
}

void agents_group() {}

/// Hands a new coroutine function object to the runner, as a nested `async def` would be.
void run_command(nb::handle fn) { bridge::global("handle_async_command"_n)(fn); }

void connectivity_metrics() {
    run_command(bridge::function<run_connectivity_metrics>(
        "run_connectivity_metrics", "connectivity_metrics.<locals>.run_connectivity_metrics"));
}

void resource_check() {
    run_command(bridge::function<run_resource_check>("run_resource_check",
                                                     "resource_check.<locals>.run_resource_check"));
}

/// A callback of no parameters, as click receives a decorated function.
template <auto F> nb::object callback(const char* name, const char* doc) {
    return bridge::function<F>(name, nullptr, doc);
}

}  // namespace

BRIDGE_MODULE(agents, m) {
    bridge::import_module(m, "click", "click");
    bridge::import_module(m, "colorama", "colorama");
    bridge::import_from(m, "colorama", 0, {"Fore", "Style"});
    bridge::import_from(m, "quenda.cli.utils", 0, {"setup_client", "handle_async_command"});
    bridge::call_method(bridge::global("colorama"_n), "init"_n);

    nb::object lines[] = {
        bridge::def<print_header>(m, "print_header", {{bridge::arg("text")}}, "Print a header with formatting"),
        bridge::def<print_success>(m, "print_success", {{bridge::arg("text")}}, "Print success message"),
        bridge::def<print_warning>(m, "print_warning", {{bridge::arg("text")}}, "Print warning message"),
        bridge::def<print_error>(m, "print_error", {{bridge::arg("text")}}, "Print error message"),
        bridge::def<print_info>(m, "print_info", {{bridge::arg("text")}}, "Print information with cyan color"),
    };
    nb::object table = bridge::def<print_table>(m, "print_table",
                                                {{bridge::arg("title"), bridge::arg("headers"), bridge::arg("rows")}},
                                                "Print a simple table");
    nb::object panel = bridge::def<print_panel>(m, "print_panel", {{bridge::arg("title"), bridge::arg("content")}},
                                                "Print a simple panel with a title and content");

    // The annotations of the print functions: `object` where any value is printed by its
    // text form, builtin generics, and collections.abc's Iterable, held here only.
    nb::handle none = Py_None, any = (PyObject*)&PyBaseObject_Type, text = (PyObject*)&PyUnicode_Type;
    for (const nb::object& fn : lines) bridge::annotate(fn, {{"text", any}, {"return", none}});
    nb::object Iterable = bridge::getattr(nb::module_::import_("collections.abc"), "Iterable"_n);
    nb::object text_list = nb::handle((PyObject*)&PyList_Type)[text];
    nb::object text_tuple = nb::handle((PyObject*)&PyTuple_Type)[nb::make_tuple(text, nb::ellipsis())];
    nb::object headers = bridge::check(PyNumber_Or(text_list.ptr(), text_tuple.ptr()));
    nb::object rows = Iterable[Iterable[any]];
    bridge::annotate(table, {{"title", any}, {"headers", headers}, {"rows", rows}, {"return", none}});
    bridge::annotate(panel, {{"title", text}, {"content", text}, {"return", none}});

    // @click.group(name="agents"), then @agents_group.command("connectivity") and ("resource").
    nb::object group = bridge::call_kw(bridge::getattr(bridge::global("click"_n), "group"_n), "name"_kw = "agents"_n);
    bridge::setattr(m, "agents_group"_n, group(callback<agents_group>("agents_group", "Manage and interact with Quenda agents")));
    nb::object command = bridge::call_method(bridge::global("agents_group"_n), "command"_n, "connectivity"_n);
    bridge::setattr(m, "connectivity_metrics"_n, command(callback<connectivity_metrics>("connectivity_metrics", "Retrieve current connectivity metrics")));
    command = bridge::call_method(bridge::global("agents_group"_n), "command"_n, "resource"_n);
    bridge::setattr(m, "resource_check"_n, command(callback<resource_check>("resource_check", "Perform a system resource check")));
}
