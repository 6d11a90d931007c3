// Text: Python strings made, read and compared. Everything stays a Python str,
// so any text the interpreter holds (lone surrogates included) goes through
// unchanged; UTF-8 is used only for text fixed in the source.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace zk {
namespace nb = nanobind;

nb::str make_str(std::string_view utf8_text);   // a str of UTF-8 text fixed in the source
nb::str text_form(nb::handle value);            // str(value)
nb::str quoted_form(nb::handle value);          // repr() of a str, str() of anything else
nb::str literal(nb::handle value);              // repr(value)
nb::str trimmed_text(nb::handle value);         // str(value).strip()
nb::str stripped(nb::handle text);              // text.strip() of a str
// UTF-8 bytes of a str, for text handed to C++ only (numbers, names of
// files the process opens); text from documents stays a str.
std::string utf8(nb::handle str_value);
// The UTF-8 form of a str, read in place (the interpreter keeps it with the
// str); false for a str that has none (a lone surrogate).
bool utf8_of(nb::handle text, std::string_view &out);
// utf8_of() as a view: empty for anything but a str and for a str without a
// UTF-8 form, which then matches no word of the source.
std::string_view utf8_view(nb::handle value);

// True when `value` is a str that begins with `prefix`; false for anything else.
bool starts_with(nb::handle value, std::string_view prefix);
bool starts_with(nb::handle value, nb::handle prefix);   // prefix: a str
// True when `value` is a str that ends with `suffix`.
bool ends_with(nb::handle value, std::string_view suffix);
bool ends_with(nb::handle value, nb::handle suffix);      // suffix: a str
// text.replace(old, with) for a str `text` and str `with`.
nb::str replace(nb::handle text, std::string_view old, nb::handle with);
// a + b for two str values.
nb::str concat(nb::handle a, nb::handle b);
// True when every dot-separated part of `name` is a Python identifier.
bool is_dotted_name(nb::handle name);
// str.isspace() of a str; str.isdecimal() of a non-empty str.
bool is_space(nb::handle text);
bool is_decimal_digits(nb::handle text);
// True when `value` is a str equal to the UTF-8 text `word` (no encoding of
// the value: any str compares).
bool is_text(nb::handle value, const char *word);
// True when `value` is a str equal to one of the `words`.
bool is_any_text(nb::handle value, std::initializer_list<const char *> words);
// Length of a str.
inline Py_ssize_t text_length(nb::handle text) { return PyUnicode_GetLength(text.ptr()); }
// A str of at most `size` characters: longer text is cut and ends in "…".
nb::str clipped(nb::handle text, Py_ssize_t size);

}  // namespace zk
