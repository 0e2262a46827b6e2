"""The peer measured beside us: the same trees served by `rclone serve webdav`
on loopback and mounted with `rclone mount` (its defaults, a fresh cache
folder), timed the way host_bench.py times our mount, each of our figures
printed beside the peer's with the ratio. docs/benchmarks.md explains them.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

MIB = 1024 * 1024
START_TIMEOUT = 30


def available():
    """Why the peer cannot run here, or None when it can."""
    if shutil.which("rclone") is None:
        return "rclone is not installed (scripts/bench.sh installs it)"
    return None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise RuntimeError(f"timed out after {timeout} s waiting for {what}")


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class PeerMount:
    """`tree` served over WebDAV on loopback and mounted in a folder of its
    own under `work`; with `relay_class`, the mount talks through that relay
    (which counts PROPFIND requests, the peer's listings)."""

    def __init__(self, work, tree, relay_class=None):
        self.root = tempfile.mkdtemp(prefix="peer-", dir=work)
        self.mount = os.path.join(self.root, "mnt")
        os.makedirs(self.mount)
        self.env = dict(os.environ)
        # No configuration file: rclone's defaults, and nothing of the user's.
        self.env["RCLONE_CONFIG"] = os.path.join(self.root, "rclone.conf")
        self.env["HOME"] = self.root
        self.processes = []
        self.relay = None
        try:
            port = free_port()
            self._start(["rclone", "serve", "webdav", tree, "--addr", f"127.0.0.1:{port}"], "serve.log")
            wait_for(lambda: self._alive() and accepts(port), START_TIMEOUT, "rclone serve webdav")
            if relay_class is not None:
                self.relay = relay_class(port)
                port = self.relay.port
            self._start(["rclone", "mount", ":webdav:", self.mount, "--webdav-url", f"http://127.0.0.1:{port}",
                         "--cache-dir", os.path.join(self.root, "cache")], "mount.log")
            wait_for(lambda: self._alive() and os.path.ismount(self.mount), START_TIMEOUT, "rclone mount")
        except BaseException:
            self.close()
            raise

    def _start(self, argv, log_name):
        with open(os.path.join(self.root, log_name), "ab") as log:
            self.processes.append(subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                                   env=self.env))

    def _alive(self):
        for process in self.processes:
            if process.poll() is not None:
                raise RuntimeError(f"{' '.join(process.args[:3])} exited {process.returncode}; see {self.root}")
        return True

    def listings(self):
        return self.relay.count() if self.relay else None

    def close(self):
        if os.path.ismount(self.mount):
            subprocess.run(["fusermount3", "-u", "-z", self.mount], check=False, stderr=subprocess.DEVNULL)
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []
        if self.relay:
            self.relay.close()
        if not os.path.ismount(self.mount):
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def _seconds(value):
    return "did not finish" if value is None else f"{value:.3f} s"


def _beside(name, ours, peer, target=None, met=None, ours_note="", peer_note=""):
    """One figure of ours beside the peer's: times in seconds, the ratio is
    how many times faster we are."""
    ratio = f"{peer / ours:.2f}x the peer's speed" if ours and peer else "no ratio"
    line = f"    {name}: ours {_seconds(ours)}{ours_note}, peer {_seconds(peer)}{peer_note}, {ratio}"
    if target:
        line += f" (target {target}) {'MET' if met else 'MISSED'}"
    print(line)


def compare_find(work, tree, expected, cloud_only, ours, args, relay_class, timed, find_figure):
    """Cold and warm find of `tree` through the peer's mount, beside ours
    (`ours`: "cold", "warm" in seconds or None when incomplete, "listings",
    "times": how many times the peer's speed a device tree's cold find should
    reach)."""
    print("  beside the peer (rclone serve webdav + rclone mount):")
    try:
        # The same relay as ours, counting the peer's listings instead.
        relay = type("PropfindRelay", (relay_class,), {"MARK": b"PROPFIND "}) if cloud_only else None
        with PeerMount(work, tree, relay) as peer:
            cold, out = timed(["find", peer.mount], args.find_timeout)
            cold_text, cold_complete = find_figure(cold, out, expected, args.find_timeout)
            middle = peer.listings()
            warm, out = timed(["find", peer.mount], args.find_timeout)
            warm_text, warm_complete = find_figure(warm, out, expected, args.find_timeout)
            after = peer.listings()
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"    peer failed: {error}")
        return
    if not cold_complete or not warm_complete:
        print(f"    the peer's finds were incomplete: cold {cold_text}, warm {warm_text}")
        cold = cold if cold_complete else None
        warm = warm if warm_complete else None
    both = ours["cold"] is not None and cold is not None
    if cloud_only:
        _beside("cold find", ours["cold"], cold, ">= 1.5x the peer's speed", both and ours["cold"] * 1.5 <= cold,
                f" ({ours['listings']:,} listing requests)", f" ({middle:,} PROPFIND requests)")
        _beside("warm find", ours["warm"], warm, peer_note=f" ({after - middle:,} PROPFIND requests)")
    else:
        times = ours["times"]
        _beside("cold find", ours["cold"], cold, f">= {times}x the peer's speed", both and ours["cold"] * times <= cold)
        _beside("warm find", ours["warm"], warm)


def compare_read(work, source, ours, first_byte_seconds):
    """Cold `cat` of `source` and the time to its first byte through the
    peer's mount, each on a fresh mount (`ours`: "cold" in MiB/s, "first
    byte" in seconds or None; `first_byte_seconds` is how host_bench.py
    times ours)."""
    size = os.path.getsize(source)
    tree = tempfile.mkdtemp(prefix="peer-tree-", dir=work)
    name = os.path.basename(source)
    # A hard link: the same bytes, still warm in the page cache, no copy.
    os.link(source, os.path.join(tree, name))
    print("  beside the peer (rclone serve webdav + rclone mount):")
    try:
        with PeerMount(work, tree) as peer:
            start = time.monotonic()
            with open(os.devnull, "wb") as null:
                subprocess.run(["cat", os.path.join(peer.mount, name)], stdout=null, check=True, timeout=600)
            cold = size / MIB / (time.monotonic() - start)
        with PeerMount(work, tree) as peer:
            first = first_byte_seconds(os.path.join(peer.mount, name))
    except (RuntimeError, subprocess.SubprocessError) as error:
        print(f"    peer failed: {error}")
        return
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    met = ours["cold"] is not None and ours["cold"] >= cold
    ratio = f"{ours['cold'] / cold:.2f}x the peer" if ours["cold"] else "no ratio"
    print(f"    cold read: ours {ours['cold'] or 0:.0f} MiB/s, peer {cold:.0f} MiB/s, {ratio} "
          f"(target >= 1x) {'MET' if met else 'MISSED'}")
    _beside("time to the first byte", ours["first byte"], first)
