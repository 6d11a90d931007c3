// Scales (a double variable, float bounds) and spin boxes (a string variable,
// bounds passed as the props give them).
#include "native.h"


namespace leaf {

namespace {

nb::object prop_or(nb::handle pr, const char *key, nb::handle fallback) { return zk::get_or(pr, key, fallback); }

}  // namespace

// The lower bound is read first because it is also the last resort for the start value: with from
// = 10, no stored component value and no default, the variable starts at 10.0. A start outside the
// bounds is not clamped here.
bool build_scale(Native &n) {
    nb::object low = zk::to_float(prop_or(n.pr, "from", nb::int_(0)));
    nb::object high = zk::to_float(prop_or(n.pr, "to", nb::int_(100)));
    nb::object start = zk::to_float(initial_value(n, low));
    nb::object var = new_var("DoubleVar", n.parent, start);
    // Taken from n.cp rather than n.pr, so a text value is already a lower-case Tk word. The key
    // must then be dropped in converted(), which raises on an option set twice.
    nb::object orient = zk::get_or(n.cp, "orient", zk::make_str("horizontal"));
    nb::object scale = Options()
                           .set("from", low)
                           .set("to", high)
                           .set("orient", orient)
                           .set("variable", var)
                           .set("length", whole_or(n.pr, "length", 200))
                           .converted(n.cp, {"orient"})
                           .create(n.cls, n.parent);
    keep_var(scale, var);
    bind_component(n, var);
    finalize(n, scale);
    return true;
}

// The start value becomes text, so a missing from gives "0". Unlike from and to, width is no meta
// key and stays among the converted props, hence its place in the dropped list.
bool build_spinbox(Native &n) {
    nb::object low = prop_or(n.pr, "from", nb::int_(0));
    nb::object high = prop_or(n.pr, "to", nb::int_(100));
    nb::object var = new_var("StringVar", n.parent, zk::text_form(initial_value(n, low)));
    nb::object spin = Options()
                          .set("from", low)
                          .set("to", high)
                          .set("textvariable", var)
                          .set("width", whole_or(n.pr, "width", 8))
                          .converted(n.cp, {"width"})
                          .create(n.cls, n.parent);
    keep_var(spin, var);
    bind_component(n, var);
    finalize(n, spin);
    return true;
}

}  // namespace leaf
