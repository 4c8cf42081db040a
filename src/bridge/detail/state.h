// bridge: the state each loaded module owns, and the memories its read sites keep in it.
// Modules never include this file themselves; bridge.h does, for its inline fast paths.
#pragma once

#include "bridge/compat.h"

#include <nanobind/nanobind.h>

#include <atomic>
#include <cassert>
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
// LOAD_GLOBAL or LOAD_ATTR instruction is). Each site of each kind has a number within its
// library, given once when the library loads, and each state of a module keeps one memory
// per site of the module's library, so that no two sites evict each other and what a read
// costs does not depend on where objects happen to lie in memory.

enum class SiteKind : unsigned { Global, Item, Attr, Display, count };

/// How many sites of each kind a library holds, counted while it loads. Hidden: each shared
/// library (each module's, the bridge's) counts its own, so a module's state needs memories
/// for its own library's sites only, and a site's number always has one there.
struct SiteCounts {
    std::atomic<unsigned> n[(std::size_t)SiteKind::count];
};
inline __attribute__((visibility("hidden"))) constinit SiteCounts library_sites{};

/// The number of a site of no memory: the bridge's own reads, which run for any module.
inline constexpr unsigned no_site = ~0u;

#ifdef BRIDGE_LIBRARY
inline constexpr bool own_sites = false;
#else
inline constexpr bool own_sites = true;
#endif

/// The number of the site `Where` (a type unique to one place in the code).
template <SiteKind K, class Where>
inline __attribute__((visibility("hidden"))) const unsigned site =
    own_sites ? library_sites.n[(std::size_t)K].fetch_add(1, std::memory_order_relaxed) : no_site;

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
    // lives: it is read at each use from its slot of the split namespace (while the namespace
    // shares those values, under those keys), or else from the namespace under `key` (the
    // name, or `_value_`).
    PyObject* key;  // null: not read afresh
#if BRIDGE_SPLIT_VALUES
    PyObject** slot;         // null: read from the namespace
    void* split_values;      // the namespace's values and keys when the slot was found
    void* split_keys;
#endif
#endif
};

/// The memory of one site: a few entries (as a polymorphic inline cache), the oldest replaced
/// once all are taken. Each way notes which way was found after it last time, and a look
/// starts there: a site that reads the same thing at each call, or its keys in the same order
/// (a policy's thresholds, say), finds each at the first try, whatever it read before.
template <class Entry> struct SiteMemory {
    static constexpr unsigned ways = 8;
    struct Way {
        Entry entry{};
        Way* then;  // the way found after this one last time
    };
    Way* last;  // the way found last; a look starts at its `then`
    unsigned char used = 0, next = 0;
    // Entries replaced since the last find. A site that keeps replacing what it remembered,
    // finding none of it, reads more different things than it can hold (a dict of many keys
    // read key by key): it stops remembering, as the interpreter's own caches give up on such
    // a site. One that finds what it remembered between replacements goes on.
    unsigned char replaced = 0;
    static constexpr unsigned char gives_up = 2 * ways;
    // Where namespaces are watched, an object's namespace is remembered on the second read of
    // the same object only, so that objects read once (a record handed to a call) cost no watch.
    PyObject* candidate = nullptr;  // compared by identity only
    Way way[ways];

    // An empty memory looks at its first way, which matches nothing. The ways point at each
    // other, so a memory stays where it was made.
    SiteMemory() : last(way) {
        for (Way& w : way) w.then = &w;
    }
    SiteMemory(const SiteMemory&) = delete;
    SiteMemory& operator=(const SiteMemory&) = delete;

    /// Whether a new entry may be taken.
    bool remembers() const { return replaced < gives_up; }
    /// A read that could have been remembered was not (what it found is not for keeping): it
    /// counts as a replacement, so a site that keeps declining stops trying.
    void declined() {
        if (replaced < gives_up) ++replaced;
    }
    /// The entry to fill with what a read found; it becomes the one found last.
    Entry& take() {
        Way* w;
        if (used < ways) {
            w = &way[used++];
        } else {
            ++replaced;
            w = &way[next];
            next = (unsigned char)((next + 1) % ways);
        }
        if (used > 1) last->then = w;
        w->then = w;
        last = w;
        return w->entry;
    }
    /// Found at `w` by the first try.
    void found(Way* w) {
        last = w;
        replaced = 0;
    }
    /// Found at `w` after the first try missed.
    void found_later(Way* w) {
        last->then = w;
        replaced = 0;
        last = w;
    }
};

/// The memories of every site of one kind of one module's library.
template <class Entry> class Sites {
public:
    Sites() = default;
    Sites(const Sites&) = delete;
    Sites& operator=(const Sites&) = delete;
    ~Sites() { delete[] data_; }
    /// `n` memories, which remember only where `remember` is set (they stay empty otherwise).
    void resize(std::size_t n, bool remember) {
        delete[] data_;
        data_ = n ? new Entry[n]() : nullptr;
        size_ = (unsigned)n;
        remembers_ = remember;
    }
    /// The memory of site `i` where it may remember, or null.
    Entry* at(unsigned i) { return remembers_ && i < size_ ? data_ + i : nullptr; }
    /// The memory of site `i`, one of the library's own sites (each has one, which stays empty
    /// where the state remembers nothing).
    Entry& memory(unsigned i) {
        assert(i < size_);
        return data_[i];
    }
    Entry* begin() { return data_; }
    Entry* end() { return data_ + size_; }

private:
    Entry* data_ = nullptr;
    unsigned size_ = 0;
    bool remembers_ = false;
};

/// The rest of a look through a site's memory, after its first way missed.
template <class Entry, class Obj, class Key> [[gnu::noinline]] PyObject* recall_rest(SiteMemory<Entry>& m, const Obj& obj, Key key) {
    using Way = typename SiteMemory<Entry>::Way;
    Way* const end = m.way + m.used;
    Way* w = m.last->then;
    for (unsigned k = 1; k < m.used; ++k) {
        if (++w == end) w = m.way;
        if (PyObject* v = recall(w->entry, obj, key)) {
            m.found_later(w);
            return v;
        }
    }
    return nullptr;
}

/// What the site remembers of `obj` and `key`, or null. The way after the one found last is
/// tried first, in line; the others out of line. (`recall` of each kind of entry is defined
/// beside the read it serves.)
template <class Entry, class Obj, class Key>
[[gnu::always_inline]] inline PyObject* recall_at(Sites<SiteMemory<Entry>>& sites, unsigned site, const Obj& obj, Key key) {
    // The bridge's own reads serve every module, and have no memory in any.
    if constexpr (!own_sites) return nullptr;
    // An empty way matches nothing, so a memory with none used needs no test of its own.
    SiteMemory<Entry>& m = sites.memory(site);
    auto* w = m.last->then;
    if (PyObject* v = recall(w->entry, obj, key)) {
        m.found(w);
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
