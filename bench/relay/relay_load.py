#!/usr/bin/env python3
"""Load figures for tarnwix-relay on this machine.

Starts the relay on a loopback port the system picks and measures:
  - idle channel connections one process holds, and its memory per idle
    connection (resident set growth divided by the connections);
  - open nodes (TCP nodes to a local target that stays quiet);
  - the throughput of one bulk node, client to target and target to client.

Usage: relay_load.py [--relay build/bin/tarnwix-relay] [--idle 5000] [--nodes 4000] [--megabytes 512]
"""
import argparse
import os
import resource
import socket
import struct
import subprocess
import sys
import threading
import time


def field(tag, value):
    if len(value) < 240:
        return bytes([tag, len(value)]) + value
    return bytes([tag, 0xFF]) + struct.pack('<H', len(value)) + value


def login_request():
    body = (field(5, b'bench') + field(6, b'') + field(3, b'\0') + field(11, struct.pack('<H', 1611)) +
            field(2, struct.pack('<H', 1717)))
    return bytes([3, len(body)]) + body


def recv_exactly(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError('relay closed')
        data += chunk
    return bytes(data)


def read_reply(sock):
    header = recv_exactly(sock, 2)
    length = header[1]
    if length >= 240:
        length = struct.unpack('<H', recv_exactly(sock, 2))[0]
    return recv_exactly(sock, length)


def read_frame(sock):
    length = struct.unpack('<H', recv_exactly(sock, 2))[0]
    return recv_exactly(sock, length)


def frame(payload):
    return struct.pack('<H', len(payload)) + payload


def open_request(node, port):
    fields = (field(4, bytes([node])) + field(0, b'\0') + field(3, b'\0') +
              field(1, socket.inet_aton('127.0.0.1')) + field(2, struct.pack('<H', port)))
    return frame(b'\0' + fields)


def rss_kib(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def connect_logged_in(port):
    s = socket.create_connection(('127.0.0.1', port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(login_request())
    read_reply(s)
    return s


def start_relay(binary, options=('--key-file', '/tmp/tarnwix-bench.key')):
    """The relay on a loopback port the system picks, once it is ready; the
    options say where its accounts and keys are."""
    p = subprocess.Popen([binary, '--listen', '127.0.0.1:0', '--no-entry', *options],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = None
    for line in p.stdout:
        if line.startswith('relay listening on'):
            port = int(line.rsplit(':', 1)[1])
        if line.strip() == 'ready':
            break
    time.sleep(0.2)
    return p, port


def listener():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(('127.0.0.1', 0))
    srv.listen(4096)
    return srv


def measure_idle(binary, count):
    relay, port = start_relay(binary)
    try:
        base = rss_kib(relay.pid)
        conns = []
        try:
            for _ in range(count):
                conns.append(connect_logged_in(port))
        except OSError as e:
            print(f'  stopped at {len(conns)} connections: {e}')
        time.sleep(0.5)
        grown = rss_kib(relay.pid) - base
        print(f'idle channel connections held: {len(conns)}')
        print(f'relay RSS: {base} KiB empty, +{grown} KiB with them: '
              f'{grown * 1024 / max(1, len(conns)):.0f} bytes per idle connection')
        for c in conns:
            c.close()
    finally:
        relay.terminate()
        relay.wait()


def measure_nodes(binary, count):
    relay, port = start_relay(binary)
    srv = listener()
    accepted = []
    stop = threading.Event()

    def accept_all():
        while not stop.is_set():
            try:
                c, _ = srv.accept()
                accepted.append(c)
            except OSError:
                return

    t = threading.Thread(target=accept_all, daemon=True)
    t.start()
    try:
        base = rss_kib(relay.pid)
        channels = []
        opened = 0
        target_port = srv.getsockname()[1]
        while opened < count:
            ch = connect_logged_in(port)
            channels.append(ch)
            n = min(63, count - opened)
            ch.sendall(b''.join(open_request(i, target_port) for i in range(1, n + 1)))
            for _ in range(n):
                result = read_frame(ch)
                if result[:1] != b'\0' or b'\x07\x04\x00\x00\x00\x00' not in result:
                    raise RuntimeError('open failed')
            opened += n
        time.sleep(0.5)
        grown = rss_kib(relay.pid) - base
        print(f'open nodes held: {opened} over {len(channels)} channel connections '
              f'(target saw {len(accepted)} connections); relay RSS +{grown} KiB, '
              f'{grown * 1024 / max(1, opened):.0f} bytes per open node')
        for c in channels:
            c.close()
    finally:
        stop.set()
        srv.close()
        for c in accepted:
            c.close()
        relay.terminate()
        relay.wait()


def measure_bulk(binary, megabytes):
    relay, port = start_relay(binary)
    srv = listener()
    total = megabytes * 1024 * 1024
    received = [0]
    done = threading.Event()

    def sink():
        c, _ = srv.accept()
        while received[0] < total:
            data = c.recv(1 << 20)
            if not data:
                break
            received[0] += len(data)
        done.set()
        # Then the other direction: send the same amount back.
        chunk = b'd' * (1 << 20)
        sent = 0
        while sent < total:
            c.sendall(chunk)
            sent += len(chunk)
        c.close()

    threading.Thread(target=sink, daemon=True).start()
    try:
        ch = connect_logged_in(port)
        ch.sendall(open_request(1, srv.getsockname()[1]))
        read_frame(ch)
        payload = frame(b'\x01' + b'u' * 65518)
        frames = total // 65518 + 1
        start = time.monotonic()
        for _ in range(frames):
            ch.sendall(payload)
        done.wait()
        up = time.monotonic() - start
        start = time.monotonic()
        got = 0
        while got < total:
            f = read_frame(ch)
            if f == b'\x01':
                break
            got += len(f) - 1
        down = time.monotonic() - start
        print(f'one bulk node, client to target: {total / up / 1e6:.0f} MB/s; '
              f'target to client: {got / down / 1e6:.0f} MB/s ({megabytes} MiB each way)')
        ch.close()
    finally:
        srv.close()
        relay.terminate()
        relay.wait()


def bench_arguments():
    """The command line every relay bench takes: the relay program, and the
    descriptor limit raised as far as the system allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ap = argparse.ArgumentParser()
    ap.add_argument('--relay', default=os.path.join(os.environ.get('TARNWIX_BIN_DIR', 'build/bin'), 'tarnwix-relay'))
    return ap


def main():
    ap = bench_arguments()
    ap.add_argument('--idle', type=int, default=5000)
    ap.add_argument('--nodes', type=int, default=4000)
    ap.add_argument('--megabytes', type=int, default=512)
    args = ap.parse_args()
    measure_idle(args.relay, args.idle)
    measure_nodes(args.relay, args.nodes)
    measure_bulk(args.relay, args.megabytes)


if __name__ == '__main__':
    sys.exit(main())
