// bridge: the state each loaded module owns, and the memories its read sites keep in it.
// Modules never include this file themselves; bridge.h does, for its inline fast paths.
#pragma once

#include "bridge/compat.h"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

// What the shared bridge library offers its modules. nanobind's types are hidden, and
// a function taking one would be hidden too without this.
#define BRIDGE_API __attribute__((visibility("default")))

namespace bridge::detail {

// ---------------------------------------------------------------------------
// Read sites
// ---------------------------------------------------------------------------
// A read site is one place in the code that reads a global, an attribute or an item (as a
// LOAD_GLOBAL or LOAD_ATTR instruction is). Each site of each kind has a number, given once
// when the library holding it loads, and each module's state keeps one memory per site, so
// that no two sites evict each other and what a read costs does not depend on where objects
// happen to lie in memory.

enum class SiteKind : unsigned { Global, Item, Attr, Display, count };

/// The number of the next site of `kind`, process-wide.
BRIDGE_API unsigned next_site(SiteKind kind) noexcept;

/// The number of the site `Where` (a type unique to one place in the code).
template <SiteKind K, class Where> inline const unsigned site = next_site(K);

/// `global(name)` found the name in the module's namespace, or (with `builtin` set) in its
/// builtins while the namespace lacked it.
struct GlobalSeen {
    PyObject* key;  // null: empty
    PyObject* value;  // borrowed, held by the unchanged dict it was found in
    bool builtin;
#if BRIDGE_VERSION_TAGS
    uint64_t globals_version, builtins_version;
#endif
};

/// `dict[key]` of a dict whose keys are all exact texts.
struct ItemSeen {
    PyObject* dict;  // null: empty
    PyObject* key;
    PyObject* value;  // borrowed
#if BRIDGE_VERSION_TAGS
    uint64_t version;
#endif
};

/// `obj.name` found in a class's own namespace (no metaclass hook, no descriptor), or in an
/// object's namespace dict, its class leaving the name to it.
struct AttrSeen {
    PyObject* name;   // null: empty
    PyObject* owner;  // the class read, or the type of the object read
    PyObject* dict;   // the object's namespace; null for a class's own attribute
    PyObject* value;  // borrowed, held by the unchanged class or namespace
    unsigned int owner_version, meta_version;  // the tags of the class and its metaclass, or of the type
#if BRIDGE_VERSION_TAGS
    uint64_t dict_version;
#endif
#if BRIDGE_FRESH_READS
    // Where the namespace's changes are not all seen, what is remembered is where the value
    // lives: it is read from the namespace under `key` (the name, or `_value_`) at each use.
    PyObject* key;
    bool fresh;
#endif
};

/// The memory of one site: a few entries (as a polymorphic inline cache), the oldest replaced
/// once all are taken. Each entry notes which entry was found after it last time, and a look
/// starts there: a site that reads the same thing at each call, or its keys in the same order
/// (a policy's thresholds, say), finds each at the first try, whatever it read before.
template <class Entry> struct SiteMemory {
    static constexpr unsigned ways = 8;
    unsigned char used = 0, next = 0;
    unsigned char start = 0;          // where the next look starts
    unsigned char last = 0;           // the entry found last
    unsigned char then[ways] = {};    // for each entry, the one found after it last time
    // Entries replaced since the last find. A site that keeps replacing what it remembered
    // reads more different things than it can hold (a dict of many keys read key by key):
    // it stops remembering, as the interpreter's own caches give up on such a site.
    unsigned char replaced = 0;
    static constexpr unsigned char gives_up = 2 * ways;
    // Where namespaces are watched, an object's namespace is remembered on the second read of
    // the same object only, so that objects read once (a record handed to a call) cost no watch.
    PyObject* candidate = nullptr;  // compared by identity only
    Entry entries[ways] = {};

    /// Whether a new entry may be taken.
    bool remembers() const { return replaced < gives_up; }
    /// The entry to fill with what a read found; it becomes the one found last.
    Entry& take() {
        unsigned n;
        if (used < ways) {
            n = used++;
        } else {
            ++replaced;
            n = next;
            next = (unsigned char)((next + 1) % ways);
        }
        if (used > 1) then[last] = (unsigned char)n;
        then[n] = (unsigned char)n;
        last = start = (unsigned char)n;
        return entries[n];
    }
    /// Found at entry `i` by the first try.
    void found(unsigned i) {
        last = (unsigned char)i;
        start = then[i];
    }
    /// Found at entry `i` after the first try missed.
    void found_later(unsigned i) {
        then[last] = (unsigned char)i;
        replaced = 0;
        found(i);
    }
};

/// The memories of every site of one kind, one per site number; none where the state
/// remembers nothing.
template <class Entry> class Sites {
public:
    Sites() = default;
    Sites(const Sites&) = delete;
    Sites& operator=(const Sites&) = delete;
    ~Sites() { delete[] data_; }
    void resize(std::size_t n) {
        delete[] data_;
        data_ = n ? new Entry[n]() : nullptr;
        size_ = (unsigned)n;
    }
    /// The memory of site `i`, or null where there is none.
    Entry* at(unsigned i) { return i < size_ ? data_ + i : nullptr; }
    /// The same, or an empty memory (which matches nothing) where there is none.
    Entry& memory(unsigned i) { return i < size_ ? data_[i] : empty_; }
    Entry* begin() { return data_; }
    Entry* end() { return data_ + size_; }

private:
    Entry* data_ = nullptr;
    unsigned size_ = 0;
    Entry empty_{};
};

/// The rest of a look through a site's memory, after its first entry missed.
template <class Entry, class Obj, class Key> [[gnu::noinline]] PyObject* recall_rest(SiteMemory<Entry>& m, const Obj& obj, Key key) {
    unsigned i = m.start;
    for (unsigned k = 1; k < m.used; ++k) {
        if (++i == m.used) i = 0;
        if (PyObject* v = recall(m.entries[i], obj, key)) {
            m.found_later(i);
            return v;
        }
    }
    return nullptr;
}

/// What the site remembers of `obj` and `key`, or null. The entry after the one found last
/// is tried first, in line; the others out of line. (`recall` of each kind of
/// entry is defined beside the read it serves.)
template <class Entry, class Obj, class Key>
[[gnu::always_inline]] inline PyObject* recall_at(Sites<SiteMemory<Entry>>& sites, unsigned site, const Obj& obj, Key key) {
    // An empty entry matches nothing, so a memory with none used needs no test of its own.
    SiteMemory<Entry>& m = sites.memory(site);
    unsigned i = m.start;
    if (PyObject* v = recall(m.entries[i], obj, key)) {
        m.found(i);
        return v;
    }
    return m.used > 1 ? recall_rest(m, obj, key) : nullptr;
}

/// What a dict display of one site keeps: its first dict, with the values that keeping
/// changes nothing for (texts, None, True, False) and None for the others.
struct DisplaySeen {
    static constexpr std::size_t capacity = 8;
    PyObject* kept = nullptr;  // owned, never changed once set
    std::size_t size = 0;
    PyObject* keys[capacity] = {};
    PyObject* values[capacity] = {};  // borrowed from kept
};

/// A record class (a dataclass) that the module made at load, with what it takes to know
/// that calling it still does nothing but run its generated __init__.
struct Record {
    PyObject* cls_ref = nullptr;   // weak references, compared by identity only
    PyObject* init_ref = nullptr;
    PyObject* code = nullptr;      // the generated __init__'s code (owned)
    PyObject* fields = nullptr;    // the field names in order (a tuple, owned)
    PyObject* kwnames = nullptr;   // a call's keyword names found to be the fields (kept for good)
    unsigned int checked = 0;      // the class's tag when last found unchanged
    PyObject* checked_init = nullptr;  // borrowed: the unchanged class holds it
};

// ---------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------

/// The state of one loaded module object. Its functions hold it (as a Python function holds
/// its `__globals__`), so it lives while any of them can run; it is collected with them.
struct State {
    PyObject* object = nullptr;    // the Python object that owns this state (borrowed)
    PyObject* anchor = nullptr;    // what nanobind keeps for the module (owned)
    PyObject* dict = nullptr;      // the module's namespace (owned, traversed)
    PyObject* builtins = nullptr;  // the builtins its functions read (owned, traversed)
    PyObject* enum_value = nullptr;  // enum.Enum's `value` property, once looked up (owned)
    std::string name;              // the module's dotted name
    Sites<SiteMemory<GlobalSeen>> globals;
    Sites<SiteMemory<ItemSeen>> items;
    Sites<SiteMemory<AttrSeen>> attrs;
    Sites<DisplaySeen> displays;
    std::vector<Record> records;
    PyObject* no_arguments = nullptr;  // () (owned)
};

/// The state of the module whose code runs on this thread: set by every call of a bridge
/// function and every resumption of a coroutine it made, and while a module loads.
/// initial-exec and constinit: a use is a plain load of the thread pointer.
extern BRIDGE_API __attribute__((tls_model("initial-exec"))) constinit thread_local State* current_state;

inline State& state() { return *current_state; }

}  // namespace bridge::detail
