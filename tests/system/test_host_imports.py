"""The Python modules of the package import one another one way only: no module imports one
that imports it back, through any chain. Read from the sources: imports inside functions
count (they run when the function does), and so do imports by a constant name."""

import ast
from pathlib import Path

HOST = Path(__file__).resolve().parents[2] / "host"
IMPORT_CALLS = ("import_module", "optional_module", "__import__")


def host_modules() -> dict[str, Path]:
    modules = {}
    for source in (HOST / "zornkit").rglob("*.py"):
        parts = source.relative_to(HOST).with_suffix("").parts
        modules[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = source
    return modules


def _main_block(node: ast.AST) -> bool:
    # Runs only in a program started as a script, a module of its own (`__main__`); the
    # module that others import never runs it.
    test = node.test if isinstance(node, ast.If) else None
    return (isinstance(test, ast.Compare) and isinstance(test.left, ast.Name) and test.left.id == "__name__"
            and [type(op) for op in test.ops] == [ast.Eq] and isinstance(test.comparators[0], ast.Constant)
            and test.comparators[0].value == "__main__")


def _nodes(node: ast.AST):
    for child in ast.iter_child_nodes(node):
        if not _main_block(child):
            yield child
            yield from _nodes(child)


def imports_of(name: str, source: Path) -> set[str]:
    """Every module name that `name` imports, its package's included (`from a import b` imports a and,
    where b is a module, a.b)."""
    package = name if source.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in _nodes(ast.parse(source.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                above = package.rsplit(".", node.level - 1)[0]
                base = f"{above}.{base}" if base else above
            found.add(base)
            found.update(f"{base}.{alias.name}" for alias in node.names)
        elif (isinstance(node, ast.Call) and node.args and isinstance(node.args[0], ast.Constant)
              and isinstance(node.args[0].value, str)
              and getattr(node.func, "attr", getattr(node.func, "id", None)) in IMPORT_CALLS):
            found.add(node.args[0].value)
    return found


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """One chain back to itself for each module that has one."""
    found = []
    for start in sorted(graph):
        paths, seen = [[start]], {start}
        while paths:
            path = paths.pop()
            for nxt in sorted(graph[path[-1]]):
                if nxt == start:
                    found.append(path + [start])
                    paths = []
                    break
                if nxt not in seen:
                    seen.add(nxt)
                    paths.append(path + [nxt])
    return found


def test_no_module_of_the_package_imports_one_that_imports_it_back():
    modules = host_modules()
    graph = {name: {other for other in imports_of(name, source) if other in modules and other != name}
             for name, source in modules.items()}
    # The walk sees what it must: imports of the module itself and inside its functions.
    assert "zornkit.launch" in graph["zornkit.bench"] and "zornkit.bench" in graph["zornkit.programs"]
    assert cycles(graph) == []

