"""Which module looks up which other module by name, read from the C++ sources.

The modules reach each other by name when a function runs (or when they are
loaded), never through includes, so no build tool knows the graph. This reads
it from the sources: the sibling lookups (`sibling("x")`, `optional_sibling`,
`sibling_key`), every string literal that names a module of ours
("zornkit.x", "zornkit.x.attr", "zorn_app_plugin.x"), named constants holding
such a literal (a library header may define one that a module passes to the
importer), and local wrappers that hand a parameter on to a lookup, resolved
through the literals their callers pass. A lookup whose name is none of these
is reported as unresolved, so a new form of lookup cannot slip past.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
PACKAGES = ("zornkit", "zorn_app_plugin")
LIBRARIES = ("core", "specdoc", "guidoc", "wsnet")

# Calls whose first argument names a module: bare sibling names, or full dotted names.
SIBLING_CALLS = ("sibling", "optional_sibling", "sibling_key")
IMPORT_CALLS = ("import_module", "optional_module", "module_attr", "set_module_attr", "PyImport_ImportModule",
                "PyImport_ImportModuleLevel", "PyCapsule_Import", "import_")
LOOKUP_CALL = re.compile(r"(?<![\w.])(?:[\w]+::)*(%s)\s*(?:<[^<>()]*>)?\s*\(" % "|".join(SIBLING_CALLS + IMPORT_CALLS))


def strip_comments(text: str) -> str:
    """The source with comments blanked and string and character literals kept,
    raw strings included; line breaks stay where they were."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.compile(r'R"([^ ()\\\t\n]{0,16})\(').match(text, i)
            end = text.find(")" + m.group(1) + '"', m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(text[i:end])
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


LITERAL = re.compile(r'(?<![\w])(?:u8)?"((?:[^"\\\n]|\\.)*)"')


def literal_at(text: str, pos: int) -> str | None:
    m = LITERAL.match(text, pos)
    return m.group(1) if m else None


def call_args(text: str, open_paren: int) -> list[str]:
    """The top-level arguments of the call whose "(" is at `open_paren`, as written."""
    depth, start, args, i = 0, open_paren + 1, [], open_paren
    while i < len(text):
        c = text[i]
        if c in "\"'":
            m = LITERAL.match(text, i) if c == '"' else re.compile(r"'(?:[^'\\]|\\.)*'").match(text, i)
            i = m.end() if m else i + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[start:i])
                return [a.strip() for a in args]
        elif c == "," and depth == 1:
            args.append(text[start:i])
            start = i + 1
        i += 1
    return [a.strip() for a in args]


def module_names() -> dict[str, str]:
    """Every module of ours by its name in the map ("spec_setup", "ws_client.link",
    "zorn_app_plugin.toolkit_driver"), with its full dotted name."""
    names = {}
    src = REPO / "src" / "zornkit"
    for side in src.iterdir():
        for entry in side.iterdir():
            if entry.name == "ws_client":
                for source in entry.glob("*.cpp"):
                    names[f"ws_client.{source.stem}"] = f"zornkit.ws_client.{source.stem}"
            elif entry.is_dir() or entry.suffix == ".cpp":
                names[entry.stem] = f"zornkit.{entry.stem}"
    host = REPO / "host"
    for package in PACKAGES:
        for source in (host / package).rglob("*.py"):
            parts = source.relative_to(host / package).with_suffix("").parts
            if parts[-1] == "__main__":
                continue
            if parts[-1] == "__init__":
                parts = parts[:-1]
            if not parts:
                continue
            dotted = ".".join((package,) + parts)
            names[dotted.removeprefix("zornkit.")] = dotted
    return names


def module_sources() -> dict[str, list[Path]]:
    """The C++ sources of each extension module, by its name in the map."""
    sources: dict[str, list[Path]] = {}
    for side in (REPO / "src" / "zornkit").iterdir():
        for entry in side.iterdir():
            if entry.name == "ws_client":
                for source in entry.glob("*.cpp"):
                    sources[f"ws_client.{source.stem}"] = [source]
            elif entry.is_dir():
                sources[entry.name] = sorted(p for p in entry.iterdir() if p.suffix in (".cpp", ".h", ".inc"))
            elif entry.suffix == ".cpp":
                sources[entry.stem] = [entry]
    return sources


def library_sources() -> list[Path]:
    return sorted(p for lib in LIBRARIES for p in (REPO / "src" / lib).iterdir() if p.suffix in (".cpp", ".h"))


@dataclass
class Lookups:
    """What a module's sources look up: module name -> where; and what could not be read."""
    found: dict[str, list[str]] = field(default_factory=dict)
    unresolved: list[str] = field(default_factory=list)


DOTTED = re.compile(r"(?:%s)(?:\.\w+)+" % "|".join(PACKAGES))


def resolve_dotted(text: str, modules: dict[str, str], looked_up: bool = False) -> str | None:
    """The map name of the longest module of ours that the dotted name `text`
    names or lies inside ("zornkit.x.attr" -> "x"). A name that is no module
    of ours is None, unless it was handed to an importer (`looked_up`): then it
    stands for itself, so that the map cannot list it."""
    if not DOTTED.fullmatch(text):
        return None
    parts = text.split(".")
    by_full = {full: name for name, full in modules.items()}
    for end in range(len(parts), 1, -1):
        name = by_full.get(".".join(parts[:end]))
        if name is not None:
            return name
    return text if looked_up else None


def constants(texts) -> dict[str, str]:
    """Named C++ constants holding a dotted name of ours (in the library headers,
    for the modules to pass to the importer)."""
    found = {}
    pattern = re.compile(r"\b(\w+)\s*(?:\[\s*\])?\s*(?:=\s*|\{\s*)(?:u8)?\"((?:%s)\.[\w.]+)\"" % "|".join(PACKAGES))
    for text in texts:
        for m in pattern.finditer(text):
            found[m.group(1)] = m.group(2)
    return found


FUNCTION_HEAD = re.compile(r"\b(\w+)\s*(\([^;{}]*\))\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>]+\s*)?$")
LAMBDA_HEAD = re.compile(r"\b(\w+)\s*=\s*\[[^\]]*\]\s*(\([^;{}]*\))\s*(?:mutable\s*)?(?:->\s*[\w:<>]+\s*)?$")
BLOCK_WORDS = ("if", "for", "while", "switch", "catch")


def enclosing_function(text: str, pos: int) -> tuple[str, int] | None:
    """Name and "(" position of the innermost function (or named lambda,
    `auto f = [..](..) {`) whose body holds `pos`."""
    depth, i = 0, pos
    while i > 0:
        i -= 1
        if text[i] == "}":
            depth += 1
        elif text[i] == "{":
            if depth:
                depth -= 1
                continue
            start = max(0, i - 600)
            head = text[start:i]
            m = LAMBDA_HEAD.search(head) or FUNCTION_HEAD.search(head)
            if m and m.group(1) not in BLOCK_WORDS:
                return m.group(1), start + m.start(2)
            # a block inside the function (if, loop, else, try): look further out
    return None


def where(path: Path, text: str, pos: int) -> str:
    shown = path.relative_to(REPO) if path.is_relative_to(REPO) else path.name
    return f"{shown}:{text.count(chr(10), 0, pos) + 1}"


def scan(sources: dict[str, list[Path]], modules: dict[str, str], libraries: list[Path],
         dynamic: dict[tuple[str, str], str] | None = None) -> dict[str, Lookups]:
    """Lookups of every module in `sources`; `dynamic` lists the lookups of names
    that are not ours to know ((module, argument as written) -> why)."""
    texts = {p: strip_comments(p.read_text(encoding="utf-8")) for paths in sources.values() for p in paths}
    named = constants(strip_comments(p.read_text(encoding="utf-8")) for p in libraries)
    dynamic = dynamic or {}
    result = {}
    for module, paths in sources.items():
        seen = Lookups()

        def note(name: str, site: str) -> None:
            if name != module:
                seen.found.setdefault(name, []).append(site)

        module_text = "\n".join(texts[p] for p in paths)
        for path in paths:
            text = texts[path]
            here = lambda pos: where(path, text, pos)  # noqa: E731
            # Every literal naming a module of ours, whatever it is handed to.
            for m in LITERAL.finditer(text):
                name = resolve_dotted(m.group(1), modules)
                if name is not None:
                    note(name, here(m.start()))
            # Constants defined elsewhere (library headers) that hold such a name.
            for constant, dotted in named.items():
                for m in re.finditer(r"\b%s\b" % re.escape(constant), text):
                    note(resolve_dotted(dotted, modules), here(m.start()))
            for m in LOOKUP_CALL.finditer(text):
                kind, open_paren = m.group(1), m.end() - 1
                args = call_args(text, open_paren)
                first = args[0] if args else ""
                value = literal_at(first, 0)
                if value is not None and LITERAL.fullmatch(first):
                    if kind in SIBLING_CALLS:
                        note(resolve_dotted(f"zornkit.{value}", modules, True), here(m.start()))
                    elif resolve_dotted(value, modules) is None and DOTTED.fullmatch(value):
                        note(value, here(m.start()))  # a module of ours that is not there
                    continue  # full dotted names were noted with every literal
                ident = re.fullmatch(r"(?:[\w]+::)*(\w+)(?:\.c_str\(\))?", first)
                if ident and (ident.group(1) in named
                              or re.search(r"\b%s\b[^;\n]*(?:=\s*|\{)\"%s\"" % (ident.group(1), DOTTED.pattern),
                                           module_text)):
                    continue  # a constant naming a module: its literal is noted above
                if (module, first) in dynamic:
                    continue
                # A wrapper handing its parameter on: the literals its callers pass.
                resolved = False
                owner = enclosing_function(text, m.start())
                if ident and owner is not None:
                    function, params_at = owner
                    params = call_args(text, params_at)
                    index = next((k for k, p in enumerate(params) if re.search(r"\b%s\b" % ident.group(1), p)), None)
                    if index is not None:
                        for other in paths:
                            other_text = texts[other]
                            for call in re.finditer(r"(?<![\w.:])%s\s*(?:<[^<>()]*>)?\s*\(" % function, other_text):
                                if call.end() - 1 == params_at and other is path:
                                    continue  # the definition itself
                                passed = call_args(other_text, call.end() - 1)
                                if index < len(passed) and LITERAL.fullmatch(passed[index]):
                                    value = literal_at(passed[index], 0)
                                    dotted = f"zornkit.{value}" if kind in SIBLING_CALLS else value
                                    name = resolve_dotted(dotted, modules, True)
                                    if name is not None:
                                        note(name, f"{where(other, other_text, call.start())} via {function}")
                                        resolved = True
                if not resolved:
                    seen.unresolved.append(f"{here(m.start())}: {kind}({first})")
        result[module] = seen
    return result


def read_map(doc: Path, modules: dict[str, str]) -> tuple[dict[str, set[str]], list[str]]:
    """The table "The calls" of the architecture page: caller -> the modules it lists,
    and the entries that name no module of ours."""
    listed: dict[str, set[str]] = {}
    problems: list[str] = []
    in_table, callers = False, []
    for line in doc.read_text(encoding="utf-8").splitlines():
        if line.startswith("| module | calls"):
            in_table = True
            continue
        if not in_table:
            continue
        if not line.startswith("|"):
            if listed:
                break
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or set(cells[0]) <= set("-: ") and cells[0]:
            continue
        first, calls = cells[0], cells[1]
        if first.startswith("**"):
            continue  # a side's heading
        if first:
            callers = [c.strip().strip("`") for c in first.split(",")]
            for caller in callers:
                if caller not in modules:
                    problems.append(f"caller {caller!r} is no module")
                listed.setdefault(caller, set())
        while re.search(r"\([^()]*\)", calls):  # notes, innermost first
            calls = re.sub(r"\([^()]*\)", "", calls)
        for entry in calls.split(","):
            name = entry.strip().strip("`")
            if name in ("", "—"):  # "—": no lookups
                continue
            if name not in modules:
                problems.append(f"{', '.join(callers)}: {name!r} is no module")
            for caller in callers:
                listed[caller].add(name)
    return listed, problems
