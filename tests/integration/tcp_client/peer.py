#!/usr/bin/python3
"""A TCP peer for the client session's tests, on 127.0.0.1 only.

Prints the port it listens on as the first line, then serves one connection as the mode says:
  echo           send back everything received until the client ends the stream
  send_close N   send N bytes (0, 1, 2, ... mod 256) and close
  hold           accept and never read, until killed
  flood [N]      send 4 KiB blocks as fast as the client takes them, until it goes away; with
                 N, print "read" once the client must have read N bytes: once more has been
                 sent than N and all the two sockets' buffers can hold
  full_backlog   listen with a backlog that is already full, so new connects hang
  collect        read everything until the end of the stream, then print the byte count
  reset          accept and reset the connection at once
Every mode ends by itself after 60 s at the latest.
"""
import socket
import struct
import sys
import time

LIFETIME = 60.0


def listener(backlog=1):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(backlog)
    return s


def announce(s):
    print(s.getsockname()[1], flush=True)


def accept(s):
    s.settimeout(LIFETIME)
    conn, _ = s.accept()
    conn.settimeout(LIFETIME)
    return conn


def buffer_limit(name):
    # The most a socket's buffer may grow to; the payload it holds is less still.
    with open(f"/proc/sys/net/ipv4/{name}") as f:
        return int(f.read().split()[2])


def main():
    mode = sys.argv[1]
    if mode == "full_backlog":
        s = listener(0)
        announce_later = s.getsockname()[1]
        # Fill the accept queue; further SYNs are dropped and connects hang.
        fillers = []
        for _ in range(4):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", announce_later))
            except BlockingIOError:
                pass
            fillers.append(c)
        time.sleep(0.2)
        print(announce_later, flush=True)
        time.sleep(LIFETIME)
        return
    s = listener()
    announce(s)
    conn = accept(s)
    if mode == "echo":
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
    elif mode == "send_close":
        n = int(sys.argv[2])
        conn.sendall(bytes(i % 256 for i in range(n)))
        conn.close()
    elif mode == "hold":
        time.sleep(LIFETIME)
    elif mode == "flood":
        block = bytes(4096)
        announce_at = None
        if len(sys.argv) > 2:
            # A send queue may pass its limit by a packet or so: a mebibyte covers that.
            announce_at = (int(sys.argv[2]) + buffer_limit("tcp_wmem") + buffer_limit("tcp_rmem")
                           + (1 << 20))
        sent = 0
        deadline = time.monotonic() + LIFETIME
        try:
            while time.monotonic() < deadline:
                conn.sendall(block)
                sent += len(block)
                if announce_at is not None and sent > announce_at:
                    print("read", flush=True)
                    announce_at = None
        except OSError:
            pass
    elif mode == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        time.sleep(0.2)
        conn.close()
    elif mode == "collect":
        total = 0
        while True:
            data = conn.recv(65536)
            if not data:
                break
            total += len(data)
        print(total, flush=True)


if __name__ == "__main__":
    main()
