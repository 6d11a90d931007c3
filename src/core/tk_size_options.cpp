// Size options clamped as they are handed to Tk (see tk_glue.h): sizes in
// pixels, screen distances and lists of them to +-kMaxExtent, the internal
// pads of pack and grid to kMaxPad, font sizes to +-kMaxFontSize.
#include "core/tk_sizes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk::tk {

using sizes::in;

namespace {

// How `options()` clamps an option, by its name: the internal pads of a
// geometry manager (ipadx, ipady: added to the size the widget is given, past
// what it asks for, so kept small enough that both together stay within what
// X draws), a font, or a size or place in pixels (or in characters, which
// `fit` brings down where that is still too much). Every option handed to Tk
// is asked: its first letter picks the few names to compare, so most names
// (text, command, colours) need no comparison at all.
enum class Clamp { none, font, pad, extent };

Clamp clamp_of(std::string_view name) {
    if (name.empty())
        return Clamp::none;
    auto extent_if = [](bool extent) { return extent ? Clamp::extent : Clamp::none; };
    switch (name[0]) {
    case 'a': return extent_if(in(name, "activeborderwidth", "arrowsize"));
    case 'b': return extent_if(in(name, "bd", "borderwidth"));
    case 'e': return extent_if(name == "elementborderwidth");
    case 'f': return name == "font" ? Clamp::font : Clamp::none;
    case 'h': return extent_if(in(name, "height", "highlightthickness", "handlesize", "handlepad"));
    case 'i':
        if (in(name, "ipadx", "ipady"))
            return Clamp::pad;
        return extent_if(in(name, "insertwidth", "insertborderwidth"));
    case 'l': return extent_if(name == "length");
    case 'm': return extent_if(name == "minsize");
    case 'p': return extent_if(in(name, "padx", "pady", "padding"));
    case 'r': return extent_if(name == "rowheight");
    case 's':
        return extent_if(in(name, "sliderlength", "selectborderwidth", "spacing1", "spacing2", "spacing3",
                                  "sashwidth", "sashpad"));
    case 'w': return extent_if(in(name, "width", "wraplength"));
    case 'x':
    case 'y': return extent_if(name.size() == 1);
    default: return Clamp::none;
    }
}

// Pixels per unit of a screen distance, taken high (300 dpi, 4 px per point)
// so that a clamped distance stays within the limit on any screen.
double unit_pixels(char unit) {
    switch (unit) {
    case 'c': return 120.0;
    case 'm': return 12.0;
    case 'i': return 300.0;
    case 'p': return 4.0;
    default: return 1.0;
    }
}

// Tcl's blanks: what separates list words and what its number parsing skips.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view word) {
    while (!word.empty() && is_blank(word.front()))
        word.remove_prefix(1);
    while (!word.empty() && is_blank(word.back()))
        word.remove_suffix(1);
    return word;
}

// A word read as Tcl reads an integer (an int option, a font size): blanks
// around it, a sign, then 0x, 0o or 0b digits, a 0 and octal digits, or
// decimal digits; its magnitude saturates rather than wraps. False when Tcl
// would take no integer from it.
bool tcl_integer(std::string_view word, double &out) {
    word = trimmed(word);
    bool negative = false;
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
        negative = word[0] == '-';
        word.remove_prefix(1);
    }
    int base = 10;
    if (word.size() > 1 && word[0] == '0') {
        char letter = (char) (word[1] | 0x20);
        base = letter == 'x' ? 16 : letter == 'o' ? 8 : letter == 'b' ? 2 : 8;
        word.remove_prefix(base == 8 && letter != 'o' ? 1 : 2);
    }
    if (word.empty())
        return false;
    double value = 0;
    for (char c : word) {
        int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : 99;
        if (digit >= base)
            return false;
        value = value * base + digit;
    }
    out = negative ? -value : value;
    return true;
}

// One of Tk's distance units: c, m, i or p.
bool is_unit_word(std::string_view word) {
    return word.size() == 1 && (word[0] == 'c' || word[0] == 'm' || word[0] == 'i' || word[0] == 'p');
}

// A word read as Tk reads a screen distance: C's strtod (blanks, signs,
// exponents, hex, inf), then an optional unit, blanks allowed around it.
bool tk_distance(std::string_view word, double &out, char &unit) {
    std::string text(word);
    const char *start = text.c_str();
    char *end = nullptr;
    double number = std::strtod(start, &end);
    if (end == start || std::isnan(number))
        return false;
    std::string_view rest = trimmed(end);
    unit = 0;
    if (is_unit_word(rest))
        unit = rest[0];
    else if (!rest.empty())
        return false;
    out = number;
    return true;
}

// One size word ("120", "-4.5", "40c", "0o1750", " 0x10 ") clamped to
// +-limit pixels; false when it is no size or within the limit. Tk reads a
// word as an integer or as a distance by the option, so it is past the limit
// when either reading is; a font size is only ever an integer.
bool clamp_size_word(std::string_view word, double limit, std::string &out, bool integer_only = false) {
    double whole = 0, distance = 0;
    char unit = 0;
    bool is_integer = tcl_integer(word, whole);
    bool is_distance = !integer_only && tk_distance(word, distance, unit);
    double most = limit / unit_pixels(unit);
    bool past_integer = is_integer && std::fabs(whole) > limit;
    bool past_distance = is_distance && std::fabs(distance) > most;
    if (!past_integer && !past_distance)
        return false;
    bool negative = past_distance ? distance < 0 : whole < 0;
    if (!past_distance)
        unit = 0, most = limit;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", negative ? -std::floor(most) : std::floor(most));
    out = buffer;
    if (unit)
        out += unit;
    return true;
}

// The word ranges of a Tcl list of simple words ("{Noto Sans} 12 bold"):
// braced and quoted words taken whole, without nesting.
std::vector<std::pair<size_t, size_t>> words_of(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> words;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_blank(text[at]))
            ++at;
        if (at >= text.size())
            break;
        size_t start = at;
        char close = text[at] == '{' ? '}' : text[at] == '"' ? '"' : 0;
        if (close) {
            size_t found = text.find(close, at + 1);
            at = found == std::string_view::npos ? text.size() : found + 1;
        } else {
            while (at < text.size() && !is_blank(text[at]))
                ++at;
        }
        words.emplace_back(start, at);
    }
    return words;
}

// The text of a list word, without the braces or quotes around it.
std::string_view word_text(std::string_view text, std::pair<size_t, size_t> range) {
    std::string_view word = text.substr(range.first, range.second - range.first);
    if (word.size() >= 2 && ((word.front() == '{' && word.back() == '}') || (word.front() == '"' && word.back() == '"')))
        return word.substr(1, word.size() - 2);
    return word;
}

// A text of sizes ("4 8", "{ 0x10 } 2", or one distance "40 c"), each size
// clamped; an empty object when none changed.
nb::object clamp_distance_text(PyObject *text, double limit, bool integer_only = false) {
    std::string_view all = utf8_view(text);
    if (all.empty() || all.size() > 256)
        return nb::object();
    auto words = words_of(all);
    std::string out;
    bool changed = false;
    size_t copied = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        // A unit may stand apart from its number ("40 c"): read as one distance.
        size_t last = i + 1 < words.size() && is_unit_word(word_text(all, words[i + 1])) ? i + 1 : i;
        std::string_view word = word_text(all, words[i]);
        std::string joined;
        if (last != i)
            joined = std::string(word) + std::string(word_text(all, words[last]));
        std::string clamped;
        if (clamp_size_word(last != i ? std::string_view(joined) : word, limit, clamped, integer_only)) {
            out += all.substr(copied, words[i].first - copied);
            out += clamped;
            copied = words[last].second;
            changed = true;
        }
        i = last;
    }
    if (!changed)
        return nb::object();
    out += all.substr(copied);
    return make_str(out.c_str());
}

// A size value clamped to +-limit: a number, a distance text or a list or
// tuple of them; an empty object when nothing changed.
nb::object clamp_size(PyObject *v, double limit, int depth = 0) {
    if (PyBool_Check(v))
        return nb::object();
    if (PyLong_Check(v)) {
        int overflow = 0;
        long number = PyLong_AsLongAndOverflow(v, &overflow);
        if (number == -1 && PyErr_Occurred())
            rethrow();
        if (overflow > 0 || number > (long) limit)
            return nb::int_((long) limit);
        if (overflow < 0 || number < -(long) limit)
            return nb::int_(-(long) limit);
        return nb::object();
    }
    if (PyFloat_Check(v)) {
        double number = PyFloat_AsDouble(v);
        if (std::isnan(number) || std::fabs(number) <= limit)
            return nb::object();
        return nb::float_(number < 0 ? -limit : limit);
    }
    if (PyUnicode_Check(v))
        return clamp_distance_text(v, limit);
    if ((PyList_Check(v) || PyTuple_Check(v)) && depth < 2) {
        // The items are copied only once one of them changes (pads are pairs
        // of small numbers, read for every widget placed). Reading a number or
        // a text runs no code of the value's own, so the items before the
        // first change are still those already read.
        nb::object items;  // made at the first change
        for_each_in_list(nb::handle(v), [&](Py_ssize_t index, nb::handle item) {
            nb::object clamped = clamp_size(item.ptr(), limit, depth + 1);
            if (clamped.is_valid() && !items.is_valid()) {
                items = checked(PyList_New(0));
                for (Py_ssize_t at = 0; at < index; ++at)
                    checked_int(PyList_Append(items.ptr(), checked(PySequence_GetItem(v, at)).ptr()));
            }
            if (items.is_valid())
                checked_int(PyList_Append(items.ptr(), clamped.is_valid() ? clamped.ptr() : item.ptr()));
        });
        return items.is_valid() ? nb::object(checked(PyList_AsTuple(items.ptr()))) : nb::object();
    }
    return nb::object();
}

// A font description with its size clamped to +-kMaxFontSize: a (family, size,
// ...) list or tuple, or a text in either Tk form ("Family 12 bold",
// "-family F -size 12"); an empty object when nothing changed.
nb::object clamp_font(PyObject *v) {
    const double limit = (double) kMaxFontSize;
    if ((PyList_Check(v) || PyTuple_Check(v)) && PySequence_Size(v) >= 2) {
        nb::object size = checked(PySequence_GetItem(v, 1));
        nb::object clamped = PyUnicode_Check(size.ptr()) ? clamp_distance_text(size.ptr(), limit, true)
                                                          : clamp_size(size.ptr(), limit, 2);
        if (!clamped.is_valid())
            return nb::object();
        nb::object items = checked(PySequence_List(v));
        checked_int(PyList_SetItem(items.ptr(), 1, clamped.release().ptr()));
        return checked(PyList_AsTuple(items.ptr()));
    }
    if (!PyUnicode_Check(v))
        return nb::object();
    std::string_view text = utf8_view(v);
    if (text.empty() || text.size() > 1024)
        return nb::object();
    // A size is an integer: a font name without a digit ("ZornButton",
    // "TkDefaultFont") has none to clamp.
    if (text.find_first_of("0123456789") == std::string_view::npos)
        return nb::object();
    auto words = words_of(text);
    size_t size_word = 1;
    if (!words.empty() && text[words[0].first] == '-') {
        size_word = words.size();
        for (size_t i = 0; i + 1 < words.size(); ++i)
            if (text.substr(words[i].first, words[i].second - words[i].first) == "-size")
                size_word = i + 1;
    }
    if (size_word >= words.size())
        return nb::object();
    auto [from, to] = words[size_word];
    std::string clamped;
    if (!clamp_size_word(word_text(text, words[size_word]), limit, clamped, true))
        return nb::object();
    std::string out(text.substr(0, from));
    out += clamped;
    out += text.substr(to);
    return make_str(out.c_str());
}

}  // namespace

nb::object clamped_option(nb::handle name, nb::handle given) { return clamped_option(utf8_view(name.ptr()), given); }

nb::object clamped_option(std::string_view name, nb::handle given) {
    switch (clamp_of(name)) {
    case Clamp::font: return clamp_font(given.ptr());
    case Clamp::pad: return clamp_size(given.ptr(), (double) kMaxPad);
    case Clamp::extent: return clamp_size(given.ptr(), (double) kMaxExtent);
    case Clamp::none: break;
    }
    return nb::object();
}

}  // namespace zk::tk
