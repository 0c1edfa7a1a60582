#!/usr/bin/python3
"""Scrapes URL RATE times a second over one keep-alive connection until
SIGTERM, like a monitoring agent would; prints the count on exit.

    scraper.py http://127.0.0.1:PORT/metrics RATE"""
import http.client
import signal
import sys
import time
import urllib.parse

url = urllib.parse.urlsplit(sys.argv[1])
assert url.hostname.startswith("127."), "loopback only"
period = 1.0 / float(sys.argv[2])
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
conn = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
scrapes = 0
next_at = time.monotonic()
while running:
    conn.request("GET", url.path)
    response = conn.getresponse()
    response.read()
    assert response.status == 200, response.status
    scrapes += 1
    next_at += period
    time.sleep(max(0.0, next_at - time.monotonic()))
print(f"scrapes={scrapes}", flush=True)
