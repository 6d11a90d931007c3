"""Registry of the client's input (request) and output (reply) back ends, by name.

Back-end modules register a factory taking (link, hub) when they are loaded; the
client creates its back ends by the names of its configuration.
"""

from typing import Any, Callable

Factory = Callable[[Any, Any], Any]

_input_backends: dict[str, Factory] = {}
_output_backends: dict[str, Factory] = {}


def _register(table: dict[str, Factory], name: str, factory: Factory) -> None:
    if not isinstance(name, str) or not name:
        raise TypeError(f"backend name must be a non-empty str, not {name!r}")
    if not callable(factory):
        raise TypeError(f"backend factory for {name!r} is not callable")
    table[name] = factory  # a later registration replaces an earlier one


def _create(table: dict[str, Factory], kind: str, name: str, link: Any, hub: Any) -> Any:
    factory = table.get(name) if isinstance(name, str) else None
    if factory is None:
        known = ", ".join(sorted(table)) or "none"
        raise ValueError(f"unknown {kind} backend {name!r} (registered: {known})")
    return factory(link, hub)


def register_input_backend(name: str, factory: Factory) -> None:
    _register(_input_backends, name, factory)


def register_output_backend(name: str, factory: Factory) -> None:
    _register(_output_backends, name, factory)


def create_input(name: str, link: Any, hub: Any) -> Any:
    """A new input back end from the factory registered under `name`."""
    return _create(_input_backends, "input", name, link, hub)


def create_output(name: str, link: Any, hub: Any) -> Any:
    """A new output back end from the factory registered under `name`."""
    return _create(_output_backends, "output", name, link, hub)
