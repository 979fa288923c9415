#!/usr/bin/env python3
"""Login and idle-channel figures for tarnwix-relay with its accounts in an
SQLite file and in a PostgreSQL fleet database, on this machine.

Starts a PostgreSQL server of its own (initdb in a temporary directory,
reached through a unix socket there; as "nobody" when run as root) and
measures, for each store:
  - password logins per second (each an Argon2id check and an account
    lookup), from --clients connections at a time;
  - ticket logins per second (the ticket's key and an account lookup, no
    password check): the store's own cost shows here;
then holds --idle logged-in idle channels on one relay with the database and
reports its memory per idle channel (resident set growth over them).

Usage: fleet_load.py [--relay build/bin/tarnwix-relay] [--seconds 5] [--clients 8] [--idle 10000]
"""
import glob
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_load import bench_arguments, field, read_reply, rss_kib, start_relay  # noqa: E402


class Postgres:
    """A throwaway server: one database, trust authentication, no fsync."""

    def __init__(self):
        found = sorted(glob.glob('/usr/lib/postgresql/*/bin/initdb'), key=lambda p: (len(p), p))
        if not found:
            sys.exit('PostgreSQL is not installed (Debian: apt install postgresql)')
        self.bin = os.path.dirname(found[-1])
        self.dir = tempfile.mkdtemp(prefix='tarnwix-bench-pg-')
        self.prefix = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam('nobody')
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
            self.prefix = ['runuser', '-u', 'nobody', '--']
        self.run('initdb', '-D', self.dir + '/data', '-U', 'tarnwix', '-A', 'trust', '--no-sync')
        self.run('pg_ctl', '-D', self.dir + '/data', '-l', self.dir + '/log', '-w', '-o',
                 f"-k {self.dir} -c listen_addresses='' -F -c max_connections=200", 'start')
        self.run('createdb', '-h', self.dir, '-U', 'tarnwix', 'bench')
        self.url = f'host={self.dir} port=5432 user=tarnwix dbname=bench'

    def run(self, program, *args):
        subprocess.run(self.prefix + [os.path.join(self.bin, program), *args], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.run('pg_ctl', '-D', self.dir + '/data', '-m', 'immediate', '-w', 'stop')
        shutil.rmtree(self.dir, ignore_errors=True)


def login_body(account, password):
    import base64
    return (field(5, account.encode()) + field(6, base64.b64encode(password.encode())) + field(3, b'\0') +
            field(11, struct.pack('<H', 1611)) + field(2, struct.pack('<H', 1717)))


def ticket_of(reply):
    """Tag 12 of a login reply's field list."""
    at = 0
    while at + 2 <= len(reply):
        tag, length = reply[at], reply[at + 1]
        at += 2
        if length == 0xFF:
            length = struct.unpack('<H', reply[at:at + 2])[0]
            at += 2
        if tag == 12:
            return reply[at:at + length]
        at += length
    return b''


def login(port, body):
    with socket.create_connection(('127.0.0.1', port)) as s:
        s.sendall(bytes([3, len(body)]) + body)
        return read_reply(s)


def account_command(relay, store_args, words, password=''):
    subprocess.run([relay, *store_args, 'account', *words], input=password + '\n', text=True, check=True,
                   stdout=subprocess.DEVNULL)


def rate(port, bodies, seconds, clients):
    """Logins per second with `clients` connections at a time, each login on
    a fresh connection, for `seconds`."""
    done = [0] * clients
    failed = [0]
    stop = time.monotonic() + seconds

    def worker(i):
        n = 0
        while time.monotonic() < stop:
            reply = login(port, bodies[(i + n * clients) % len(bodies)])
            n += 1
            if b'\x07\x02\xc8\x00' not in reply:
                failed[0] += 1
        done[i] = n

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    return sum(done) / took, failed[0]


def measure_logins(relay, name, store_args, seconds, clients):
    accounts = [f'user{i}@example.org' for i in range(20)]
    for a in accounts:
        account_command(relay, store_args, ['add', a], 'pw')
    p, port = start_relay(relay, store_args)
    try:
        passwords = [login_body(a, 'pw') for a in accounts]
        tickets = []
        for body in passwords:
            t = ticket_of(login(port, body))
            tickets.append(field(12, t))
        per_second, failed = rate(port, passwords, seconds, clients)
        print(f'{name}: password logins {per_second:.0f}/s' + (f' ({failed} refused)' if failed else ''))
        per_second, failed = rate(port, tickets, seconds, clients)
        print(f'{name}: ticket logins {per_second:.0f}/s' + (f' ({failed} refused)' if failed else ''))
    finally:
        p.terminate()
        p.wait()


def measure_idle(relay, store_args, count):
    account_command(relay, store_args, ['add', 'idle@example.org'], 'pw')
    p, port = start_relay(relay, store_args)
    ticket = ticket_of(login(port, login_body('idle@example.org', 'pw')))
    body = field(12, ticket)
    try:
        time.sleep(0.5)
        base = rss_kib(p.pid)
        conns = []
        try:
            for _ in range(count):
                s = socket.create_connection(('127.0.0.1', port))
                s.sendall(bytes([3, len(body)]) + body)
                read_reply(s)
                conns.append(s)
        except OSError as e:
            print(f'  stopped at {len(conns)} channels: {e}')
        time.sleep(1)
        grown = rss_kib(p.pid) - base
        print(f'with the database: {len(conns)} idle channels logged in with a ticket; relay RSS {base} KiB '
              f'empty, +{grown} KiB with them: {grown / max(1, len(conns)):.1f} KiB per idle channel')
        for c in conns:
            c.close()
    finally:
        p.terminate()
        p.wait()


def main():
    ap = bench_arguments()
    ap.add_argument('--seconds', type=float, default=5)
    ap.add_argument('--clients', type=int, default=8)
    ap.add_argument('--idle', type=int, default=10000)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix='tarnwix-bench-')
    pg = Postgres()
    try:
        sqlite = ['--accounts', work + '/accounts.db', '--key-file', work + '/ticket.key']
        measure_logins(args.relay, 'SQLite', sqlite, args.seconds, args.clients)
        measure_logins(args.relay, 'PostgreSQL', ['--database', pg.url], args.seconds, args.clients)
        measure_idle(args.relay, ['--database', pg.url], args.idle)
    finally:
        pg.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
