"""One isolated user of the host for the benchmarks: a home, the XDG folders,
a companion app with its own vault and a host mounting it. host_bench.py and
user_latency.py build their parts on it."""

import json
import os
import shutil
import signal
import subprocess

import peer_fs

MIB = 1024 * 1024
RESIDENCY_FOLDERS = {"device-only": "Device only", "device-and-cloud": "Device + Cloud", "cloud-only": "Cloud only"}
HANDSHAKE = "group-containers/K7Q2XW9MLR.com.ostrel.app/finder-drive-handshake.json"

# One wait for our mounts and the peer's.
wait_for = peer_fs.wait_for


def status_of(path):
    """A file's user.ostrel.status, or None where it has none."""
    try:
        return os.getxattr(path, "user.ostrel.status").decode()
    except OSError:
        return None


def verdict(ok):
    return "MET" if ok else "MISSED"


def vm_hwm(pid):
    """Peak resident memory of a live process, in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


class Session:
    """One isolated user: a home, the XDG folders and a runtime folder of its
    own under `root`, the tools copied into its Applications folder (the tool
    judges its location by its resolved path), a companion and a host."""

    def __init__(self, root, build, change_interval):
        self.root = root
        self.build = build
        self.change_interval = change_interval
        self.env = dict(os.environ)
        self.env["HOME"] = root
        for var in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            self.env[var] = os.path.join(root, var.lower())
            os.makedirs(self.env[var], mode=0o700, exist_ok=True)
        self.bundle = os.path.join(root, "Applications", "Ostrel.app", "Contents", "MacOS")
        os.makedirs(self.bundle, exist_ok=True)
        for tool, sub in (("ostrel-fpctl", "fpctl"), ("ostrel-fphost", "host")):
            shutil.copy2(os.path.join(build, sub, tool), os.path.join(self.bundle, tool))
        self.vault = os.path.join(root, "vault")
        self.mount_root = os.path.join(root, "CloudStorage")
        self.companion = None
        self.host = None
        self.host_peaks = []
        self.registered = False

    # The companion app.
    def start_companion(self, *args):
        out = os.path.join(self.root, "companion.out")
        with open(out, "wb") as stdout, open(os.path.join(self.root, "companion.log"), "ab") as stderr:
            self.companion = subprocess.Popen(
                [os.path.join(self.build, "companion", "ostrel-companion"), "--vault", self.vault, *args],
                stdout=stdout, stderr=stderr, stdin=subprocess.DEVNULL, env=self.env)

        def ready():
            if self.companion.poll() is not None:
                raise RuntimeError("the companion app exited; see " + os.path.join(self.root, "companion.log"))
            with open(out) as text:
                return "ready port=" in text.read()

        wait_for(ready, 120, "the companion app")
        with open(self.handshake) as handshake:
            shake = json.load(handshake)
        self.base = f"http://127.0.0.1:{shake['port']}"
        self.token = shake["token"]

    @property
    def handshake(self):
        return os.path.join(self.env["XDG_DATA_HOME"], HANDSHAKE)

    def route_through(self, port):
        """Points the handshake at `port`, as the companion writes it: a
        private temporary file renamed into place."""
        with open(self.handshake) as handshake:
            shake = json.load(handshake)
        shake["port"] = port
        temporary = self.handshake + ".relay"
        with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
            json.dump(shake, out)
        os.rename(temporary, self.handshake)

    def companion_add(self, path, residency, name):
        done = subprocess.run(
            [os.path.join(self.build, "companion", "ostrel-companion"), "add", "--vault", self.vault,
             "--residency", residency, "--name", name, path],
            stdout=subprocess.PIPE, env=self.env, check=False)
        reply = json.loads(done.stdout or b"{}")
        if done.returncode != 0:
            raise RuntimeError(f"ostrel-companion add failed: {reply.get('error')}")
        return reply["id"]

    def curl(self, *args):
        """curl against the companion with the token; its -w figures."""
        argv = ["curl", "-sS", "--noproxy", "*", "-H", f"X-Ostrel-Sync-Token: {self.token}",
                "-w", "%{http_code} %{time_total} %{size_download} %{size_upload}", *args]
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, env=self.env)
        fields = done.stdout.decode().split()[-4:]
        if done.returncode != 0 or not fields or fields[0] != "200":
            raise RuntimeError(f"curl {args[-1]} failed: {done.stderr.decode().strip()} {done.stdout[-300:]!r}")
        return float(fields[1]), int(float(fields[2])), int(float(fields[3]))

    def curl_timing(self, url, variable):
        """One of curl's -w timings of a GET to /dev/null, in seconds."""
        argv = ["curl", "-sS", "--noproxy", "*", "-H", f"X-Ostrel-Sync-Token: {self.token}",
                "-o", "/dev/null", "-w", "%{" + variable + "}", url]
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, env=self.env)
        if done.returncode != 0:
            raise RuntimeError(f"curl {url} failed: {done.stderr.decode().strip()}")
        return float(done.stdout.decode().strip())

    def listing_seconds(self, residency):
        """The best of three raw listings: the companion's own cost with a
        warm index, which is all a find through the mount should add."""
        runs = [self.curl("-o", "/dev/null", f"{self.base}/vault/finder/enumerate?residency={residency}")
                for _ in range(3)]
        return min(r[0] for r in runs), runs[0][1]

    # The host.
    @property
    def socket(self):
        return os.path.join(self.env["XDG_RUNTIME_DIR"], "ostrel", "fphost.sock")

    @property
    def mount(self):
        return os.path.join(self.mount_root, "Ostrel")

    def start_host(self):
        log = open(os.path.join(self.root, "fphost.log"), "ab")
        self.host = subprocess.Popen(
            [os.path.join(self.bundle, "ostrel-fphost"), "serve", "--mount-root", self.mount_root,
             "--change-interval", str(self.change_interval)],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=self.env)
        log.close()
        wait_for(lambda: os.path.exists(self.socket) or self.host.poll() is not None, 30, "the host's socket")
        if self.host.poll() is not None:
            raise RuntimeError(f"the host exited {self.host.returncode}; see {self.root}/fphost.log")
        if not self.registered:
            done = subprocess.run([os.path.join(self.bundle, "ostrel-fpctl"), "register"],
                                  stdout=subprocess.PIPE, env=self.env, check=False)
            if not json.loads(done.stdout or b"{}").get("ok"):
                raise RuntimeError(f"register failed: {done.stdout.decode().strip()}")
            self.registered = True
        wait_for(lambda: os.path.ismount(self.mount), 30, "the mount")

    def stop_host(self):
        """Stops the host, keeping its peak memory; the last figure of it."""
        if self.host is None:
            return 0
        peak = 0
        if self.host.poll() is None:
            try:
                peak = vm_hwm(self.host.pid)
            except OSError:
                pass
            self.host.send_signal(signal.SIGTERM)
            try:
                self.host.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.host.kill()
                self.host.wait()
        self.host = None
        if os.path.ismount(self.mount):
            subprocess.run(["fusermount3", "-u", "-z", self.mount], check=False, stderr=subprocess.DEVNULL)
        self.host_peaks.append(peak)
        return peak

    def restart_host_cold(self):
        """A new host process, a new mount and an empty content cache."""
        self.stop_host()
        shutil.rmtree(os.path.join(self.env["XDG_CACHE_HOME"], "ostrel"), ignore_errors=True)
        self.start_host()

    def remove(self):
        # Never through a mount that is still there: that would delete vault files.
        if not os.path.ismount(self.mount):
            shutil.rmtree(self.root, ignore_errors=True)

    def close(self):
        try:
            self.stop_host()
        finally:
            if self.companion is not None and self.companion.poll() is None:
                self.companion.send_signal(signal.SIGTERM)
                try:
                    self.companion.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.companion.kill()
                    self.companion.wait()
            self.companion = None
