#!/usr/bin/python3
"""An HTTP/2 proxy (h2c) that refuses every CONNECT.

    h2_reject_server.py LISTEN_PORT PROXY_AUTHORIZATION [hints]

A CONNECT of the expected shape (exactly :method CONNECT, :authority, host
equal to :authority and proxy-authorization equal to PROXY_AUTHORIZATION,
no :scheme, no :path) is answered with 407; anything else with 400. With
PROXY_AUTHORIZATION "silent" no request is ever answered. With "hints" a
103 Early Hints head goes before the answer.
"""
import asyncio
import sys

import h2.config
import h2.connection
import h2.events


async def serve(reader, writer):
    # CONNECT carries no :scheme and no :path, which h2 would refuse.
    config = h2.config.H2Configuration(client_side=False, validate_inbound_headers=False)
    conn = h2.connection.H2Connection(config)
    conn.initiate_connection()
    writer.write(conn.data_to_send())
    while True:
        data = await reader.read(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived) and sys.argv[2] != "silent":
                headers = [(k.decode(), v.decode()) for k, v in event.headers]
                names = [k for k, _ in headers]
                fields = dict(headers)
                expected = (
                    names == [":method", ":authority", "host", "proxy-authorization"]
                    and fields[":method"] == "CONNECT"
                    and fields["host"] == fields[":authority"]
                    and fields["proxy-authorization"] == sys.argv[2]
                )
                status = "407" if expected else "400"
                if sys.argv[3:] == ["hints"]:
                    conn.send_headers(event.stream_id, [(":status", "103"), ("link", "</a>")])
                conn.send_headers(
                    event.stream_id,
                    [(":status", status), ("proxy-authenticate", 'Basic realm="test"')],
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
