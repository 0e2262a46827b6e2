"""What a user feels through the mount, beside the peer in the same run:
`ls -l` of a folder in a cold mount, cold opens and reads of small files one
after another and 16 at once (a file manager's pattern), in a small vault and
in one of 100,000 files, and the time from a drop to its `downloaded` state.
docs/benchmarks.md explains them."""

import concurrent.futures
import http.client
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

import peer_fs
from session import MIB, RESIDENCY_FOLDERS, Session, status_of, verdict

SMALL = 4096
READS = 200
AT_ONCE = 16
DROPS = 5
DROP_TIMEOUT = 60
# Vaults to read from: the seed, and the folder of 100 files `ls -l` shows.
VAULTS = {"small": ("bench:100:1", "device-only", "folder-00000"),
          "100,000 files": ("bench:100000:1000", "device-and-cloud", "folder-00001")}
# How many times faster than the peer each figure should be.
TARGETS = {("small", "open"): 5, ("100,000 files", "open"): 1, "ls": 1, "drop": 1}


def ingest(session, folder, names, contents):
    """Files put into "Device + Cloud" through the companion's streaming
    ingest, over one connection."""
    connection = http.client.HTTPConnection(session.base.split("//", 1)[1], timeout=60)
    try:
        for name in names:
            connection.request("POST", "/vault/finder/ingest-stream", body=contents, headers={
                "X-Ostrel-Sync-Token": session.token, "X-Ostrel-Filename": urllib.parse.quote(name),
                "X-Ostrel-Residency": "device-and-cloud", "X-Ostrel-Folder": urllib.parse.quote(folder),
                "Content-Type": "application/octet-stream"})
            reply = connection.getresponse()
            body = reply.read()
            if reply.status != 200:
                raise RuntimeError(f"ingest of {name} failed: {reply.status} {body[:200]!r}")
    finally:
        connection.close()


def read_whole(path):
    with open(path, "rb") as file:
        data = file.read()
    if len(data) != SMALL:
        raise RuntimeError(f"{path}: read {len(data)} bytes, not {SMALL}")


def timed_reads(folder, at_once):
    """Lists the folder and stats its files as a file manager does first, then
    times opening and reading every file whole; seconds."""
    paths = [os.path.join(folder, name) for name in sorted(os.listdir(folder))]
    for path in paths:
        os.stat(path)
    start = time.monotonic()
    if at_once == 1:
        for path in paths:
            read_whole(path)
    else:
        with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
            list(pool.map(read_whole, paths))
    return time.monotonic() - start


def timed_ls(folder, expected):
    start = time.monotonic()
    done = subprocess.run(["ls", "-l", folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                          check=False)
    seconds = time.monotonic() - start
    entries = done.stdout.count(b"\n") - 1  # the "total" line
    if done.returncode != 0 or entries != expected:
        raise RuntimeError(f"ls -l {folder}: exit {done.returncode}, {entries} of {expected} entries "
                           f"{done.stderr.decode(errors='replace').strip()}")
    return seconds


def read_figures(mount, listed_folder):
    """ls -l of a cold mount's folder, then cold reads one after another and
    16 at once (each of files not read before)."""
    return {"ls": timed_ls(listed_folder, 100),
            "one after another": timed_reads(os.path.join(mount, "Device + Cloud", "reads-1"), 1),
            f"{AT_ONCE} at once": timed_reads(os.path.join(mount, "Device + Cloud", f"reads-{AT_ONCE}"), AT_ONCE)}


def local_tree(root, seed, contents):
    """The tree the mount shows, on local disk: the seeded files (empty) and
    the folders of small files."""
    files, folders = (int(n) for n in seed.split(":")[1:3])
    for i in range(files):
        folder = i % folders
        slug = "device-only" if folder % 2 == 0 else "device-and-cloud"
        parent = os.path.join(root, RESIDENCY_FOLDERS[slug], f"folder-{folder:05d}")
        os.makedirs(parent, exist_ok=True)
        os.close(os.open(os.path.join(parent, f"file-{i:07d}.txt"), os.O_WRONLY | os.O_CREAT, 0o600))
    for name in RESIDENCY_FOLDERS.values():
        os.makedirs(os.path.join(root, name), exist_ok=True)
    for folder in ("reads-1", f"reads-{AT_ONCE}"):
        os.makedirs(os.path.join(root, "Device + Cloud", folder))
        for i in range(READS):
            with open(os.path.join(root, "Device + Cloud", folder, f"r{i:03d}.bin"), "wb") as out:
                out.write(contents)


def beside(name, ours, peer, target):
    """One figure beside the peer's: times in seconds; the ratio is how many
    times faster we are."""
    ratio = peer / ours if ours and peer else None
    text = f"{ratio:.2f}x the peer's speed" if ratio else "no ratio"
    print(f"  {name}: ours {ours * 1000:.1f} ms, peer {peer * 1000:.1f} ms, {text} (target >= {target:g}x) "
          f"{verdict(ratio is not None and ratio >= target)}")


def bench_reads(work, args, vault):
    """`ls -l` and cold reads in one vault, ours and the peer's; the host's
    peak memory."""
    seed, residency, folder = VAULTS[vault]
    session = Session(tempfile.mkdtemp(prefix="reads-", dir=work), args.build, args.change_interval)
    print(f"cold reads of {READS} files of {SMALL // 1024} KiB, {vault} vault:")
    peak = 0
    try:
        contents = os.urandom(SMALL)
        session.start_companion("--seed", seed, "--stream-ingest")
        for reads in ("reads-1", f"reads-{AT_ONCE}"):
            ingest(session, reads, [f"r{i:03d}.bin" for i in range(READS)], contents)
        # The companion builds a residency's reply on its first listing after
        # a change; a running app has it ready, and it is not the host's time.
        for slug in RESIDENCY_FOLDERS:
            session.curl("-o", "/dev/null", f"{session.base}/vault/finder/enumerate?residency={slug}")
        session.start_host()
        ours = read_figures(session.mount, os.path.join(session.mount, RESIDENCY_FOLDERS[residency], folder))
        peak = session.stop_host()
        peer = None
        if args.peer:
            tree = os.path.join(session.root, "local")
            local_tree(tree, seed, contents)
            try:
                with peer_fs.PeerMount(work, tree) as mount:
                    peer = read_figures(mount.mount, os.path.join(mount.mount, RESIDENCY_FOLDERS[residency], folder))
            except (RuntimeError, subprocess.SubprocessError, OSError) as error:
                print(f"  peer failed: {error}")
        for name, seconds in ours.items():
            target = TARGETS["ls"] if name == "ls" else TARGETS[(vault, "open")]
            label = f"ls -l of a folder of 100 files, cold mount" if name == "ls" else name
            if peer:
                beside(label, seconds, peer[name], target)
            else:
                print(f"  {label}: ours {seconds * 1000:.1f} ms")
        print(f"  host peak memory: {peak / MIB:.1f} MiB")
    except (RuntimeError, subprocess.SubprocessError, OSError) as error:
        print(f"  failed: {error}")
        peak = max(peak, session.stop_host())
    finally:
        sys.stdout.flush()
        session.close()
        session.remove()
    return peak


def until(condition, timeout):
    """Seconds until `condition` holds, polled closely; None past `timeout`."""
    start = time.monotonic()
    while not condition():
        if time.monotonic() - start > timeout:
            return None
        time.sleep(0.002)
    return time.monotonic() - start


def drop_seconds(folder, name, contents, landed):
    """From the start of writing a file into `folder` until `landed(path)`."""
    path = os.path.join(folder, name)
    start = time.monotonic()
    with open(path, "wb") as out:
        out.write(contents)
    waited = until(lambda: landed(path), DROP_TIMEOUT)
    return None if waited is None else time.monotonic() - start


def bench_drop(work, args):
    """Drops of one 4 KiB file, each timed until the vault has it: ours by
    its `downloaded` state, the peer's by the file whole in the served tree.
    The median of five."""
    session = Session(tempfile.mkdtemp(prefix="drop-", dir=work), args.build, args.change_interval)
    print(f"drop of one {SMALL // 1024} KiB file until it is in the vault (median of {DROPS}):")
    peak = 0
    try:
        contents = os.urandom(SMALL)
        session.start_companion("--seed", "bench:10:2", "--stream-ingest")
        session.start_host()
        folder = os.path.join(session.mount, "Device + Cloud")
        times = [drop_seconds(folder, f"drop-{i}.bin", contents, lambda p: status_of(p) == "downloaded")
                 for i in range(DROPS)]
        peak = session.stop_host()
        if None in times:
            print(f"  a drop was not downloaded within {DROP_TIMEOUT} s")
            return peak
        ours = statistics.median(times)
        peer = None
        if args.peer:
            tree = tempfile.mkdtemp(prefix="drop-tree-", dir=work)
            os.makedirs(os.path.join(tree, "Device + Cloud"))
            served = os.path.join(tree, "Device + Cloud")
            try:
                with peer_fs.PeerMount(work, tree) as mount:
                    target = os.path.join(mount.mount, "Device + Cloud")

                    def whole(path):
                        mirror = os.path.join(served, os.path.basename(path))
                        return os.path.exists(mirror) and os.path.getsize(mirror) == SMALL

                    peer_times = [drop_seconds(target, f"drop-{i}.bin", contents, whole) for i in range(DROPS)]
                peer = None if None in peer_times else statistics.median(peer_times)
            except (RuntimeError, subprocess.SubprocessError, OSError) as error:
                print(f"  peer failed: {error}")
        if peer:
            beside("drop to downloaded", ours, peer, TARGETS["drop"])
        else:
            print(f"  drop to downloaded: ours {ours * 1000:.1f} ms")
        print(f"  host peak memory: {peak / MIB:.1f} MiB")
    except (RuntimeError, subprocess.SubprocessError, OSError) as error:
        print(f"  failed: {error}")
        peak = max(peak, session.stop_host())
    finally:
        sys.stdout.flush()
        session.close()
        session.remove()
    return peak
