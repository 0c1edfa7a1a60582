#!/usr/bin/python3
"""An HTTP/2 proxy (h2c) that answers every CONNECT with 407.

    h2_reject_server.py LISTEN_PORT
"""
import asyncio
import sys

import h2.config
import h2.connection
import h2.events


async def serve(reader, writer):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    writer.write(conn.data_to_send())
    while True:
        data = await reader.read(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                conn.send_headers(
                    event.stream_id,
                    [(":status", "407"), ("proxy-authenticate", 'Basic realm="test"')],
                    end_stream=True,
                )
        writer.write(conn.data_to_send())
        await writer.drain()
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]))
    async with server:
        await server.serve_forever()


asyncio.run(main())
