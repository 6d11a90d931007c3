// Key strings made once: the str of a string literal, interned, made at its
// first use and kept in a small table by the literal's address, so dict keys,
// attribute names and module names fixed in the source are not built, hashed
// and freed again at every look-up.
//
// Only literals (or other arrays of static storage) may be keys: key() takes a
// `const char (&)[N]`, so a pointer — a std::string's c_str() included — never
// reaches the table; a non-const array is refused at compile time.
//
// Lifetime: each module's table is released by a Python atexit callback that
// the module registers at its first key, so no str outlives the interpreter
// (the house rule for static Python handles). Keys asked for after that (by
// code running in the interpreter's teardown) are made and kept again; the
// table then holds them only as raw pointers with no destructor, so nothing
// touches them once the interpreter is gone. One interpreter per process: the
// table is not per sub-interpreter.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zk {
namespace nb = nanobind;

namespace detail {
// The cached str of `text` (`prefixed`: of "zornkit." + text); borrowed.
PyObject *cached_key(const char *text, std::size_t length, bool prefixed);
// A new str of UTF-8 text.
nb::object made_key(const char *text);
// The keys looked up last, by literal address (a direct-mapped cache in front
// of the table): most key() calls are answered here without a call. Filled by
// cached_key, emptied with the table.
struct RecentKey {
    const char *text;
    PyObject *str;
};
constexpr std::size_t kRecentKeys = 512;
extern RecentKey recent_keys[kRecentKeys];
inline RecentKey &recent_key(const char *text) {
    return recent_keys[(reinterpret_cast<std::uintptr_t>(text) >> 2) & (kRecentKeys - 1)];
}
// Enables an overload for C strings given as pointers (made at each call),
// ranked below the literal overloads by partial ordering.
template <typename P>
using if_c_string = std::enable_if_t<std::is_same_v<P, const char *> || std::is_same_v<P, char *>, int>;
}  // namespace detail

// The interned str of a string literal, borrowed (valid until finalisation).
template <std::size_t N>
nb::handle key(const char (&literal)[N]) {
    const detail::RecentKey &recent = detail::recent_key(literal);
    if (recent.text == literal)
        return nb::handle(recent.str);
    return nb::handle(detail::cached_key(literal, N - 1, false));
}
template <std::size_t N>
nb::handle key(char (&)[N]) = delete;  // a buffer's contents may change: not a key

// key() for a name held in a `constexpr const char *` (a module's own name):
// the pointer must point at a literal, as it is cached by that address.
inline nb::handle static_key(const char *literal) {
    const detail::RecentKey &recent = detail::recent_key(literal);
    if (recent.text == literal)
        return nb::handle(recent.str);
    return nb::handle(detail::cached_key(literal, std::strlen(literal), false));
}

// The interned str "zornkit.<literal>", borrowed: a sibling module's name.
template <std::size_t N>
nb::handle sibling_key(const char (&literal)[N]) {
    return nb::handle(detail::cached_key(literal, N - 1, true));
}
template <std::size_t N>
nb::handle sibling_key(char (&)[N]) = delete;

// A key argument of the core helpers: a literal is looked up in the table
// (key()); any other C string is made into a new str at each call.
class KeyName {
public:
    template <std::size_t N>
    KeyName(const char (&literal)[N]) : ptr_(key(literal).ptr()) {}
    template <std::size_t N>
    KeyName(char (&)[N]) = delete;
    template <typename P, detail::if_c_string<P> = 0>
    KeyName(P text) : made_(detail::made_key(text)), ptr_(made_.ptr()) {}

    PyObject *ptr() const { return ptr_; }
    nb::handle handle() const { return nb::handle(ptr_); }

private:
    nb::object made_;
    PyObject *ptr_;
};

}  // namespace zk
