"""The companion's listing beside the same bytes fetched from a static file:
BusyBox's httpd (a small static server that hands files to the socket with
sendfile) serves a copy of the reply on loopback, and `curl` fetches both the
same way (best of three). docs/benchmarks.md explains it.
"""

import os
import shutil
import signal
import subprocess
import tempfile

import peer_fs


def curl_seconds(url, *headers):
    """The best of three fetches of `url` to /dev/null, and its size."""
    runs = []
    for _ in range(3):
        done = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code} %{time_total}"
                               " %{size_download}", *[a for h in headers for a in ("-H", h)], url],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        fields = done.stdout.decode().split()
        if done.returncode != 0 or len(fields) != 3 or fields[0] != "200":
            raise RuntimeError(f"curl {url} failed: {done.stderr.decode().strip()}")
        runs.append((float(fields[1]), int(float(fields[2]))))
    return min(seconds for seconds, _ in runs), runs[0][1]


def available():
    """Why the static reference cannot run here, or None when it can."""
    if shutil.which("busybox") is None:
        return "busybox is not installed (scripts/bench.sh installs it)"
    return None


def compare(work, base, token, residency, target):
    """Prints the first listing of `residency` (which builds the kept reply),
    the best of three after it, and the static file's fetch with the ratio."""
    url = f"{base}/vault/finder/enumerate?residency={residency}"
    header = f"X-Ostrel-Sync-Token: {token}"
    folder = tempfile.mkdtemp(prefix="static-", dir=work)
    server = None
    try:
        path = os.path.join(folder, "listing.json")
        done = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", path, "-w", "%{time_total}", "-H", header, url],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if done.returncode != 0:
            raise RuntimeError(f"curl {url} failed: {done.stderr.decode().strip()}")
        first = float(done.stdout)
        listing, size = curl_seconds(url, header)
        port = peer_fs.free_port()
        server = subprocess.Popen(["busybox", "httpd", "-f", "-p", f"127.0.0.1:{port}", "-h", folder],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        peer_fs.wait_for(lambda: server.poll() is None and peer_fs.accepts(port), peer_fs.START_TIMEOUT,
                         "busybox httpd")
        static, static_size = curl_seconds(f"http://127.0.0.1:{port}/listing.json")
        if static_size != size:
            raise RuntimeError(f"the static copy has {static_size} bytes, the listing {size}")
        ratio = listing / static
        print(f"  listing of {residency} ({size / 1e6:.1f} MB): first {first:.3f} s (builds the kept reply), "
              f"then {listing:.4f} s; the same bytes as a static file (busybox httpd) {static:.4f} s: "
              f"{ratio:.2f}x (target <= {target}x) {'MET' if ratio <= target else 'MISSED'}")
    except (RuntimeError, subprocess.SubprocessError) as error:
        print(f"  listing beside a static file: failed: {error}")
    finally:
        if server is not None and server.poll() is None:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)
