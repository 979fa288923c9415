#!/usr/bin/python3
"""tarnwixd (plain and TLS relay) against `ssh -D` over the same emulated link.

Two network namespaces joined by build/bin/tarnwix-netlab (100 Mbit/s each way,
a drop-tail queue of 256 KiB = 21 ms at that rate); the relay, sshd and a web
server in one, tarnwixd, ssh and curl in the other. For each carrier:
one 64 MiB download over 40 ms round trip (clean, 1 % loss, 3 % loss) and over
80 ms with jitter that reorders; then the median time of a small request, idle
and while one bulk download runs.

Run as root: cmake --build build --target bench_netlab  (builds what it needs),
or bench/netlab/run.py [--build DIR] [--carriers plain,tls,ssh] after building
tarnwix-netlab, tarnwix-relay and tarnwixd. It installs OpenSSH when missing.
"""
import argparse
import base64
import os
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

RATE_MBIT = 100
QUEUE_BYTES = 256 * 1024
BIG = 64 << 20
SMALL_COUNT = 15
RUNS = 2  # downloads per condition, each shown
CONDITIONS = [
    # name, one-way delay ms, jitter +- ms, loss %
    ("clean, 40 ms RTT", 20, 0, 0),
    ("1 % loss, 40 ms RTT", 20, 0, 1),
    ("3 % loss, 40 ms RTT", 20, 0, 3),
    ("80 ms RTT, jitter +-10 ms (reorders)", 40, 10, 0),
]
CLIENT, RELAY = "10.77.0.1", "10.77.0.2"
SOCKS_PORT = 1080


class Lab:
    """The emulator and its two namespaces; a web server on the relay's side."""

    def __init__(self, build, work, name, conditions):
        self.work = work
        self.control_path = os.path.join(work, "control")
        self.name = name
        self.emulator = subprocess.Popen(
            [os.path.join(build, "bin", "tarnwix-netlab"), "--name", name, "--control", self.control_path,
             "--exit-with-parent", "--rate", str(RATE_MBIT), "--queue", str(QUEUE_BYTES), "--seed", "7"] + conditions,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        line = self.emulator.stdout.readline()
        if not line.startswith("netlab ready"):
            sys.exit(line.strip() or "tarnwix-netlab did not start")
        self.processes = []
        www = os.path.join(work, "www")
        os.makedirs(www, exist_ok=True)
        with open(os.path.join(www, "big"), "wb") as f:
            f.write(os.urandom(BIG))
        with open(os.path.join(www, "small"), "wb") as f:
            f.write(os.urandom(2048))
        with open(os.path.join(www, "bulk"), "wb") as f:
            f.truncate(4 << 30)  # long enough to outlast the small requests beside it
        web = self.start(self.in_relay(["/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                        "--directory", www]), "web", stdout=subprocess.PIPE)
        line = web.stdout.readline()
        self.web_port = int(line.split(" port ")[1].split()[0])

    def control(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.control_path)
            s.sendall((command + "\n").encode())
            reply = s.makefile().readline().strip()
        if not reply.startswith("ok"):
            raise RuntimeError(command + ": " + reply)
        return reply

    def in_client(self, argv):
        return ["ip", "netns", "exec", self.name + "-client"] + argv

    def in_relay(self, argv):
        return ["ip", "netns", "exec", self.name + "-relay"] + argv

    def start(self, argv, log, **kwargs):
        kwargs.setdefault("stdout", open(os.path.join(self.work, log + ".out"), "w"))
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=open(os.path.join(self.work, log + ".err"), "w"),
                             text=True, **kwargs)
        self.processes.append(p)
        return p

    def close(self):
        for p in reversed(self.processes):
            p.kill()
            p.wait()
        self.emulator.terminate()
        self.emulator.wait()


def wait_for(path, text, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if os.path.exists(path) and text in open(path, errors="replace").read():
            return open(path).read()
        time.sleep(0.05)
    raise RuntimeError(f"{path}: no '{text}'")


def field(tag, value):
    return bytes([tag, len(value)]) + value


def start_tarnwixd(lab, build, tls):
    relay = os.path.join(build, "bin", "tarnwix-relay")
    args = [relay, "--no-entry", "--open", "--allow", "127.0.0.0/8", "--key-file",
            os.path.join(lab.work, "ticket.key"), "--threads", "1"]
    pin = None
    if tls:
        cert, key = os.path.join(lab.work, "relay.crt"), os.path.join(lab.work, "relay.key")
        out = subprocess.run([relay, "cert", "create", "--cert", cert, "--key", key, "--name", RELAY],
                             check=True, capture_output=True, text=True).stdout
        pin = out.split("pin: ")[1].split()[0]
        args += ["--tls-listen", RELAY + ":0", "--cert", cert, "--key", key]
    else:
        args += ["--listen", RELAY + ":0"]
    lab.start(lab.in_relay(args), "relay")
    out = wait_for(os.path.join(lab.work, "relay.out"), "ready")
    port = int(out.split("listening")[1].split("\n")[0].rsplit(":", 1)[1])

    xdg = os.path.join(lab.work, "xdg")
    os.makedirs(os.path.join(xdg, "Brindlecom"), exist_ok=True)
    entry = field(1, socket.inet_aton(RELAY)) + field(2, port.to_bytes(2, "little")) + field(9, b"lab relay")
    if pin:
        entry += field(11, ("TLS:" + pin).encode())
    db = sqlite3.connect(os.path.join(xdg, "Brindlecom", "registry.db"))
    db.executescript("""
        CREATE TABLE IF NOT EXISTS keys (path TEXT PRIMARY KEY COLLATE NOCASE);
        CREATE TABLE IF NOT EXISTS vals (path TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE,
                                         kind INTEGER NOT NULL, data, PRIMARY KEY (path, name));""")
    key = "\\Software\\Brindlecom\\Tarnwix"
    for path in ("\\Software", "\\Software\\Brindlecom", key):
        db.execute("INSERT OR IGNORE INTO keys VALUES (?)", (path,))
    for name, kind, data in (("User", 1, "bench@example.org"), ("SocksPort", 4, SOCKS_PORT),
                             ("HTTPPort", 4, SOCKS_PORT + 1), ("Lists", 1, base64.b64encode(entry).decode()),
                             ("ListsUpdated", 4, 1718)):
        db.execute("INSERT OR REPLACE INTO vals VALUES (?, ?, ?, ?)", (key, name, kind, data))
    db.commit()
    db.close()
    lab.start(lab.in_client(["env", "XDG_CONFIG_HOME=" + xdg, os.path.join(build, "bin", "tarnwixd")]), "tarnwixd")
    wait_for(os.path.join(lab.work, "tarnwixd.out"), "System Started")


def start_ssh(lab):
    d = lab.work
    for key in ("host", "user"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, key)], check=True)
    os.makedirs("/run/sshd", exist_ok=True)
    with open(os.path.join(d, "sshd_config"), "w") as f:
        f.write(f"ListenAddress {RELAY}:2222\nHostKey {d}/host\nAuthorizedKeysFile {d}/user.pub\n"
                "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile none\n"
                "AllowTcpForwarding yes\nLogLevel ERROR\n")
    lab.start(lab.in_relay(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(d, "sshd_config")]), "sshd")
    # sshd says nothing once it listens: ssh tries again until it does.
    lab.start(lab.in_client(["ssh", "-N", "-D", f"127.0.0.1:{SOCKS_PORT}", "-p", "2222", "-i", f"{d}/user",
                             "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                             "UserKnownHostsFile=/dev/null", "-o", "ConnectionAttempts=10", f"root@{RELAY}"]), "ssh")
    deadline = time.time() + 20
    while fetch(lab, "small", 5)[0] != 0:
        if time.time() > deadline:
            raise RuntimeError("ssh -D does not answer: " + open(os.path.join(d, "ssh.err")).read())
        time.sleep(0.2)


def curl(lab, file, limit):
    return lab.in_client(["curl", "-s", "-o", "/dev/null", "--max-time", str(limit), "-w",
                          "%{size_download} %{time_total}\n", "--socks5", f"127.0.0.1:{SOCKS_PORT}",
                          f"http://127.0.0.1:{lab.web_port}/{file}"])


def fetch(lab, file, limit):
    """(curl's exit status, bytes, seconds)."""
    r = subprocess.run(curl(lab, file, limit), capture_output=True, text=True)
    size, seconds = (r.stdout.split() + ["0", "0"])[:2]
    return r.returncode, int(size), float(seconds)


def download_mbit(lab, limit=120):
    status, size, seconds = fetch(lab, "big", limit)
    rate = size * 8 / seconds / 1e6 if seconds > 0 else 0
    return f"{rate:.1f}" + ("" if status == 0 and size == BIG else f" (cut at {size >> 20} MiB)")


def small_median_ms(lab):
    times = []
    for _ in range(SMALL_COUNT):
        status, _, seconds = fetch(lab, "small", 20)
        times.append(seconds * 1000 if status == 0 else float("inf"))
    return statistics.median(times)


def small_during_bulk_ms(lab):
    """The median beside a bulk download, and the bulk download's rate meanwhile."""
    out = os.path.join(lab.work, "bulk.out")
    argv = curl(lab, "bulk", 300)
    argv[argv.index("/dev/null")] = out
    bulk = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)  # past the bulk download's start-up
    start, before = time.time(), os.path.getsize(out)
    median = small_median_ms(lab)
    rate = (os.path.getsize(out) - before) * 8 / (time.time() - start) / 1e6
    still_running = bulk.poll() is None
    bulk.kill()
    bulk.wait()
    return f"{median:.0f} (bulk at {rate:.0f} Mbit/s)" + ("" if still_running else " (the bulk download failed)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    parser.add_argument("--carriers", default="plain,tls,ssh")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    carriers = args.carriers.split(",")
    if "ssh" in carriers and not os.path.exists("/usr/sbin/sshd"):
        subprocess.run([os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "install-deps"), "bench"],
                       check=True)

    names = {"plain": "tarnwixd (plain)", "tls": "tarnwixd (TLS)", "ssh": "ssh -D"}
    rows = {c[0]: [] for c in CONDITIONS}
    rows["small request median, idle (ms)"] = []
    rows["small request median, during one bulk download (ms)"] = []
    for carrier in carriers:
        # A lab of its own for each condition: a connection that began on
        # another path would carry that path's round trip in its estimates.
        for name, delay, jitter, loss in CONDITIONS + [(None, 20, 0, 0)]:
            with tempfile.TemporaryDirectory(prefix="tarnwix-bench-netlab-") as work:
                lab = Lab(build, work, f"twb{os.getpid()}{carrier}",
                          ["--delay", str(delay), "--jitter", str(jitter), "--loss", str(loss)])
                try:
                    if carrier == "ssh":
                        start_ssh(lab)
                    else:
                        start_tarnwixd(lab, build, carrier == "tls")
                    if name:
                        rows[name].append(" / ".join(download_mbit(lab) for _ in range(RUNS)))
                        print(f"{names[carrier]}: {name}: {rows[name][-1]} Mbit/s", file=sys.stderr)
                    else:
                        rows["small request median, idle (ms)"].append(f"{small_median_ms(lab):.0f}")
                        rows["small request median, during one bulk download (ms)"].append(small_during_bulk_ms(lab))
                        print(f"{names[carrier]}: small requests "
                              f"{rows['small request median, idle (ms)'][-1]} ms idle, "
                              f"{rows['small request median, during one bulk download (ms)'][-1]} ms beside a bulk "
                              f"download", file=sys.stderr)
                    print(f"{names[carrier]}: {lab.control('show')}", file=sys.stderr)
                finally:
                    lab.close()

    print(f"Link: {RATE_MBIT} Mbit/s each way, drop-tail queue {QUEUE_BYTES} bytes "
          f"({QUEUE_BYTES * 8 / RATE_MBIT / 1000:.0f} ms); 64 MiB downloads in Mbit/s, {RUNS} runs each; "
          f"small requests ({SMALL_COUNT}, 2 KiB) in ms.\n")
    print("| | " + " | ".join(names[c] for c in carriers) + " |")
    print("|---|" + "---|" * len(carriers))
    for name, values in rows.items():
        print(f"| {name} | " + " | ".join(values) + " |")


if __name__ == "__main__":
    main()
