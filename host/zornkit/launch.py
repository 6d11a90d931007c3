"""What every program of the kit does at its edges: Ctrl-C from its first moment
on, and a standard output that is closed or full. The programs' entry points
(zornkit.programs, zornkit.ws_client.__main__) run their mains through `run`;
this module names no program.

Ctrl-C while a program starts. From `hold_interrupts()` until the program's own
handling is in place (`interrupt_noted()` or `end_hold()`), an interrupt is raised
as usual and also noted: one that code of the start-up swallowed is acted on when
the program takes over, and one raised inside an extension module's
initialisation comes back as that module's ImportError, which `interrupted()`
sees through. For the rest of the run, an interrupt raised where Python cannot
pass it on (a weakref callback inside an import only prints "Exception ignored")
is raised again at the next chance instead.

Standard output. `watch_stdout()` makes the first failure to write it end the
program at once, through the cleanup on the way out (an ExitStatus, which code
that handles errors lets pass): a reader that has gone (`| head -1`) ends it
silently with status 141, as a command-line tool killed by SIGPIPE ends; any
other failure (a full disk, /dev/full) in one line naming standard output,
status 1. `output_failure_status()` tells the program's last handler so.

SIGTERM and SIGHUP. `end_on_signals()` (asked of `run` by the programs) makes
them end the program as Ctrl-C does, with 128 + the signal's number as status.
A program whose main thread can be held where no signal reaches it (a window
waiting for its X server) has `end_in_time()` end it from another thread when its
own handling has not ended it in time.

This module imports only modules the interpreter has loaded already (or has built
in): until it has set Ctrl-C up, an interrupt is Python's to report, and that time
is kept short.
"""

import _signal
import _thread
import errno
import io
import os
import sys

PIPE_CLOSED_STATUS = 128 + 13  # the status of a program ended by SIGPIPE
# Signals that end a program as Ctrl-C does (kill, a closed terminal); its status then
# says which, 128 + the signal's number, as for a program the signal killed.
ENDING_SIGNALS = (_signal.SIGTERM, _signal.SIGHUP)


class _StartUp:
    noted = False
    unraisable_hook = None


def _raise_and_note(_signum, _frame):
    _StartUp.noted = True
    raise KeyboardInterrupt


def _unraisable(info) -> None:
    if isinstance(info.exc_value, KeyboardInterrupt) and not sys.is_finalizing():
        # As if Ctrl-C came again, from another thread: raised inside this callback, the
        # interrupt would be lost again.
        try:
            _thread.start_new_thread(_thread.interrupt_main, ())
            return
        except RuntimeError:  # no thread can start
            pass
    _StartUp.unraisable_hook(info)


class _Ending:
    signum = 0
    # The program `run` runs and how its interrupt is told: once, by the program or by
    # `end_in_time`, whichever comes first (the program ends after it).
    program = ""
    on_interrupt = None
    told = False
    telling = _thread.allocate_lock()


def _tell_interrupt() -> bool:
    """Tells the interrupt unless it was told; whether this call told it."""
    with _Ending.telling:
        if _Ending.told:
            return False
        _Ending.told = True
    if _Ending.on_interrupt is not None:
        _Ending.on_interrupt()
    return True


def _end_as_interrupt(signum, frame):
    if not _Ending.signum:
        _Ending.signum = signum
    # Whatever answers Ctrl-C at this moment answers this signal too (the hold, a window's
    # handler, asyncio's); with none, it ends the program as Python's own handler would.
    handler = _signal.getsignal(_signal.SIGINT)
    if callable(handler):
        return handler(_signal.SIGINT, frame)
    raise KeyboardInterrupt


def end_on_signals() -> None:
    """SIGTERM and SIGHUP from now on end the program as Ctrl-C does. One the program was
    started with ignored (nohup) or handled by its host is left as it is."""
    for signum in ENDING_SIGNALS:
        if _signal.getsignal(signum) == _signal.SIG_DFL:
            _signal.signal(signum, _end_as_interrupt)


def interrupt_status() -> int:
    """The status of a program that ended as on Ctrl-C: 130, or 128 + the number of the
    ending signal that came instead."""
    return 128 + (_Ending.signum or _signal.SIGINT)


def end_in_time(seconds: float, signum: int) -> None:
    """Ends the program `seconds` from now as the ending signal `signum` (Ctrl-C, SIGTERM,
    SIGHUP) ends it: the line that tells it, then its status; unless it has told its end by
    then. For a program whose main thread may be held in a call that no signal cuts short,
    such as a window waiting for an X server that answers slowly: the signal's own handler
    runs only once that call returns."""
    _thread.start_new_thread(_end_later, (seconds, signum))


def _end_later(seconds: float, signum: int) -> None:
    import time

    time.sleep(seconds)
    if not _Ending.signum and signum != _signal.SIGINT:
        _Ending.signum = signum
    try:
        status = output_failure_status(_Ending.program)
        if status is None:
            if not _tell_interrupt():
                return  # told by the program, which is ending
            status = interrupt_status()
        sys.stdout.flush()
        sys.stderr.flush()
    except BaseException:  # noqa: BLE001 - the program ends whatever its output does
        status = interrupt_status()
    os._exit(status)


def hold_interrupts() -> None:
    """Notes every Ctrl-C from now on until the program takes over, and raises again one
    that Python could not raise for the whole run. A program started with SIGINT ignored
    (or handled by its host) is left as it is."""
    if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
        _StartUp.unraisable_hook, sys.unraisablehook = sys.unraisablehook, _unraisable
        _signal.signal(_signal.SIGINT, _raise_and_note)


def interrupt_noted() -> bool:
    """Ends the hold: Python's own handler is back (for a program that installs its own
    next), and whether a Ctrl-C came while it lasted."""
    if _signal.getsignal(_signal.SIGINT) is _raise_and_note:
        _signal.signal(_signal.SIGINT, _signal.default_int_handler)
    noted, _StartUp.noted = _StartUp.noted, False
    return noted


def raise_noted_interrupt() -> None:
    """Raises a Ctrl-C that came while the hold lasts (it goes on): for a program that holds
    it for its whole run, at the points where it can end."""
    if _StartUp.noted:
        _StartUp.noted = False
        raise KeyboardInterrupt


def end_hold() -> None:
    """Ends the hold; a Ctrl-C that came while it lasted is raised now."""
    if interrupt_noted():
        raise KeyboardInterrupt


def interrupted(exc: BaseException) -> bool:
    """Whether Ctrl-C is behind `exc`, itself or among its causes and contexts: an interrupt
    that lands while an extension module initialises comes back as that module's ImportError,
    which a caller may wrap in turn."""
    pending, seen = [exc], set()
    while pending:
        exc = pending.pop()
        if exc is None or id(exc) in seen:
            continue
        if isinstance(exc, KeyboardInterrupt):
            return True
        seen.add(id(exc))
        pending += [exc.__cause__, exc.__context__]
    return False


class ExitStatus(SystemExit):
    """Ends the program at once with the status it carries (no message of its own)."""


class _WatchedOutput(io.TextIOWrapper):
    """Standard output that ends the program at each failure to write it."""

    failure: OSError | None = None
    told = False

    def write(self, text):
        try:
            return super().write(text)
        except OSError as exc:
            self._failed(exc)

    def flush(self):
        try:
            return super().flush()
        except OSError as exc:
            self._failed(exc)

    def _failed(self, exc: OSError):
        if self.failure is None:
            self.failure = exc
        raise ExitStatus(_status_of(exc)) from exc


def _status_of(failure: OSError) -> int:
    return PIPE_CLOSED_STATUS if failure.errno == errno.EPIPE else 1


def watch_stdout() -> None:
    """Standard output from now on ends the program at its first failure to write."""
    out = sys.stdout
    if type(out) is not io.TextIOWrapper:  # none, or replaced by the host: left alone
        return
    out.flush()
    watched = _WatchedOutput(out.detach(), encoding=out.encoding, errors=out.errors, newline="\n",
                             line_buffering=out.line_buffering, write_through=out.write_through)
    if sys.__stdout__ is out:
        sys.__stdout__ = watched
    sys.stdout = watched


def output_failure_status(program: str) -> int | None:
    """After a failure to write standard output: the program's exit status, with the line
    that tells it (none for a reader that has gone); else None. What is still buffered is
    written first, so that a failure there is told too."""
    out = sys.stdout
    if not isinstance(out, _WatchedOutput):
        return None
    if out.failure is None:
        try:
            out.flush()
        except ExitStatus:
            pass
    failure = out.failure
    if failure is None:
        return None
    if out.told:  # by a handler nearer to the failure
        return _status_of(failure)
    out.told = True
    # What is still buffered goes nowhere: the interpreter's last flush must not fail (and say so).
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, out.fileno())
        os.close(null)
    except OSError:
        pass
    if failure.errno != errno.EPIPE:
        print(f"{program}: cannot write to standard output: {failure.strerror or failure}", file=sys.stderr,
              flush=True)
    return _status_of(failure)


def debugging() -> bool:
    """ZORNKIT_DEBUG=1: failures show their full trace instead of one line."""
    return os.environ.get("ZORNKIT_DEBUG", "").strip() not in ("", "0")


def run(program: str, load, on_interrupt, on_error=None, *, hold_ends_at_load: bool = True,
        ending_signals: bool = False) -> int:
    """Runs a program to its exit status: `load()` imports it (Ctrl-C held meanwhile, and on until
    the program's own handling takes over when it does that itself: `hold_ends_at_load` false) and
    gives its main function, which returns or exits with the status. Ctrl-C that ends it is told by
    `on_interrupt()`, status 130; a failure to write standard output as `output_failure_status`
    tells it; another error by `on_error(exc)`, which gives the status (none: the error goes on).
    With `ending_signals`, SIGTERM and SIGHUP end it as Ctrl-C does, with their own status."""
    if not ending_signals:
        return _run(program, load, on_interrupt, on_error, hold_ends_at_load)
    end_on_signals()
    try:
        status = _run(program, load, on_interrupt, on_error, hold_ends_at_load)
    except SystemExit as exc:
        if not _Ending.signum:
            raise
        if exc.code is not None and not isinstance(exc.code, int):  # an exit message, said as Python would
            print(exc.code, file=sys.stderr, flush=True)
        raise SystemExit(interrupt_status()) from None
    return interrupt_status() if _Ending.signum else status


def _run(program: str, load, on_interrupt, on_error, hold_ends_at_load: bool) -> int:
    _Ending.program, _Ending.on_interrupt, _Ending.told = program, on_interrupt, False
    hold_interrupts()
    watch_stdout()
    try:
        main = load()
        if hold_ends_at_load:
            end_hold()
        status = main()
    except BaseException as exc:
        if (failed := output_failure_status(program)) is not None:
            return failed
        if isinstance(exc, SystemExit) or debugging():
            raise
        if interrupted(exc):
            _tell_interrupt()
            return interrupt_status()
        if on_error is not None and isinstance(exc, Exception) and (status := on_error(exc)) is not None:
            return status
        raise
    failed = output_failure_status(program)
    return failed if failed is not None else status


def load_if_installed(name: str) -> None:
    """Loads the library `name` now, while Ctrl-C is held, when it is installed. The WebSocket
    library goes on without its accelerator when that cannot be imported, and so, loaded later,
    it would swallow an interrupt that lands in the accelerator's initialisation."""
    try:
        __import__(name)
    except ImportError:  # told where the program needs it; an interrupt in it is noted
        pass


def says(line: str):
    """An `on_interrupt` that writes `line` on standard error."""
    return lambda: print(line, file=sys.stderr, flush=True)

