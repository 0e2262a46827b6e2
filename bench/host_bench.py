#!/usr/bin/env python3
"""The host end to end: the real companion app, the real host, a real mount.

Prints each figure beside its target with MET or MISSED: finding every file of
a large vault through a fresh mount and again, what a user feels (user_latency.py:
ls -l, cold reads of small files, a drop), reading 1 GiB through the mount
against curl and the disk, the host's peak memory, copying 1,000 small files in
until all are in the vault, and copying 1 GiB into the folder against posting
it to the companion. --only runs some parts. docs/benchmarks.md explains them.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import socket
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import listing_reference
import peer_fs
import user_latency
from session import RESIDENCY_FOLDERS, Session, status_of, verdict

MIB = 1024 * 1024
GIB = 1024 * MIB
FIND_TIMEOUT = 300  # a slow listing should still report, not hang the run
# "Cloud only" walks, by files: the cold find's target in seconds.
CLOUD_WALK_TARGETS = {10_000: 2, 100_000: 60}
# Device trees, by files: how many times the peer's speed the cold find should reach.
DEVICE_FIND_TIMES = {10_000: 15}
SYNC_TIMEOUT = 120


def mb_per_s(nbytes, seconds):
    return nbytes / MIB / seconds if seconds > 0 else float("inf")


def timed(argv, timeout=FIND_TIMEOUT):
    """Seconds and output of a command, or None and what it printed when it
    ran out of time. The output is read so that a pipe, not a terminal, sets
    the pace, the same for the mount and the local disk."""
    start = time.monotonic()
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, check=False)
    except subprocess.TimeoutExpired as expired:
        return None, expired.stdout or b""
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited {done.returncode}: {done.stderr.decode(errors='replace').strip()}")
    return seconds, done.stdout


class CountingRelay:
    """A loopback relay in front of the companion that counts listing
    requests. Replies pass through splice(2), kernel to kernel, so a listing
    of megabytes costs the relay a few calls, not a copy through Python."""

    MARK = b"GET /vault/finder/enumerate?"

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.listings = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def count(self):
        with self.lock:
            return self.listings

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._requests, args=(client, upstream), daemon=True).start()
            threading.Thread(target=self._replies, args=(upstream, client), daemon=True).start()

    def _requests(self, client, upstream):
        carry = b""
        try:
            while data := client.recv(65536):
                seen = carry + data
                with self.lock:
                    self.listings += seen.count(self.MARK)
                # Keeps a mark split over two reads, never one counted twice.
                carry = seen[-(len(self.MARK) - 1):]
                upstream.sendall(data)
        except OSError:
            pass
        finally:
            self._shut(upstream)

    def _replies(self, upstream, client):
        read_end, write_end = os.pipe()
        try:
            while (n := os.splice(upstream.fileno(), write_end, 1 << 20)) > 0:
                self._replied(n)
                while n > 0:
                    n -= os.splice(read_end, client.fileno(), n)
        except OSError:
            pass
        finally:
            os.close(read_end)
            os.close(write_end)
            self._shut(client)

    def _replied(self, nbytes):
        """Told of every piece of a reply on its way to the client."""

    @staticmethod
    def _shut(sock):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        self.listener.close()


def make_local_tree(root, files, folders, residencies):
    """The tree the mount shows, as empty files on local disk."""
    for residency in RESIDENCY_FOLDERS.values():
        os.makedirs(os.path.join(root, residency), exist_ok=True)
    for folder in range(folders):
        slug = residencies[folder % len(residencies)]
        os.makedirs(os.path.join(root, RESIDENCY_FOLDERS[slug], f"folder-{folder:05d}"), exist_ok=True)
    for i in range(files):
        folder = i % folders
        slug = residencies[folder % len(residencies)]
        path = os.path.join(root, RESIDENCY_FOLDERS[slug], f"folder-{folder:05d}", f"file-{i:07d}.txt")
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600))


def find_figure(seconds, output, expected, timeout):
    seen = output.count(b"\n")
    if seconds is None:
        return f"did not finish in {timeout} s ({seen:,} of {expected:,} entries seen)", False
    if seen != expected:
        return f"{seconds:.3f} s (saw {seen:,} of {expected:,} entries)", False
    return f"{seconds:.3f} s", True


def bench_find(work, args, files, folders, cloud_only):
    residencies = ["cloud-only"] if cloud_only else ["device-only", "device-and-cloud"]
    label = f"{files:,} files in {folders:,} folders" + (", cloud only" if cloud_only else "")
    session = Session(tempfile.mkdtemp(prefix="find-", dir=work), args.build, args.change_interval)
    relay = None
    print(f"find {label}:")
    try:
        seed = f"bench:{files}:{folders}" + (":cloud-only" if cloud_only else "")
        session.start_companion("--seed", seed)

        if cloud_only and not listing_reference.available():
            listing_reference.compare(work, session.base, session.token, "cloud-only", 3)
        listing = sum(session.listing_seconds(r)[0] for r in residencies)
        print(f"  raw listing with curl ({' + '.join(residencies)}): {listing:.3f} s")
        local = os.path.join(session.root, "local")
        make_local_tree(local, files, folders, residencies)
        timed(["find", local])
        local_seconds, local_out = timed(["find", local])
        expected = local_out.count(b"\n")
        print(f"  local disk find: {local_seconds:.3f} s ({expected:,} entries)")

        if cloud_only:
            # No target here, so the figures may carry the relay's small cost
            # in exchange for an exact count of listings.
            relay = CountingRelay(int(session.base.rsplit(":", 1)[1]))
            session.route_through(relay.port)
        session.start_host()
        before = relay.count() if relay else 0
        cold, out = timed(["find", session.mount], args.find_timeout)
        middle = relay.count() if relay else 0
        text, complete = find_figure(cold, out, expected, args.find_timeout)
        complete_cold = complete
        if cloud_only and files in CLOUD_WALK_TARGETS:
            limit = CLOUD_WALK_TARGETS[files]
            print(f"  cold find: {text}, {middle - before:,} listing requests (target <= {limit} s) "
                  f"{verdict(complete and cold <= limit)}")
        elif cloud_only:
            print(f"  cold find: {text}, {middle - before:,} listing requests")
        elif files >= 100_000:
            print(f"  cold find: {text} (target < 1.2 s) {verdict(complete and cold < 1.2)}")
        else:
            print(f"  cold find: {text}")
        sys.stdout.flush()

        warm, out = timed(["find", session.mount], args.find_timeout)
        text, complete = find_figure(warm, out, expected, args.find_timeout)
        ratio = f", {warm / local_seconds:.1f}x local disk" if complete else ""
        if cloud_only:
            print(f"  warm find: {text}{ratio}, {relay.count() - middle:,} listing requests")
        else:
            print(f"  warm find: {text}{ratio} (target <= 5x) {verdict(complete and warm <= 5 * local_seconds)}")
        ours = {"cold": cold if complete_cold else None, "warm": warm if complete else None,
                "listings": middle - before, "times": DEVICE_FIND_TIMES.get(files, 10)}
        peak = session.stop_host()
        print(f"  host peak memory: {peak / MIB:.1f} MiB")
        if args.peer:
            peer_fs.compare_find(work, local, expected, cloud_only, ours, args, CountingRelay, timed, find_figure)
        return peak
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"  failed: {error}")
        return session.stop_host()
    finally:
        sys.stdout.flush()
        session.close()
        if relay:
            relay.close()
        session.remove()


def write_big_file(path, size):
    # Incompressible bytes, made quickly: one random MiB over and over.
    block = os.urandom(MIB)
    with open(path, "wb") as out:
        for _ in range(size // MIB):
            out.write(block)
        out.write(block[: size % MIB])


def bench_read(work, args, source, first_byte):
    """Cold and cached `cat`; `first_byte` is the stream bench's time to
    the first byte, printed beside the peer's."""
    session = Session(tempfile.mkdtemp(prefix="read-", dir=work), args.build, args.change_interval)
    size = os.path.getsize(source)
    try:
        session.start_companion("--seed", "bench:10:2")
        blob_id = session.companion_add(source, "device-and-cloud", "big.bin")
        blob = os.path.join(session.vault, "blobs", blob_id)

        disk = [timed_cat(blob) for _ in range(2)][1]
        curl_seconds = session.curl("-o", "/dev/null", f"{session.base}/vault/finder/content?id={blob_id}")[0]

        session.restart_host_cold()
        path = os.path.join(session.mount, RESIDENCY_FOLDERS["device-and-cloud"], "big.bin")
        cold = timed_cat(path)
        cached = timed_cat(path)
        peak = session.stop_host()

        disk_rate, curl_rate = mb_per_s(size, disk), mb_per_s(size, curl_seconds)
        cold_rate, cached_rate = mb_per_s(size, cold), mb_per_s(size, cached)
        print(f"cat {size / GIB:g} GiB through the mount:")
        print(f"  plain cat of the blob (warm): {disk_rate:.0f} MiB/s")
        print(f"  curl of the content endpoint: {curl_rate:.0f} MiB/s")
        print(f"  cold read: {cold_rate:.0f} MiB/s, {cold_rate / curl_rate:.2f}x curl (target >= 0.8x) "
              f"{verdict(cold_rate >= 0.8 * curl_rate)}")
        print(f"  cached read: {cached_rate:.0f} MiB/s, {cached_rate / disk_rate:.2f}x disk (target >= 0.9x) "
              f"{verdict(cached_rate >= 0.9 * disk_rate)}")
        print(f"  host peak memory: {peak / MIB:.1f} MiB")
        if args.peer:
            peer_fs.compare_read(work, source, {"cold": cold_rate, "first byte": first_byte}, first_byte_seconds)
        sys.stdout.flush()
        return peak
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"cat {size / GIB:g} GiB: failed: {error}")
        return 0
    finally:
        session.close()
        session.remove()


class ByteCountingRelay(CountingRelay):
    """The relay, also counting the reply bytes that left the companion."""

    def __init__(self, upstream_port):
        self.replied = 0
        super().__init__(upstream_port)

    def reply_bytes(self):
        with self.lock:
            return self.replied

    def _replied(self, nbytes):
        with self.lock:
            self.replied += nbytes


def first_byte_seconds(path):
    """Seconds from open to the first byte read; the name is looked up
    before, so only the contents are cold."""
    os.stat(path)
    start = time.monotonic()
    fd = os.open(path, os.O_RDONLY)
    try:
        if len(os.read(fd, 1)) != 1:
            raise RuntimeError(f"no byte came from {path}")
        return time.monotonic() - start
    finally:
        os.close(fd)


def bench_stream(work, args, source):
    """Opening a cold file without waiting for all of it: the time to its
    first byte, and what reading its head and leaving costs the companion.
    Returns the peak memory and the time to the first byte (None when it
    could not be measured)."""
    session = Session(tempfile.mkdtemp(prefix="stream-", dir=work), args.build, args.change_interval)
    size = os.path.getsize(source)
    relay = None
    best = None
    print(f"open a cold {size / GIB:g} GiB file through the mount:")
    try:
        session.start_companion("--seed", "bench:10:2")
        blob_id = session.companion_add(source, "device-and-cloud", "big.bin")
        url = f"{session.base}/vault/finder/content?id={blob_id}"
        curl_ttfb = min(session.curl_timing(url, "time_starttransfer") for _ in range(3))

        path = os.path.join(session.mount, RESIDENCY_FOLDERS["device-and-cloud"], "big.bin")
        mount_ttfb = []
        for _ in range(3):
            session.restart_host_cold()
            mount_ttfb.append(first_byte_seconds(path))
        best = min(mount_ttfb)
        target = 2 * curl_ttfb + 0.020
        print(f"  time to first byte: {best * 1000:.1f} ms (best of 3), curl {curl_ttfb * 1000:.1f} ms "
              f"(target <= 2x curl + 20 ms = {target * 1000:.1f} ms) {verdict(best <= target)}")

        relay = ByteCountingRelay(int(session.base.rsplit(":", 1)[1]))
        session.route_through(relay.port)
        session.restart_host_cold()
        os.stat(path)
        before = relay.reply_bytes()
        with open(path, "rb") as head:
            got = len(head.read(64 * 1024))
        # The transfer is held back once nobody reads, and given up after the
        # host's grace; whatever the companion sent by then is all it sends.
        time.sleep(4)
        sent = relay.reply_bytes() - before
        status = status_of(path)
        print(f"  read the first {got // 1024} KiB and close: the companion sent {sent / MIB:.1f} MiB "
              f"(target < 16 MiB) {verdict(sent < 16 * MIB)}; status afterwards {status}")
        peak = session.stop_host()
        print(f"  host peak memory: {peak / MIB:.1f} MiB")
        return peak, best
    except (RuntimeError, subprocess.TimeoutExpired, OSError) as error:
        print(f"  failed: {error}")
        return session.stop_host(), best
    finally:
        sys.stdout.flush()
        session.close()
        if relay:
            relay.close()
        session.remove()


def timed_cat(path):
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        subprocess.run(["cat", path], stdout=null, check=True, timeout=FIND_TIMEOUT)
    return time.monotonic() - start


def bench_copy(work, args, source):
    session = Session(tempfile.mkdtemp(prefix="copy-", dir=work), args.build, args.change_interval)
    size = os.path.getsize(source)
    print(f"cp {size / GIB:g} GiB into the folder:")
    try:
        session.start_companion("--seed", "bench:10:2", "--stream-ingest")
        posted = session.curl(
            # -T streams from the file; --data-binary would read 1 GiB into memory.
            "-o", "/dev/null", "-X", "POST", "-T", source, "-H", "Expect:",
            "-H", "Content-Type: application/octet-stream",
            "-H", f"X-Ostrel-Filename: {urllib.parse.quote('posted.bin')}",
            "-H", "X-Ostrel-Residency: device-and-cloud",
            f"{session.base}/vault/finder/ingest-stream")
        curl_rate = mb_per_s(size, posted[0])
        print(f"  curl POST to ingest-stream: {curl_rate:.0f} MiB/s")

        session.restart_host_cold()
        target = os.path.join(session.mount, RESIDENCY_FOLDERS["device-and-cloud"], "copied.bin")
        start = time.monotonic()
        done = subprocess.run(["cp", source, target], stderr=subprocess.PIPE, check=False)
        if done.returncode != 0:
            print(f"  cp {size / GIB:g} GiB: write path not available ({done.stderr.decode().strip()})")
            return session.stop_host()
        copied = time.monotonic() - start
        deadline = start + SYNC_TIMEOUT
        while status_of(target) != "downloaded" and time.monotonic() < deadline:
            time.sleep(0.05)
        synced = time.monotonic() - start
        state = status_of(target)
        peak = session.stop_host()
        if state != "downloaded":
            print(f"  cp returned after {copied:.2f} s but the file is not in the vault after {SYNC_TIMEOUT} s "
                  f"(status {state})")
            return peak
        rate = mb_per_s(size, synced)
        print(f"  cp until in the vault: {rate:.0f} MiB/s ({copied:.2f} s to copy, {synced:.2f} s until "
              f"downloaded), {rate / curl_rate:.2f}x curl (target >= 0.7x) {verdict(rate >= 0.7 * curl_rate)}")
        print(f"  host peak memory during it: {peak / MIB:.1f} MiB (target < 128 MiB) {verdict(peak < 128 * MIB)}")
        return peak
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"  failed: {error}")
        return 0
    finally:
        sys.stdout.flush()
        session.close()
        session.remove()


def vault_count(session, residency, folder):
    """How many files the companion app lists in one folder of a residency."""
    request = urllib.request.Request(f"{session.base}/vault/finder/enumerate?residency={residency}",
                                     headers={"X-Ostrel-Sync-Token": session.token})
    with urllib.request.urlopen(request, timeout=60) as reply:
        files = json.load(reply).get("files", [])
    return sum(1 for f in files if f.get("folder") == folder)


def bench_small_files(work, args, count=1000, size=4096):
    """Many small files copied in at once, until every one is in the vault."""
    session = Session(tempfile.mkdtemp(prefix="small-", dir=work), args.build, args.change_interval)
    print(f"cp of {count:,} files of {size // 1024} KiB into the folder:")
    try:
        source = os.path.join(session.root, "small")
        os.makedirs(source)
        for i in range(count):
            with open(os.path.join(source, f"f{i:04}.bin"), "wb") as out:
                out.write(os.urandom(size))
        session.start_companion("--seed", "bench:10:2", "--stream-ingest")
        session.start_host()
        target = os.path.join(session.mount, RESIDENCY_FOLDERS["device-and-cloud"])
        start = time.monotonic()
        subprocess.run(["cp", "-r", source, target], check=True, timeout=SYNC_TIMEOUT)
        copied = time.monotonic() - start
        deadline = start + SYNC_TIMEOUT
        landed = 0
        while time.monotonic() < deadline:
            landed = vault_count(session, "device-and-cloud", "small")
            if landed >= count:
                break
            time.sleep(0.1)
        synced = time.monotonic() - start
        peak = session.stop_host()
        if landed < count:
            print(f"  only {landed:,} of {count:,} in the vault after {SYNC_TIMEOUT} s")
            return peak
        rate = count / synced
        print(f"  until all are in the vault: {rate:.0f} files/s ({copied:.2f} s to copy, {synced:.2f} s in all; "
              f"target >= 50) {verdict(rate >= 50)}")
        print(f"  host peak memory during it: {peak / MIB:.1f} MiB (target < 128 MiB) {verdict(peak < 128 * MIB)}")
        return peak
    except (RuntimeError, subprocess.SubprocessError, OSError) as error:
        print(f"  failed: {error}")
        return 0
    finally:
        sys.stdout.flush()
        session.close()
        session.remove()


# The parts in the order they run; "find" names both finds.
PARTS = ["device", "walk", "open", "drop", "small", "big"]


def parts_of(text):
    chosen = set()
    for part in filter(None, text.split(",")):
        if part == "find":
            chosen |= {"device", "walk"}
        elif part in PARTS:
            chosen.add(part)
        else:
            raise argparse.ArgumentTypeError(f"no part {part!r}; the parts are find, {', '.join(PARTS)}")
    return chosen


def mounts_under(folder):
    with open("/proc/self/mounts") as mounts:
        points = [line.split()[1].encode().decode("unicode_escape") for line in mounts]
    return [point for point in points if point.startswith(folder + os.sep)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build", "release"),
                        help="the build folder holding host/, fpctl/ and companion/ (default build/release)")
    parser.add_argument("--sizes", default="10000:100,100000:1000",
                        help="FILES:FOLDERS of each vault to find through (default 10000:100,100000:1000)")
    parser.add_argument("--big-mib", type=int, default=1024, help="size of the file read and copied (default 1024)")
    parser.add_argument("--change-interval", type=int, default=2000, help="the host's --change-interval in ms")
    parser.add_argument("--find-timeout", type=int, default=FIND_TIMEOUT,
                        help=f"seconds one find may take before its figure is given up (default {FIND_TIMEOUT})")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs) after the run")
    parser.add_argument("--only", type=parts_of, default=set(PARTS),
                        help="the parts to run, separated by commas: " + ", ".join(PARTS) +
                             " (default all; find is device and walk)")
    parser.add_argument("--no-peer", dest="peer", action="store_false",
                        help="leave out the peer (rclone) measured beside each figure")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.peer and (why := peer_fs.available()):
        print(f"host bench: the peer is left out: {why}")
        args.peer = False

    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        print("host bench: skipped, /dev/fuse is missing or not usable here")
        return 0
    for tool in ("curl", "fusermount3", "find", "cat", "cp"):
        if shutil.which(tool) is None:
            print(f"host bench: skipped, {tool} is not installed")
            return 0

    # SIGTERM unwinds like Ctrl-C, so every finally below unmounts and stops;
    # a second one must not cut that cleanup short.
    def interrupted(*_):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupted)
    work = tempfile.mkdtemp(prefix="ostrel-host-bench-")
    peaks = []
    try:
        sizes = [tuple(int(n) for n in pair.split(":")) for pair in args.sizes.split(",") if pair]
        for files, folders in sizes if "device" in args.only else []:
            peaks.append(bench_find(work, args, files, folders, cloud_only=False))
        for files, folders in sizes if "walk" in args.only else []:
            peaks.append(bench_find(work, args, files, folders, cloud_only=True))
        for vault in user_latency.VAULTS if "open" in args.only else []:
            peaks.append(user_latency.bench_reads(work, args, vault))
        if "drop" in args.only:
            peaks.append(user_latency.bench_drop(work, args))

        if "small" in args.only:
            peaks.append(bench_small_files(work, args))

        big = os.path.join(work, "big.bin")
        free = shutil.disk_usage(work).free
        if args.big_mib <= 0 or "big" not in args.only:
            pass
        elif free < 4 * args.big_mib * MIB:
            print(f"cat and cp of {args.big_mib} MiB: skipped, only {free / GIB:.1f} GiB free in {work}")
        else:
            write_big_file(big, args.big_mib * MIB)
            peak, first_byte = bench_stream(work, args, big)
            peaks.append(peak)
            peaks.append(bench_read(work, args, big, first_byte))
            peaks.append(bench_copy(work, args, big))
        peak = max(peaks, default=0)
        print(f"host peak memory over the run: {peak / MIB:.1f} MiB (target < 128 MiB) {verdict(peak < 128 * MIB)}")
    finally:
        left = mounts_under(work)
        if args.keep or left:
            print(f"work folder kept: {work}" + (f" (still mounted: {', '.join(left)})" if left else ""))
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
