#!/usr/bin/env python3
# Captures a CLIENT LIST reply from a redis-server already listening on 127.0.0.1:<port>
# (a fresh one with --maxclients above <clients>): <clients> connections named
# worker-0 .. worker-6 in turn (every tenth unnamed), every fiftieth from the second
# subscribed to a channel, from the third blocked in BLPOP, from the fifth after a
# GET; one MONITOR; the reading client named qm-agent.
# Usage: capture_client_list.py <port> <clients> <output file>
#   client_list_redis7.txt: 12 clients; bench/collect/data/client_list_1000.txt: 1000
import socket
import sys
import time


def conn(port):
    return socket.create_connection(("127.0.0.1", port))


def cmd(s, *args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    s.sendall(out)


def reply(s):
    buf = b""
    while True:
        buf += s.recv(1 << 20)
        if buf.startswith(b"$"):
            n = int(buf[1:buf.index(b"\r\n")])
            h = buf.index(b"\r\n") + 2
            if n < 0:
                return None
            if len(buf) >= h + n + 2:
                return buf[h:h + n]
        elif buf.endswith(b"\r\n"):
            return buf


def main():
    port, n, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    keep = []
    for i in range(n):
        s = conn(port)
        if i % 10 != 3:
            cmd(s, "CLIENT", "SETNAME", "worker-%d" % (i % 7))
            reply(s)
        if i % 50 == 1:
            cmd(s, "SUBSCRIBE", "news")
            reply(s)
        elif i % 50 == 2:
            cmd(s, "BLPOP", "nokey", "0")
        elif i % 50 == 4:
            cmd(s, "GET", "x")
            reply(s)
        keep.append(s)
    m = conn(port)
    cmd(m, "MONITOR")
    reply(m)
    time.sleep(0.3)
    a = conn(port)
    cmd(a, "CLIENT", "SETNAME", "qm-agent")
    reply(a)
    cmd(a, "CLIENT", "LIST")
    with open(out, "wb") as f:
        f.write(reply(a))


main()
