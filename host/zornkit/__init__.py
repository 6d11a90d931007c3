"""zornkit: test bench kit for a calculator-style engine and its data-driven Tk front end.

The modules of this package are C++ extension modules; the few Python files beside
them (harness, paths, gui, ws_client helpers) are the host platform's pieces.
"""

__version__ = "0.1.0"
