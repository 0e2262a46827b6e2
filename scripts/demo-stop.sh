#!/usr/bin/env bash
# Stops what scripts/demo.sh started: the host (which unmounts) and the
# companion app, and makes sure nothing stays mounted. The registration, the
# cache and the vault stay, so scripts/demo.sh brings the same folder back;
# scripts/demo-reset.sh removes them.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/demo-home.sh
. "$root/scripts/demo-home.sh"
[ -f "$demo_home/env.sh" ] || { echo "demo-stop: no demo in $demo_home"; exit 0; }
# shellcheck source=/dev/null
. "$demo_home/env.sh"
socket="$XDG_RUNTIME_DIR/ostrel/fphost.sock"

# The host's pid, from the socket itself: whoever is listening there.
host_pid() {
  python3 - "$socket" <<'PY' 2>/dev/null
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
pid, _, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
print(pid)
PY
}

stop_pid() {  # pid, name
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  echo "demo-stop: $2 ($1) did not stop; killing it" >&2
  kill -KILL "$1" 2>/dev/null || true
}

if [ -S "$socket" ]; then
  pid="$(host_pid || true)"
  [ -n "$pid" ] && stop_pid "$pid" "ostrel-fphost"
fi

if [ -f "$demo_home/companion.pid" ]; then
  stop_pid "$(cat "$demo_home/companion.pid")" "ostrel-companion"
  rm -f "$demo_home/companion.pid"
fi

for mount in "$HOME"/CloudStorage/*; do
  mountpoint -q "$mount" 2>/dev/null && { fusermount3 -u "$mount" 2>/dev/null || fusermount3 -uz "$mount"; }
done
echo "demo stopped; registration and cache kept in $demo_home"
