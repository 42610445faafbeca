#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Servers that fail on purpose, for the bad-link tests.

fakeserver.py http-stall ADDR PORT   answers every GET with a Content-Length
                                     of 1000000 and 20000 bytes of text, then
                                     says nothing more (the connection stays)
fakeserver.py http-close ADDR PORT   the same, then closes the connection
fakeserver.py tftp-error ADDR PORT   acknowledges the options of a read
                                     request, sends two blocks as they are
                                     acknowledged, then an ERROR packet
"""
import socket
import struct
import sys
import threading
import time

LINE = b"the quick brown fox jumps over the lazy dog 0123456789\n"


def body(n):
    return (LINE * (n // len(LINE) + 1))[:n]


def http(addr, port, close):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(8)

    def serve(c):
        data = b""
        while b"\r\n\r\n" not in data:
            got = c.recv(4096)
            if not got:
                return
            data += got
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + body(20000))
        if close:
            c.close()
        else:
            time.sleep(600)

    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def tftp(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    while True:
        req, peer = s.recvfrom(2048)
        if struct.unpack("!H", req[:2])[0] != 1:
            continue
        t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        t.bind((addr, 0))
        t.sendto(struct.pack("!H", 6) + b"blksize\x001024\x00tsize\x00100000\x00", peer)
        sent = 0
        t.settimeout(5)
        while sent < 3:
            try:
                ack, _ = t.recvfrom(2048)
            except socket.timeout:
                break
            op, block = struct.unpack("!HH", ack[:4])
            if op != 4 or block != sent:
                continue
            if sent == 2:
                t.sendto(struct.pack("!HH", 5, 3) + b"disk full or allocation exceeded\x00", peer)
                break
            sent += 1
            t.sendto(struct.pack("!HH", 3, sent) + body(1024), peer)


def main():
    kind, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind.startswith("http"):
        http(addr, port, kind == "http-close")
    else:
        tftp(addr, port)


main()
