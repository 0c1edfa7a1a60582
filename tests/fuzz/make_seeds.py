#!/usr/bin/python3
"""Writes the seed corpora of the Shadowsocks, WebSocket and HTTP/2 CONNECT
fuzz targets (tests/fuzz/corpus/<target>/), taken from the unit tests'
cases. HTTP/2 proxy answers are framed by python3-h2, Shadowsocks wires
sealed by python3-cryptography: both independent of our code.

The targets read their inputs with libFuzzer's FuzzedDataProvider, which
takes numbers and flags from the end of the input and strings and bytes from
the front; `Input` builds inputs the same way.

    tests/fuzz/make_seeds.py
"""
import hashlib
import os
import pathlib

import h2.config
import h2.connection
import h2.events
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


class Input:
    def __init__(self):
        self.front = b""
        self.back = []  # in the order the target takes them

    def flag(self, value):
        self.back.append(1 if value else 0)
        return self

    def number(self, low, high, value):
        span, width = high - low, 0
        while width < 64 and span >> width:
            width += 8
        x = value - low
        self.back += [(x >> shift) & 0xFF for shift in range(width - 8, -8, -8)]
        return self

    def text(self, data):
        """A ConsumeRandomLengthString: backslashes doubled, ended by "\\ "."""
        self.front += data.replace(b"\\", b"\\\\") + b"\\ "
        return self

    def raw(self, data):
        self.front += data
        return self

    def bytes(self):
        return self.front + bytes(reversed(self.back))


def write(target, inputs):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    for data in inputs:
        (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


# ---- Shadowsocks ---------------------------------------------------------------

METHODS = [(16, AESGCM), (32, AESGCM), (32, ChaCha20Poly1305)]
PASSWORD = b"wayvane-test"
PAYLOAD = b"\x03\x0bexample.com\x01\xbbhello"


def subkey(password, salt, length):
    out, block = b"", b""
    while len(out) < length:
        block = hashlib.md5(block + password).digest()
        out += block
    return HKDF(algorithm=hashes.SHA1(), length=length, salt=salt,
                info=b"ss-subkey").derive(out[:length])


def sealed_wire(method, chunks, nonce=0):
    length, aead = METHODS[method]
    salt = bytes(range(length))
    cipher = aead(subkey(PASSWORD, salt, length))
    wire = salt
    for chunk in chunks:
        wire += cipher.encrypt(nonce.to_bytes(12, "little"), len(chunk).to_bytes(2, "big"), None)
        wire += cipher.encrypt((nonce + 1).to_bytes(12, "little"), chunk, None)
        nonce += 2
    return wire


def shadowsocks_stream():
    inputs = []
    # Hostile: a client reads a whole wire the server side sealed, cut, with
    # an empty chunk, and garbage.
    for method in range(3):
        for wire in (sealed_wire(method, [PAYLOAD, b"x" * 300]),
                     sealed_wire(method, [PAYLOAD, b"", b"after"]),
                     sealed_wire(method, [PAYLOAD])[:-5],
                     bytes(range(METHODS[method][0] - 3))):
            for buffer, piece in ((4096, 65535), (7, 3)):
                i = Input().flag(False).number(0, 2, method).flag(True).text(PASSWORD)
                inputs.append(i.number(1, 70000, buffer).number(1, 70000, piece).raw(wire).bytes())
    # Round trips: writes of input bytes and of repeated bytes, then no damage,
    # a cut or a flip.
    for method in range(3):
        for server_writes in (True, False):
            for damage in range(3):
                i = Input().flag(True).number(0, 2, method).flag(server_writes).text(b"pw")
                i.raw(bytes(range(METHODS[method][0]))).number(0, 12, 2)
                i.flag(True).text(b"hello, tunnel")
                i.flag(False).number(0, 90000, 20000).number(0, 255, 0x41)
                i.number(0, 2, damage)
                salt = METHODS[method][0] if server_writes else 0
                size = salt + (18 + 13 + 16) + (18 + 0x3FFF + 16) + (18 + (20000 - 0x3FFF) + 16)
                i.number(0, size - 1, salt + 40)
                if damage == 2:
                    i.number(1, 255, 1)
                i.number(1, 70000, 1000).number(1, 70000, 4000)
                inputs.append(i.bytes())
    write("fuzz_shadowsocks_stream", inputs)


def shadowsocks_udp():
    addresses = [
        bytes([1, 10, 0, 0, 1, 0, 53]),
        bytes([3, 11]) + b"example.com" + bytes([1, 0xBB]),
        bytes([4] + [0] * 15 + [1, 0, 80]),
        bytes([3, 1, 0xFF, 0, 1]),
        bytes([5, 1, 2]),
    ]
    inputs = [b"\x00" + a for a in addresses]
    for method in range(3):
        length = METHODS[method][0]
        for address in addresses:
            i = Input().number(0, 2, method).text(b"udp-pass").raw(bytes(range(length)))
            inputs.append(b"\x02" + i.raw(address + b"payload").bytes())
        i = Input().number(0, 2, method).text(b"udp-pass")
        inputs.append(b"\x01" + i.raw(bytes(range(length)) + bytes(40)).bytes())
    write("fuzz_shadowsocks_udp", inputs)


# ---- WebSocket ---------------------------------------------------------------------

def ws_frame(opcode, payload, fin=True, masked=False):
    out = bytes([(0x80 if fin else 0) | opcode])
    mask = 0x80 if masked else 0
    n = len(payload)
    if n < 126:
        out += bytes([mask | n])
    elif n <= 0xFFFF:
        out += bytes([mask | 126]) + n.to_bytes(2, "big")
    else:
        out += bytes([mask | 127]) + n.to_bytes(8, "big")
    return out + (b"\0\0\0\0" if masked else b"") + payload


WS_HEAD = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n")


def websocket():
    frames = [
        ws_frame(2, b"0123456789"),
        ws_frame(1, b"text") + ws_frame(2, b"abc"),
        ws_frame(2, b"ab", False) + ws_frame(9, b"p") + ws_frame(0, b"cd"),
        ws_frame(8, b"") + ws_frame(2, b"late"),
        ws_frame(2, b"") + ws_frame(2, b"x"),
        ws_frame(2, b"abcdefgh") + ws_frame(2, b"12345", False) + ws_frame(0, b"6789"),
        ws_frame(2, b"m", masked=True),
        ws_frame(2, b"x" * 300) + ws_frame(10, b"pong"),
        ws_frame(2, b"cut off")[:-3],
    ]
    inputs = []
    for body in frames:
        for limit in (None, 4):
            i = Input().flag(True).flag(limit is None)
            if limit is not None:
                i.number(0, 1000, limit)
            inputs.append(i.number(1, 70000, 4096).number(1, 70000, 4096)
                          .raw(WS_HEAD + body).bytes())
    for status in (b"HTTP/1.1 200 OK\r\n\r\n", WS_HEAD.replace(b"{accept}", b"AAAA"),
                   WS_HEAD.replace(b"Upgrade: websocket\r\n", b"")):
        inputs.append(Input().flag(True).flag(True).number(1, 70000, 16).number(1, 70000, 5)
                      .raw(status).bytes())
    # A script: a fragmented binary message with a ping between its fragments.
    i = Input().flag(False).flag(True).number(1, 70000, 3).number(1, 70000, 7)
    i.number(0, 24, 2).number(0, 4, 0).flag(True).text(b"fragmented").number(1, 4, 2)
    i.number(0, 10, 4).number(0, 3, 0).flag(True).flag(True).text(b"ping").number(0, 3, 2)
    i.number(0, 4, 4).text(b"bye")
    inputs.append(i.bytes())
    write("fuzz_websocket", inputs)


# ---- HTTP/2 CONNECT --------------------------------------------------------------------

def h2_answer(script):
    """The proxy's bytes for `script`, a function of the server connection
    called once the client's CONNECT arrived."""
    client = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, validate_outbound_headers=False))
    client.initiate_connection()
    client.send_headers(1, [(":method", "CONNECT"), (":authority", "example.com"),
                            ("host", "example.com")])
    server = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=False, validate_inbound_headers=False))
    server.initiate_connection()
    server.receive_data(client.data_to_send())
    script(server)
    return server.data_to_send()


def h2_connect():
    def ok(server):
        server.send_headers(1, [(":status", "200")])
        server.send_data(1, b"tunnel bytes")
        server.send_data(1, b"", end_stream=True)

    def early_hints(server):
        server.send_headers(1, [(":status", "103"), ("link", "</a>")])
        server.send_headers(1, [(":status", "200"), ("server", "seed")])
        server.send_data(1, b"after hints", end_stream=True)

    def refused(server):
        server.send_headers(1, [(":status", "407"), ("proxy-authenticate", 'Basic realm="t"')],
                            end_stream=True)

    def reset(server):
        server.send_headers(1, [(":status", "200")])
        server.send_data(1, b"partial")
        server.reset_stream(1, 8)

    def goaway(server):
        server.ping(b"12345678")
        server.increment_flow_control_window(1000)
        server.close_connection(last_stream_id=0)

    def trailers(server):
        server.send_headers(1, [(":status", "200")])
        server.send_data(1, b"x" * 3000, pad_length=10)
        server.send_headers(1, [("x-trailer", "done")], end_stream=True)

    inputs = []
    for script in (ok, early_hints, refused, reset, goaway, trailers):
        answer = h2_answer(script)
        for piece in (65535, 9):
            inputs.append(Input().flag(True).flag(script is refused).number(1, 70000, 4096)
                          .number(1, 70000, piece).raw(answer).bytes())
    # Scripts: SETTINGS, an interim head, the final 200, DATA with END_STREAM.
    i = Input().flag(False).flag(False).number(1, 70000, 100).number(1, 70000, 50)
    i.number(0, 3, 0).number(0, 20, 3)
    i.number(0, 9, 5).number(0, 16, 0).number(0, 3, 0).flag(False)
    i.number(0, 9, 5).number(0, 16, 3).flag(False).number(0, 3, 1).number(0, 4, 0).text(b"seed")
    i.flag(False)
    i.number(0, 9, 7).text(b"data").flag(False).flag(True).flag(True)
    inputs.append(i.bytes())
    write("fuzz_h2_connect", inputs)


if __name__ == "__main__":
    os.chdir(CORPUS.parent)
    shadowsocks_stream()
    shadowsocks_udp()
    websocket()
    h2_connect()
