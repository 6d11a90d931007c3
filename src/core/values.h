// Value helpers beyond core.h: numbers read exactly as integers, literal
// (repr) forms, trimming and sorting. Python semantics throughout.
#pragma once

#include "core/core.h"

namespace zk {

// An int or a float, never a bool (booleans are not numbers here).
bool is_number(nb::handle value);
// A number truncated toward zero: an int as it is, a finite float through
// int(); infinity and not-a-number raise ValueError (never OverflowError).
nb::object truncate_number(nb::handle number);
// Integer form: int as is, bool as 0/1, a finite float truncated, text read by
// int() (sign, blanks and any length allowed, exact); anything else raises
// int()'s TypeError or ValueError.
nb::object integer_form(nb::handle value);
// Text read as an integer: exactly by int() when it is one, else through
// float() and truncated ("3.9" -> 3, "1e3" -> 1000); ValueError otherwise.
nb::object integer_of_text(nb::handle text);
// True when the integer `i` is a valid index of a sequence of n items; `at`
// receives it then.
bool index_in_range(nb::handle i, Py_ssize_t n, Py_ssize_t &at);
// True when `text` is non-empty and every character is a decimal digit.
bool is_decimal_digits(nb::handle text);
std::string literal(nb::handle value);   // repr(value)
nb::str stripped(nb::handle text);       // text.strip()
nb::list sorted_list(nb::handle iterable);  // sorted(iterable)

}  // namespace zk
