// zornkit.leaf_widget_builders: what the notebook, tree view and formula tree
// sources share. Their module functions take plain arguments (other modules
// call them), so they reach widget_assembly through `assembly_fn`.
#pragma once

#include "native.h"

namespace leaf {

// zornkit.widget_assembly.<name>, looked up at the call.
nb::object assembly_fn(const char *name);

// tree.insert(parent, "end", ...) through the tree's own Tcl command, the
// command Treeview.insert issues, without its option formatting. An empty
// `iid` lets the tree choose the id; `values`, `tags` and `open` are left out
// when empty handles.
void tree_insert(nb::handle tree, nb::handle parent, nb::handle iid, nb::handle text, nb::handle values,
                 nb::handle tags, nb::handle open);
// Deletes every top-level item (with its descendants).
void tree_clear(nb::handle tree);
// Selects and focuses the row named by comp[key] (text form); a row that is
// not in the tree selects nothing.
void select_from_comp(nb::handle tree, nb::handle comp, nb::handle key);

using zk::tk::HostMemberScope;

// notebook.cpp
void mount_notebook(nb::handle gui, nb::handle parent, nb::handle item, nb::handle comp, nb::handle pr,
                    nb::handle layout);
// trees.cpp
void mount_treeview(nb::handle gui, nb::handle parent, nb::handle item, nb::handle comp, nb::handle cls,
                    nb::handle pr, nb::handle layout, nb::handle ck);
void fill_tree(nb::handle tree, nb::handle col_ids, nb::handle static_rows, nb::handle dynamic_rows,
               nb::handle zebra);
// formula_tree.cpp
void populate_formula_tree_classic(nb::handle tree, nb::handle rows);

// The module functions of each source, added in this order by add_themed.
void add_notebook(nb::module_ &m);
void add_trees(nb::module_ &m);
void add_formula_tree(nb::module_ &m);

}  // namespace leaf
