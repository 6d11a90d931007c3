// What the four parts of the glue's size rule share (see tk_glue.h): a
// widget reached through its interpreter's call, word sets compared as
// literals, the search for the most that fits, and the Tcl procs both the
// fit and the holds call. Included by those parts only.
#pragma once

#include "core/tk_glue.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zk::tk::sizes {

// Whether the word is one of the literals `words`. The word sets are small and
// read for every option of every widget: each length is known when compiled,
// so a word of another length costs one comparison and no call.
template <std::size_t... N>
bool in(std::string_view word, const char (&...words)[N]) {
    return ((word.size() == N - 1 && std::memcmp(word.data(), words, N - 1) == 0) || ...);
}


// A widget's Tcl command path and its interpreter's call.
struct Widget {
    nb::object call, path;

    nb::object run(std::initializer_list<nb::handle> words) const { return tcl_call(call, words); }
    // `winfo <axis>`: reqwidth/reqheight (asked for) or width/height (given), in pixels.
    long extent(nb::handle axis) const { return nb::cast<long>(run({zk::key("winfo"), axis, path})); }
    // Whether what it asks for is within `most` either way and within
    // kMaxArea in all (::zorn::within, defined with the fit's check).
    bool within(long most = kMaxExtent) const {
        return nb::cast<long>(nb::int_(run({zk::key("::zorn::within"), path, nb::int_(most)}))) == 1;
    }
    void set(nb::handle option, nb::handle value) const { run({path, zk::key("configure"), option, value}); }
    bool exists() const { return nb::cast<long>(run({zk::key("winfo"), zk::key("exists"), path})) == 1; }
    // The option's value, or an empty object when the widget has no such option.
    nb::object get(nb::handle option) const {
        nb::object out;
        skip_tcl_errors([&] { out = run({path, zk::key("cget"), option}); });
        return out;
    }
};

inline bool widget_of(nb::handle widget, Widget &out) {
    nb::object tkapp = optional_attr(widget, "tk");
    nb::object path = optional_attr(widget, "_w");
    if (!tkapp.is_valid() || !path.is_valid() || !PyUnicode_Check(path.ptr()))
        return false;
    out.call = optional_attr(tkapp, "call");
    out.path = path;
    return out.call.is_valid();
}

// The Tk class a tkinter widget was made as ("label", "ttk::frame"); empty
// when it tells none. Valid while `held` is.
inline std::string_view kind_of(nb::handle widget, nb::object &held) {
    held = optional_attr(widget, "widgetName");
    return held.is_valid() && PyUnicode_Check(held.ptr()) ? utf8_view(held.ptr()) : std::string_view();
}

// The largest value in [low, high] that `fits`, given that `low` fits and
// that every value below a fitting one fits too.
template <class Fits>
long most_that_fits(long low, long high, Fits &&fits) {
    while (low < high) {
        long mid = low + (high - low + 1) / 2;
        if (fits(mid))
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

// The procs of the check and the holds: `proc` called for the widget with
// `args`, all of them defined first in an interpreter that has none yet; any
// other error (a widget gone) is raised by the call again.
nb::object run_proc(nb::handle widget, const Widget &w, const char *proc, std::initializer_list<nb::handle> args);
// The Tcl text of the fit's check (::zorn::fit_check), defined with the holds'.
std::string fit_check_script();

}  // namespace zk::tk::sizes
