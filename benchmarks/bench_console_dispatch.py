"""Requests per second of both WebSocket clients against the bench, as a ratio to
a bare websocket-client loop sending the same request to the same bench.

The floor is the least a client must do per request: a connection opened without
the library's UTF-8 pre-check, the request serialised with json.dumps, one send,
one receive, json.loads of the reply. The measured code is the console's
request-and-reply exchange (_WsConn.send_recv) and the calc client's rpc (link,
both back ends and the log hub, without file sinks). Floor and measured code
alternate in one loop (short rounds, the order rotated each round), and the median of the per-round ratios is reported.

The bench runs headless in its own process on a free loopback port. Target: ratio >= 0.95.
"""

import contextlib
import json
import os
import re
import statistics
import sys
import time

import websocket

from zornkit import socket_console
from zornkit.main_job import Bench, JobError
from zornkit.ws_client import entry

# Short rounds, many of them, each in a rotated order: load from other work on
# the machine then falls on floor and clients alike.
REQUESTS = 200
ROUNDS = 31
TARGET = 0.95
# "C" keeps the engine state (and so every reply) the same size throughout.
BODY = {"action": "press", "key": "C"}


def timed(exchange):
    start = time.perf_counter()
    for _ in range(REQUESTS):
        exchange()
    return REQUESTS / (time.perf_counter() - start)


def bare_client(url):
    ws = websocket.create_connection(url, timeout=30, skip_utf8_validation=True)

    def exchange():
        ws.send(json.dumps(BODY, ensure_ascii=False))
        json.loads(ws.recv())

    return exchange, ws.close


def console_client(url):
    ws = socket_console._WsConn(url)
    ws.connect_until_alive()
    return (lambda: ws.send_recv(BODY)), ws.close


def calc_client(url, root):
    host, port = re.match(r"ws://([^:/]+):(\d+)", url).groups()
    cof = os.path.join(root, "websocket.cof")
    with open(cof, "w", encoding="utf-8") as f:
        json.dump({"server": {"host": host, "port": int(port)}}, f)
    app = entry.CalcWsApp(cof, False)
    app.link.ensure()
    return (lambda: app.rpc(BODY)), app.close


def report(name, floors, measured):
    ratios = [m / f for f, m in zip(floors, measured)]
    ratio = statistics.median(ratios)
    verdict = "met" if ratio >= TARGET else "short of target (no bar)"
    print(f"{name}: {statistics.median(measured):,.0f} req/s; bare loop {statistics.median(floors):,.0f} req/s; "
          f"median ratio {ratio:.3f} over {ROUNDS} alternating rounds (target >= {TARGET}: {verdict})")
    bar = "#" * min(40, round(ratio * 40))
    print(f"  [{bar:<40}] {ratio:.2f} of the floor  (| at {TARGET})")


def measure(url):
    """Requests per second of every client, round by round."""
    import tempfile

    with tempfile.TemporaryDirectory() as root, open(os.devnull, "w", encoding="utf-8") as sink, \
            contextlib.redirect_stdout(sink):
        clients = {"floor": bare_client(url), "console send_recv": console_client(url),
                   "calc rpc": calc_client(url, root)}
        for exchange, _ in clients.values():  # warm every path once
            for _ in range(100):
                exchange()
        results = {name: [] for name in clients}
        names = list(clients)
        for round_no in range(ROUNDS):
            shift = round_no % len(names)
            for name in names[shift:] + names[:shift]:
                results[name].append(timed(clients[name][0]))
        for _, close in clients.values():
            close()
    return results


def main():
    # No window: the figures must not depend on a display. The bench's address
    # line is awaited with a deadline, and a bench that does not start is told
    # in one line.
    try:
        with Bench(["--headless"]) as bench:
            results = measure(bench.url)
    except JobError as exc:
        print(f"bench_console_dispatch: {exc}", file=sys.stderr)
        sys.exit(1)
    for name in ("console send_recv", "calc rpc"):
        report(name, results["floor"], results[name])


if __name__ == "__main__":
    main()
