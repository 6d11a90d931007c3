// Menu buttons, option menus, the remaining themed widgets, tree views,
// notebooks and the generic class path. Until their builders are written here,
// these types build nothing and the mounting core shows its placeholder; tree
// views and notebooks go to the module's _mount_treeview / _mount_notebook as
// soon as the module has them.
#include "native.h"

namespace leaf {

namespace {

// The module function `name`, looked up at the call; empty when not there yet.
nb::object own_function(const char *name) {
    nb::object module = zk::sibling("leaf_widget_builders");
    return zk::optional_attr(module, name);
}

}  // namespace

bool build_menubutton(Native &) { return false; }
bool build_optionmenu(Native &) { return false; }
bool build_separator(Native &) { return false; }
bool build_progressbar(Native &) { return false; }
bool build_sizegrip(Native &) { return false; }
bool build_combobox(Native &) { return false; }
bool build_labeledscale(Native &) { return false; }
bool build_generic(Native &) { return false; }

bool build_treeview(Native &n) {
    nb::object mount = own_function("_mount_treeview");
    if (!mount.is_valid())
        return false;
    mount(n.gui, n.parent, n.item, n.comp, n.cls, n.pr, n.layout, n.ck);
    return true;
}

bool build_notebook(Native &n) {
    nb::object mount = own_function("_mount_notebook");
    if (!mount.is_valid())
        return false;
    mount(n.gui, n.parent, n.item, n.comp, n.pr, n.layout);
    return true;
}

void add_themed(nb::module_ &) {}

}  // namespace leaf
