"""Requests per second of the console's dispatcher against the bench, as a ratio
to a bare websocket-client loop sending the same request to the same bench.

The bench runs in its own process on a free loopback port. Target: ratio >= 0.8.
"""

import contextlib
import json
import os
import re
import subprocess
import sys
import time

import websocket

from zornkit import socket_console

REQUESTS = 2000
ROUNDS = 3
# "C" keeps the engine state (and so every reply) the same size throughout.
BODY = {"action": "press", "key": "C"}


def start_bench():
    proc = subprocess.Popen([sys.executable, "-m", "zornkit", "--port", "0"], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    url = re.match(r"bench listening on (\S+)", line).group(1)
    return proc, url


def bare_loop(url):
    ws = websocket.create_connection(url, timeout=30)
    text = json.dumps(BODY, ensure_ascii=False)
    start = time.perf_counter()
    for _ in range(REQUESTS):
        ws.send(text)
        json.loads(ws.recv())
    elapsed = time.perf_counter() - start
    ws.close()
    return REQUESTS / elapsed


def console_loop(url, sink):
    ws = socket_console._WsConn(url)
    ws.connect_until_alive()
    body = {"key": "C"}
    with contextlib.redirect_stdout(sink):
        start = time.perf_counter()
        for _ in range(REQUESTS):
            socket_console._dispatch(ws, "press", body)
        elapsed = time.perf_counter() - start
    ws.close()
    return REQUESTS / elapsed


def main():
    proc, url = start_bench()
    try:
        with open(os.devnull, "w", encoding="utf-8") as sink:
            bare, console = 0.0, 0.0
            for _ in range(ROUNDS):
                bare = max(bare, bare_loop(url))
                console = max(console, console_loop(url, sink))
    finally:
        proc.terminate()
        proc.wait(10)
    ratio = console / bare
    print(f"console dispatcher: {console:,.0f} req/s; bare websocket-client loop: {bare:,.0f} req/s; "
          f"ratio {ratio:.2f} (target >= 0.8)")


if __name__ == "__main__":
    main()
