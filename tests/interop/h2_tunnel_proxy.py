#!/usr/bin/python3
"""An HTTP/2 CONNECT proxy (h2c) on python3-h2, as a test peer.

    h2_tunnel_proxy.py LISTEN_PORT [--max-streams N] [--refuse-port PORT] [--deaf]
                       [--strict-window] [--blocked-log PATH]

A CONNECT to host:port opens a TCP connection there, is answered 200 and
relays both ways within HTTP/2 flow control: what the target sends goes out
only as far as the client's windows allow, and what the client sends is
acknowledged (its window given back) once the target has taken it.

--max-streams  announces SETTINGS_MAX_CONCURRENT_STREAMS N (and holds to it)
--refuse-port  answers CONNECTs to that port with 403
--deaf         never answers a PING
--strict-window  resets a stream (FLOW_CONTROL_ERROR) whose client opens its
               window past the initial window it announced: a client that
               hands back more than it received is caught
--blocked-log  appends "STREAM_ID SENT" to PATH each time a tunnel's stream
               window runs out, SENT being all the bytes sent on it so far
"""
import argparse
import asyncio

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings


class Connection(h2.connection.H2Connection):
    deaf = False

    def _receive_ping_frame(self, frame):
        acks, events = super()._receive_ping_frame(frame)
        return ([] if self.deaf else acks), events


class Tunnel:
    def __init__(self):
        self.writer = None
        self.sent = 0
        self.inbound = asyncio.Queue()  # client bytes for the target; None: its end
        self.window = asyncio.Event()


class Session:
    def __init__(self, reader, writer, args):
        self.reader, self.writer, self.args = reader, writer, args
        # CONNECT has no :scheme and no :path, which h2 would refuse.
        config = h2.config.H2Configuration(client_side=False, validate_inbound_headers=False)
        self.conn = Connection(config)
        self.conn.deaf = args.deaf
        if args.max_streams is not None:
            self.conn.local_settings = h2.settings.Settings(
                client=False,
                initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: args.max_streams},
            )
        self.tunnels = {}
        self.tasks = set()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.writer.write(data)

    def spawn(self, coroutine):
        task = asyncio.ensure_future(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def run(self):
        self.conn.initiate_connection()
        self.flush()
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                for event in self.conn.receive_data(data):
                    self.handle(event)
                self.flush()
                await self.writer.drain()
        except (h2.exceptions.ProtocolError, ConnectionError):
            pass
        finally:
            for tunnel in self.tunnels.values():
                if tunnel.writer:
                    tunnel.writer.close()
            for task in list(self.tasks):
                task.cancel()
            self.writer.close()

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            self.request(event.stream_id, dict((k.decode(), v.decode()) for k, v in event.headers))
        elif isinstance(event, h2.events.DataReceived):
            tunnel = self.tunnels.get(event.stream_id)
            if tunnel is None:
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            else:
                tunnel.inbound.put_nowait((event.data, event.flow_controlled_length))
        elif isinstance(event, h2.events.StreamEnded):
            if event.stream_id in self.tunnels:
                self.tunnels[event.stream_id].inbound.put_nowait(None)
        elif isinstance(event, h2.events.StreamReset):
            tunnel = self.tunnels.pop(event.stream_id, None)
            if tunnel is not None:
                tunnel.inbound.put_nowait(None)
                tunnel.window.set()
                if tunnel.writer:
                    tunnel.writer.close()
        elif isinstance(event, h2.events.WindowUpdated):
            if event.stream_id == 0:
                for tunnel in self.tunnels.values():
                    tunnel.window.set()
            elif event.stream_id in self.tunnels:
                if self.args.strict_window and self.over_window(event.stream_id):
                    self.tunnels.pop(event.stream_id).inbound.put_nowait(None)
                    self.conn.reset_stream(event.stream_id, h2.errors.ErrorCodes.FLOW_CONTROL_ERROR)
                    return
                self.tunnels[event.stream_id].window.set()

    def over_window(self, stream_id):
        initial = self.conn.remote_settings.initial_window_size
        return self.conn.streams[stream_id].outbound_flow_control_window > initial

    def request(self, stream_id, fields):
        if fields.get(":method") != "CONNECT" or ":authority" not in fields:
            self.conn.send_headers(stream_id, [(":status", "400")], end_stream=True)
            return
        host, _, port = fields[":authority"].rpartition(":")
        if int(port) == self.args.refuse_port:
            self.conn.send_headers(stream_id, [(":status", "403")], end_stream=True)
            return
        tunnel = Tunnel()
        self.tunnels[stream_id] = tunnel
        self.spawn(self.tunnel(stream_id, tunnel, host.strip("[]"), int(port)))

    async def tunnel(self, stream_id, tunnel, host, port):
        try:
            reader, tunnel.writer = await asyncio.open_connection(host, port)
        except OSError:
            self.tunnels.pop(stream_id, None)
            self.conn.send_headers(stream_id, [(":status", "502")], end_stream=True)
            self.flush()
            return
        self.conn.send_headers(stream_id, [(":status", "200")])
        self.flush()
        self.spawn(self.upstream(stream_id, tunnel))
        try:
            await self.downstream(stream_id, tunnel, reader)
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, ConnectionError):
            pass

    async def upstream(self, stream_id, tunnel):
        """The client's bytes to the target; their window goes back once written."""
        try:
            while True:
                item = await tunnel.inbound.get()
                if item is None:
                    if not tunnel.writer.is_closing():
                        tunnel.writer.write_eof()
                    return
                data, length = item
                tunnel.writer.write(data)
                await tunnel.writer.drain()
                if stream_id in self.tunnels:
                    self.conn.acknowledge_received_data(length, stream_id)
                    self.flush()
        except (h2.exceptions.StreamClosedError, ConnectionError, OSError):
            pass

    async def downstream(self, stream_id, tunnel, reader):
        """The target's bytes to the client, as far as its windows allow."""
        while True:
            data = await reader.read(65536)
            if stream_id not in self.tunnels:
                return
            if not data:
                self.conn.end_stream(stream_id)
                self.flush()
                return
            while data:
                room = min(self.conn.local_flow_control_window(stream_id),
                           self.conn.max_outbound_frame_size)
                if room <= 0:
                    if self.args.blocked_log:
                        with open(self.args.blocked_log, "a") as log:
                            log.write(f"{stream_id} {tunnel.sent}\n")
                    tunnel.window.clear()
                    await tunnel.window.wait()
                    if stream_id not in self.tunnels:
                        return
                    continue
                self.conn.send_data(stream_id, data[:room])
                tunnel.sent += min(room, len(data))
                data = data[room:]
                self.flush()
            await self.writer.drain()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--max-streams", type=int)
    parser.add_argument("--refuse-port", type=int)
    parser.add_argument("--deaf", action="store_true")
    parser.add_argument("--strict-window", action="store_true")
    parser.add_argument("--blocked-log")
    args = parser.parse_args()

    async def serve(reader, writer):
        await Session(reader, writer, args).run()

    server = await asyncio.start_server(serve, "127.0.0.1", args.port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
