#!/usr/bin/env python3
"""The agent's peers and the moving parts of bench/soak_bench.sh, on loopback.

  soak_peers.py services DIR      TCP echo, UDP echo and a syslog sink; writes
                                  their ports to DIR/ports ("tcp udp syslog")
                                  and, at every datagram, the sink's count to
                                  DIR/syslog.count; runs until killed
  soak_peers.py logwriter LOG SECS ROTATE-SECS
                                  appends lines to LOG for SECS seconds and
                                  rotates it every ROTATE-SECS: the old file
                                  becomes LOG.1 and a new one takes the name
                                  in one rename, so the name never goes
                                  missing; prints lines=N rotations=N
  soak_peers.py bad PORT SECS     sends a bad packet (random bytes, truncated,
                                  wrong password, wrong marker, boundary
                                  lengths) on a connection of its own every
                                  20 ms for SECS seconds; prints bad_sent=N
"""
import os
import random
import socket
import socketserver
import struct
import sys
import threading
import time


def services(folder):
    class Echo(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(10)
            try:
                while True:
                    data = self.request.recv(4096)
                    if not data:
                        return
                    self.request.sendall(data)
            except OSError:
                pass

    class TcpServer(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    tcp = TcpServer(("127.0.0.1", 0), Echo)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))

    def echo_datagrams():
        while True:
            data, peer = udp.recvfrom(65536)
            udp.sendto(data, peer)

    def count_datagrams():
        count = 0
        while True:
            sink.recvfrom(65536)
            count += 1
            with open(os.path.join(folder, "syslog.count.new"), "w") as out:
                out.write(f"{count}\n")
            os.replace(os.path.join(folder, "syslog.count.new"), os.path.join(folder, "syslog.count"))

    threading.Thread(target=echo_datagrams, daemon=True).start()
    threading.Thread(target=count_datagrams, daemon=True).start()
    with open(os.path.join(folder, "ports.new"), "w") as out:
        out.write(f"{tcp.server_address[1]} {udp.getsockname()[1]} {sink.getsockname()[1]}\n")
    os.replace(os.path.join(folder, "ports.new"), os.path.join(folder, "ports"))
    tcp.serve_forever()


def logwriter(log, secs, rotate_secs):
    deadline = time.time() + secs
    next_rotation = time.time() + rotate_secs
    lines = rotations = 0
    while time.time() < deadline:
        with open(log, "a") as out:
            kind = "an error" if lines % 7 == 0 else "all is well"
            out.write(f"{time.strftime('%H:%M:%S')} line {lines}: {kind}\n")
        lines += 1
        if time.time() >= next_rotation:
            fresh = log + ".new"
            open(fresh, "w").close()
            if os.path.exists(log + ".1"):
                os.remove(log + ".1")
            os.link(log, log + ".1")
            os.replace(fresh, log)
            rotations += 1
            next_rotation += rotate_secs
        time.sleep(0.05)
    print(f"lines={lines} rotations={rotations}")


def packet(pswd=None, key=b"k" * 16, req=b"x" * 40, marker=b"\x03\x12"):
    pswd = os.urandom(16) if pswd is None else pswd
    body = marker + struct.pack("<H", len(pswd)) + pswd + struct.pack("<H", len(key)) + key
    body += struct.pack("<I", len(req)) + req
    return struct.pack("<I", len(body)) + body


def bad_packets():
    yield os.urandom(random.randint(1, 3000))
    whole = packet()
    yield whole[: random.randint(1, len(whole) - 1)]
    yield packet()
    yield packet(marker=b"\x12\x03")
    for n in (0, 1, 9, 10, 13, 14, 0x7FFFFFFF, 0xFFFFFFFF, 1 << 20):
        yield struct.pack("<I", n) + os.urandom(random.randint(0, 64))


def bad(port, secs):
    random.seed(2011)
    kinds = list(bad_packets())
    deadline = time.time() + secs
    sent = 0
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(random.choice(kinds))
        except OSError:
            pass
        sent += 1
        time.sleep(0.02)
    print(f"bad_sent={sent}")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "services":
        services(sys.argv[2])
    elif mode == "logwriter":
        logwriter(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
    elif mode == "bad":
        bad(int(sys.argv[2]), float(sys.argv[3]))
    else:
        sys.exit(__doc__)
