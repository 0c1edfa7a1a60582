#!/usr/bin/env python3
"""Prints the known-answer vectors of kat_test.cpp, computed with
python3-cryptography (an implementation independent of ours)."""
import hashlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PASSWORD = b"wayvane-test"
PAYLOAD = b"\x03\x0bexample.com\x01\xbbhello"
METHODS = [("aes-128-gcm", 16, AESGCM), ("aes-256-gcm", 32, AESGCM),
           ("chacha20-ietf-poly1305", 32, ChaCha20Poly1305)]


def master_key(password, length):
    out, block = b"", b""
    while len(out) < length:
        block = hashlib.md5(block + password).digest()
        out += block
    return out[:length]


def subkey(password, salt, length):
    return HKDF(algorithm=hashes.SHA1(), length=length, salt=salt,
                info=b"ss-subkey").derive(master_key(password, length))


def nonce(n):
    return n.to_bytes(12, "little")


for name, length, aead in METHODS:
    salt = bytes(range(length))
    key = subkey(PASSWORD, salt, length)
    cipher = aead(key)
    chunk = (cipher.encrypt(nonce(0), len(PAYLOAD).to_bytes(2, "big"), None)
             + cipher.encrypt(nonce(1), PAYLOAD, None))
    print(f'{{"{name}", "{key.hex()}", "{chunk.hex()}"}},')
