"""Logger types of the client: the back ends take a LogHub as their hub."""

from zornkit.trace_hub import LogHub

__all__ = ["LogHub"]
