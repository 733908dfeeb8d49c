#!/usr/bin/env python3
"""Linux-side TCP peers for the library's tests. Loopback only; every loop is
bounded in bytes and time.

  echo PORTFILE              serve connections, echo each until it closes
  send-close PORTFILE SIZE   per connection: send SIZE bytes of Stream(), close
  client PORTFILE SIZE       wait up to 30 s for the port in PORTFILE (the
                             listener under test writes it), connect, send SIZE
                             random bytes, expect them echoed, print the SHA-256s
"""
import hashlib
import os
import socket
import sys
import threading
import time

DEADLINE_S = 60


def stream(offset, n):
    # The same bytes as StreamByte() in linux_peer_test.cpp.
    return bytes(((i * 2654435761) >> 13) & 0xFF for i in range(offset, offset + n))


def listen(port_file):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    s.settimeout(DEADLINE_S)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(tmp, port_file)
    return s


def serve(port_file, handler):
    s = listen(port_file)
    end = time.time() + DEADLINE_S
    while time.time() < end:
        try:
            c, _ = s.accept()
        except socket.timeout:
            return
        c.settimeout(DEADLINE_S)
        threading.Thread(target=handler, args=(c,), daemon=True).start()


def echo(c):
    with c:
        while True:
            data = c.recv(65536)
            if not data:
                return
            c.sendall(data)


def send_close(size):
    def handler(c):
        with c:
            sent = 0
            while sent < size:
                n = min(65536, size - sent)
                c.sendall(stream(sent, n))
                sent += n
            c.shutdown(socket.SHUT_WR)
            c.recv(1)  # wait for the library's close before closing
    return handler


def client(port_file, size):
    end = time.time() + 30
    while not os.path.exists(port_file):
        if time.time() > end:
            print("client: the listener wrote no port", file=sys.stderr)
            return 1
        time.sleep(0.05)
    with open(port_file) as f:
        port = int(f.read())
    c = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE_S)
    data = os.urandom(size)
    got = []
    total = [0]

    def reader():
        while total[0] < size:
            chunk = c.recv(65536)
            if not chunk:
                return
            got.append(chunk)
            total[0] += len(chunk)

    t = threading.Thread(target=reader)
    t.start()
    c.sendall(data)
    t.join(DEADLINE_S)
    c.close()
    sent_hash = hashlib.sha256(data).hexdigest()
    back_hash = hashlib.sha256(b"".join(got)).hexdigest()
    print(f"client: sent {size} sha256 {sent_hash}; echoed {total[0]} sha256 {back_hash}")
    return 0 if sent_hash == back_hash else 1


def main():
    mode = sys.argv[1]
    if mode == "echo":
        serve(sys.argv[2], echo)
    elif mode == "send-close":
        serve(sys.argv[2], send_close(int(sys.argv[3])))
    elif mode == "client":
        return client(sys.argv[2], int(sys.argv[3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
