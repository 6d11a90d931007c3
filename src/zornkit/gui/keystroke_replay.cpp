// zornkit.keystroke_replay: a text shown character by character, as if typed.
// `human_delay_chars` draws one delay per character up front with the shared
// `random.uniform` (digits and repeated characters get a factor of their own),
// so a seeded run repeats; `TypingPlayer` plays the pairs on a daemon thread,
// reporting the text typed so far after each character and the whole text at
// the end. Callbacks run on that thread; the caller passes Tk work on itself.
#include "core/core.h"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.keystroke_replay";
constexpr zk::ModuleState state{kModule};
constexpr double kStopWait = 2.0;

// A bound in milliseconds: a number truncated to an integer; anything else is refused.
nb::object bound_ms(nb::handle value, const char *arg) {
    if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr()))
        zk::raise_arg_type(arg, "a number", value);
    return zk::checked(PyNumber_Long(value.ptr()));
}

nb::object uniform(nb::handle a, nb::handle b) {
    return zk::module_attr("random", "uniform")(a, b);
}

nb::object times(nb::handle a, nb::handle b) { return zk::checked(PyNumber_Multiply(a.ptr(), b.ptr())); }

bool is_ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

nb::list human_delay_chars(nb::handle text, nb::handle min_arg, nb::handle max_arg) {
    zk::require_str(text, "text");
    nb::object lo = bound_ms(min_arg, "min_ms"), hi = bound_ms(max_arg, "max_ms");
    nb::object thousand = nb::float_(1000.0);
    nb::object digit_lo = nb::float_(0.85), digit_hi = nb::float_(1.15);
    nb::object repeat_lo = nb::float_(0.7), repeat_hi = nb::float_(1.0);
    nb::list pairs;
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        nb::object base = zk::checked(PyNumber_TrueDivide(uniform(lo, hi).ptr(), thousand.ptr()));
        if (is_ascii_digit(c))
            base = times(base, uniform(digit_lo, digit_hi));
        if (i > 0 && PyUnicode_ReadChar(text.ptr(), i - 1) == c)
            base = times(base, uniform(repeat_lo, repeat_hi));
        nb::object ch = zk::checked(PyUnicode_Substring(text.ptr(), i, i + 1));
        pairs.append(nb::make_tuple(ch, base));
    }
    return pairs;
}

bool event_set(nb::handle event) { return zk::truthy(event.attr("is_set")()); }

// The body of one playback thread. It tests the stop event of its own play(),
// so a thread that outlives stop()'s wait never types beside the next one.
void play_thread(nb::handle player, nb::handle pairs, nb::handle stop) {
    nb::object sleep = zk::module_attr("time", "sleep");
    nb::object typed = nb::str("");
    // The pairs come from a replaceable hook: each item is held while the
    // callbacks and the sleep run, and unpacked as `ch, delay = item` would.
    bool stopped = false;
    zk::for_each_in_list(pairs, [&](nb::handle item) {
        if (event_set(stop)) {
            stopped = true;
            return false;
        }
        auto [ch, delay] = zk::unpack_pair(item);
        typed = zk::checked(PyUnicode_Concat(typed.ptr(), ch.ptr()));
        nb::getattr(player, "_on_partial")(typed);
        // A negative delay (negative bounds) waits nothing.
        if (PyObject_RichCompareBool(delay.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
            delay = nb::float_(0.0);
        if (PyErr_Occurred())
            zk::rethrow();
        sleep(delay);
        return true;
    });
    if (stopped || event_set(stop))
        return;
    nb::object done = nb::getattr(player, "_on_complete");
    if (!done.is_none())
        done(typed);
}

struct TypingPlayer {};

void player_init(nb::pointer_and_handle<TypingPlayer> self, nb::handle on_partial, nb::handle on_complete) {
    new (self.p) TypingPlayer();
    nb::setattr(self.h, "_on_partial", on_partial);
    nb::setattr(self.h, "_on_complete", on_complete);
    nb::setattr(self.h, "_stop", zk::module_attr("threading", "Event")());
    nb::setattr(self.h, "_thread", nb::none());
}

void player_stop(nb::handle self) {
    nb::getattr(self, "_stop").attr("set")();
    nb::object thread = nb::getattr(self, "_thread");
    if (thread.is_none() || !zk::truthy(thread.attr("is_alive")()))
        return;
    // Called from a callback, the playback thread cannot wait for itself.
    if (thread.ptr() == zk::module_attr("threading", "current_thread")().ptr())
        return;
    thread.attr("join")(kStopWait);
}

nb::object player_play(nb::args args, nb::kwargs kwargs) {
    // full_text by position or by name; every other keyword goes to human_delay_chars.
    Py_ssize_t given = PyTuple_Size(args.ptr());
    int named = PyDict_Contains(kwargs.ptr(), nb::str("full_text").ptr());
    if (named < 0)
        zk::rethrow();
    if (given < 1 || given + named != 2)
        zk::raise_type_error("play() takes exactly one argument, full_text");
    nb::object self = args[0], full_text;
    if (named) {
        full_text = kwargs["full_text"];
        kwargs = nb::borrow<nb::kwargs>(zk::checked(PyDict_Copy(kwargs.ptr())));
        PyDict_DelItemString(kwargs.ptr(), "full_text");
    } else {
        full_text = args[1];
    }
    zk::require_str(full_text, "full_text");
    player_stop(self);
    nb::object stop = zk::module_attr("threading", "Event")();
    nb::setattr(self, "_stop", stop);
    nb::object pairs = zk::checked(PyObject_Call(state("human_delay_chars").ptr(),
                                                 nb::make_tuple(full_text).ptr(), kwargs.ptr()));
    nb::object body = zk::module_attr("functools", "partial")(state("_play_thread"), self, pairs,
                                                                stop);
    nb::object thread = zk::module_attr("threading", "Thread")(nb::arg("target") = body, nb::arg("daemon") = true);
    nb::setattr(self, "_thread", thread);
    thread.attr("start")();
    return nb::none();
}

}  // namespace

// Public names, in this order: human_delay_chars, TypingPlayer (__init__, stop,
// play); _play_thread, the body of a playback thread.
NB_MODULE(keystroke_replay, m) {
    m.def("human_delay_chars", &human_delay_chars, nb::arg("text").none(), nb::kw_only(),
          nb::arg("min_ms").none() = 35, nb::arg("max_ms").none() = 120,
          "One (character, delay in seconds) pair per character, drawn with random.uniform.");

    nb::class_<TypingPlayer>(m, "TypingPlayer", nb::dynamic_attr(),
                             "Plays a text character by character on a daemon thread.")
        .def("__init__", &player_init, nb::arg("on_partial").none(), nb::arg("on_complete").none() = nb::none())
        .def("stop", [](nb::handle self) { player_stop(self); },
             "Stops the playback and waits for its thread at most 2.0 seconds.")
        .def("play", &player_play, "play(full_text, *, min_ms=35, max_ms=120): stops the playback in progress "
                                   "and plays the text on a new thread.");

    m.def("_play_thread", &play_thread, nb::arg("player").none(), nb::arg("pairs").none(), nb::arg("stop").none());
}
