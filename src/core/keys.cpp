/*
 * Maps literal addresses to interned strings through an open-addressed table that owns one
 * reference per filled slot. A miss creates the string, makes sure the atexit release is
 * registered, grows the table if needed and then inserts. Plain keys are also copied into
 * recent_keys, which only borrows from the table, so both must be emptied together.
 */
#include "core/keys.h"

#include "core/errors.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zk::detail {
namespace {

// A null text marks a free slot and ends a probe. The prefixed flag is part of the identity, since
// one literal may have both a plain and a prefixed string.
struct Slot {
    const char *text = nullptr;
    bool prefixed = false;
    PyObject *str = nullptr;  // owned
};

// Open addressing by literal address; at most half full.
std::vector<Slot> table;
std::size_t used = 0;
bool registered = false;

// The mask is the table size minus one, which works only while the size is a power of two.
std::size_t slot_of(const char *text, bool prefixed, std::size_t mask) {
    std::uintptr_t h = reinterpret_cast<std::uintptr_t>(text) * 0x9E3779B97F4A7C15ull + (prefixed ? 1 : 0);
    return (h >> 17) & mask;
}

PyObject *release(PyObject *, PyObject *) {
    // Cleared first, as these entries borrow the references dropped below.
    for (RecentKey &recent : recent_keys)
        recent = RecentKey{nullptr, nullptr};
    std::vector<Slot> held;
    // The table is already empty when the references are dropped, and resetting registered lets a
    // later key register a new release.
    held.swap(table);
    used = 0;
    registered = false;
    for (Slot &slot : held)
        Py_XDECREF(slot.str);
    Py_RETURN_NONE;
}

// Static because the function object keeps a pointer to this definition.
PyMethodDef release_def = {"release_key_table", release, METH_NOARGS, nullptr};

// Hands the table's release to atexit (see keys.h).
void register_release() {
    nb::object fn = checked(PyCFunction_New(&release_def, nullptr));
    nb::object atexit = checked(PyImport_ImportModule("atexit"));
    nb::object done = checked(PyObject_CallMethod(atexit.ptr(), "register", "O", fn.ptr()));
    registered = true;
}

void insert(Slot slot) {
    std::size_t mask = table.size() - 1;
    std::size_t i = slot_of(slot.text, slot.prefixed, mask);
    while (table[i].text)
        i = (i + 1) & mask;
    table[i] = slot;
}

}  // namespace

RecentKey recent_keys[kRecentKeys] = {};

nb::object made_key(const char *text) { return checked(PyUnicode_FromString(text)); }

PyObject *cached_key(const char *text, std::size_t length, bool prefixed) {
    if (!table.empty()) {
        std::size_t mask = table.size() - 1;
        for (std::size_t i = slot_of(text, prefixed, mask); table[i].text; i = (i + 1) & mask)
            if (table[i].text == text && table[i].prefixed == prefixed) {
                // Prefixed strings stay out of this cache: its entries carry no flag, so key()
                // would get the wrong string for the same address.
                if (!prefixed)
                    recent_key(text) = RecentKey{text, table[i].str};
                return table[i].str;
            }
    }
    PyObject *str;
    if (prefixed) {
        std::string full = "zornkit.";
        full.append(text, length);
        str = PyUnicode_InternFromString(full.c_str());
    } else {
        (void) length;
        str = PyUnicode_InternFromString(text);
    }
    if (!str)
        rethrow();
    if (!registered) {
        try {
            register_release();
        } catch (...) {
            // The table does not own the string yet, so a failed registration must drop it here.
            Py_DECREF(str);
            throw;
        }
    }
    // Counts the key about to be added: 64 slots take 32 keys, and the 33rd (66 > 64) doubles the
    // table to 128. Free slots therefore remain, which is what stops the probe loops.
    if (2 * (used + 1) > table.size()) {
        std::vector<Slot> old;
        old.swap(table);
        table.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
        for (const Slot &slot : old)
            if (slot.text)
                insert(slot);
    }
    insert(Slot{text, prefixed, str});
    ++used;
    if (!prefixed)
        recent_key(text) = RecentKey{text, str};
    return str;
}

}  // namespace zk::detail
