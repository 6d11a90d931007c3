// Operations on Python text shared by the modules: trimming the text form of a
// value, prefix and suffix tests, replace and join. They stay in Python
// strings, so any text the JSON reader hands out (lone surrogates included)
// goes through unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace zk {
namespace nb = nanobind;

// str(value).strip(): the trimmed text form, trimmed the way Python trims.
nb::str trimmed_text(nb::handle value);
// True when `value` is a str that begins with `prefix`; false for anything else.
bool starts_with(nb::handle value, std::string_view prefix);
bool starts_with(nb::handle value, nb::handle prefix);   // prefix: a str
// True when `value` is a str that ends with `suffix`.
bool ends_with(nb::handle value, std::string_view suffix);
// text.replace(old, with) for a str `text` and str `with`.
nb::str replace(nb::handle text, std::string_view old, nb::handle with);
// a + b for two str values.
nb::str concat(nb::handle a, nb::handle b);
// True when `value` is a str equal to the ASCII `word` (any text compares,
// lone surrogates included).
bool is_word(nb::handle value, const char *word);
// True when every dot-separated part of `name` is a Python identifier.
bool is_dotted_name(nb::handle name);

}  // namespace zk
