// Small operations on Python text shared by the document modules: trimming the
// text form of a value, prefix tests and joins that stay in Python strings, so
// any text the JSON reader hands out (lone surrogates included) goes through.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace zk {
namespace nb = nanobind;

// str(value).strip(): the trimmed text form, trimmed the way Python trims.
nb::str trimmed_text(nb::handle value);
// str.startswith for a str value and an ASCII/UTF-8 prefix.
bool starts_with(nb::handle str_value, std::string_view prefix);
// a + b for two str values.
nb::str concat(nb::handle a, nb::handle b);
// True when every dot-separated part of `name` is a Python identifier.
bool is_dotted_name(nb::handle name);

}  // namespace zk
