"""A tiny WebSocket bench for the client's end-to-end tests, with faults on demand.

    python tiny_bench.py [--port N]      prints "listening <port>" once ready

It keeps a display text and answers the bench protocol at /ws (ping, display,
reset, press, sequence, display_stream). Some keys misbehave on purpose:
  press "bad"      a reply that is not JSON
  press "list"     a reply that is a JSON list
  press "badutf8"  a text frame that is not UTF-8
  press "drop"     the first time: closes the connection without a reply;
                   afterwards pressed like any key
  press "surprise" makes the next display_stream end on an unexpected message
                   type and then send the rest of the stream anyway
  press "busy"     a heartbeat before the reply
  press "stall"    heartbeats until the client hangs up, never a reply
"""

from __future__ import annotations

import argparse
import asyncio
import json
import sys

from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed

state = {"display": "0", "revision": 0, "surprise": False, "dropped": False}


def dumps(value) -> str:
    text = json.dumps(value, ensure_ascii=False)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate: a text frame carries its escape
        text = json.dumps(value)
    return text


def snapshot() -> dict:
    return {"display": state["display"], "revision": state["revision"], "components": {}}


def press(key: str) -> None:
    state["display"] = key if state["display"] == "0" else state["display"] + key
    state["revision"] += 1


async def stream(ws) -> None:
    full = state["display"]
    frames = [{"ok": True, "type": "heartbeat"}]
    frames += [{"ok": True, "type": "display_partial", "partial": full[:end]} for end in range(1, len(full) + 1)]
    frames.append({"ok": True, "type": "display_stream_done", "full": full})
    if state["surprise"]:
        state["surprise"] = False
        frames.insert(1, {"ok": True, "type": "surprise"})
    for frame in frames:
        await ws.send(dumps(frame))


async def handle(ws) -> None:
    try:
        async for raw in ws:
            body = json.loads(raw)
            action = body.get("action")
            key = body.get("key")
            if action == "display_stream":
                await stream(ws)
            elif action == "press" and key == "bad":
                await ws.send("this is not json")
            elif action == "press" and key == "list":
                await ws.send("[1, 2]")
            elif action == "press" and key == "badutf8":
                await ws.send(b'{"ok": true, "v": "\xff"}', text=True)
            elif action == "press" and key == "drop" and not state["dropped"]:
                state["dropped"] = True
                await ws.close()
            elif action == "press" and key == "busy":
                await ws.send(dumps({"ok": True, "type": "heartbeat"}))
                press(key)
                await ws.send(dumps({"ok": True, "snapshot": snapshot()}))
            elif action == "press" and key == "stall":
                while True:
                    await ws.send(dumps({"ok": True, "type": "heartbeat"}))
                    await asyncio.sleep(0.05)
            elif action == "press" and key == "surprise":
                state["surprise"] = True
                await ws.send(dumps({"ok": True, "snapshot": snapshot()}))
            elif action == "ping":
                await ws.send(dumps({"ok": True, "type": "pong"}))
            elif action == "display":
                await ws.send(dumps({"ok": True, "display": state["display"], "snapshot": snapshot()}))
            elif action == "reset":
                state.update(display="0", revision=state["revision"] + 1)
                await ws.send(dumps({"ok": True, "snapshot": snapshot()}))
            elif action == "press":
                press(str(key))
                await ws.send(dumps({"ok": True, "snapshot": snapshot()}))
            elif action == "sequence":
                for k in body.get("keys") or []:
                    press(str(k))
                await ws.send(dumps({"ok": True, "snapshot": snapshot()}))
            else:
                await ws.send(dumps({"ok": False, "error": f"unknown action: {action!r}"}))
    except ConnectionClosed:
        pass


async def main(port: int) -> None:
    async with serve(handle, "127.0.0.1", port) as server:
        print("listening", server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    try:
        asyncio.run(main(parser.parse_args().port))
    except KeyboardInterrupt:
        sys.exit(0)
