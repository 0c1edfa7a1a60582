#!/usr/bin/python3
"""A WebSocket-to-TCP bridge for the WebSocket hop's interop tests.

    ws_bridge.py LISTEN_PORT TARGET_PORT MODE

Every WebSocket connection on 127.0.0.1:LISTEN_PORT gets a TCP connection to
127.0.0.1:TARGET_PORT; binary messages carry the bytes both ways. MODE:

- relay:     full duplex; the bridge closes when the target's side ends.
- text:      sends one text message first, then relays.
- oversize:  sends one binary message of 16 MiB + 1 bytes and waits.
- linger:    forwards the client's first message to the target, then stops
             reading from the client until the target's answer has been sent
             whole; only then sends its Close and reads the client's. A
             client that half-closed after its request (its Close is already
             waiting) still receives the whole answer, as RFC 6455 allows
             ("MAY delay sending a Close frame until its current message is
             sent").
"""
import asyncio
import sys

import websockets
from websockets.frames import Opcode
from websockets.server import ServerConnection

LISTEN_PORT, TARGET_PORT, MODE = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
CHUNK = 65536


async def relay(ws):
    reader, writer = await asyncio.open_connection("127.0.0.1", TARGET_PORT)
    if MODE == "text":
        await ws.send("this text message is skipped by the tunnel")

    async def up():
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    if not message:
                        break
                    writer.write(message)
                    await writer.drain()
        except websockets.ConnectionClosed:
            pass
        if writer.can_write_eof():
            writer.write_eof()

    async def down():
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            await ws.send(data)
        await ws.close()

    await asyncio.gather(up(), down(), return_exceptions=True)
    writer.close()


async def oversize(ws):
    await ws.send(b"\x01" * (16 * 1024 * 1024 + 1))
    try:
        async for _ in ws:
            pass
    except websockets.ConnectionClosed:
        pass


def frame_length(data):
    """The length of the complete client frame at the start of data, or None."""
    if len(data) < 2:
        return None
    size, at = data[1] & 0x7F, 2
    if size == 126:
        if len(data) < 4:
            return None
        size, at = int.from_bytes(data[2:4], "big"), 4
    elif size == 127:
        if len(data) < 10:
            return None
        size, at = int.from_bytes(data[2:10], "big"), 10
    total = at + 4 + size  # client frames are masked
    return total if len(data) >= total else None


async def linger(client_reader, client_writer):
    conn = ServerConnection()
    held = b""

    async def feed_until(predicate, frames=False):
        # With frames=True only whole frames reach the connection, one at a
        # time, and what follows the matching one stays held back.
        nonlocal held
        while True:
            for event in conn.events_received():
                if predicate(event):
                    return event
            if frames and (n := frame_length(held)) is not None:
                conn.receive_data(held[:n])
                held = held[n:]
                continue
            data = await client_reader.read(CHUNK)
            if not data:
                conn.receive_eof()
                return None
            if frames:
                held += data
            else:
                conn.receive_data(data)

    def flush():
        for data in conn.data_to_send():
            if data:
                client_writer.write(data)

    request = await feed_until(lambda e: True)
    conn.send_response(conn.accept(request))
    flush()
    first = await feed_until(lambda e: getattr(e, "opcode", None) is Opcode.BINARY, frames=True)
    reader, writer = await asyncio.open_connection("127.0.0.1", TARGET_PORT)
    writer.write(first.data)
    await writer.drain()
    while True:
        data = await reader.read(CHUNK)
        if not data:
            break
        conn.send_binary(data)
        flush()
        await client_writer.drain()
    writer.close()
    conn.send_close(1000)
    flush()
    await client_writer.drain()
    conn.receive_data(held)
    await feed_until(lambda e: getattr(e, "opcode", None) is Opcode.CLOSE)
    client_writer.close()


async def main():
    if MODE == "linger":
        server = await asyncio.start_server(linger, "127.0.0.1", LISTEN_PORT)
        async with server:
            await server.serve_forever()
    handler = oversize if MODE == "oversize" else relay
    async with websockets.serve(handler, "127.0.0.1", LISTEN_PORT, max_size=None,
                                compression=None):
        await asyncio.Future()


asyncio.run(main())
