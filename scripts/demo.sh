#!/usr/bin/env bash
# One command from a fresh checkout to the Ostrel folder: installs the
# packages, builds the release preset, lays out an Applications folder with
# the app, starts the reference companion app with a sample vault, registers
# the domain (which starts the host) and waits for the mount.
#
# Everything lives in the demo's own home, /tmp/ostrel-demo-<uid> unless
# OSTREL_DEMO_HOME says otherwise: the user's real home is untouched, and the
# mount lies outside the checkout. scripts/demo-stop.sh stops it and keeps
# the registration and the cache; scripts/demo-reset.sh removes it all.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/demo-home.sh
. "$root/scripts/demo-home.sh"
bundle="$demo_home/Applications/Ostrel.app/Contents/MacOS"
preset="${OSTREL_DEMO_PRESET:-release}"  # any preset of CMakePresets.json
# A real app streams drops into its vault; OSTREL_DEMO_INGEST=json asks for
# the whole file in one JSON request instead (held in memory on both sides).
case "${OSTREL_DEMO_INGEST:-stream}" in
  stream) ingest=(--stream-ingest) ;;
  json) ingest=() ;;
  *) echo "demo: OSTREL_DEMO_INGEST is \"stream\" or \"json\", not \"$OSTREL_DEMO_INGEST\"" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"
if [ ! -e /dev/fuse ]; then
  echo "demo: /dev/fuse is missing; load the fuse module (modprobe fuse) or run where FUSE is available" >&2
  exit 1
fi

[ -f "$demo_home/env.sh" ] && "$root/scripts/demo-stop.sh" >/dev/null 2>&1 || true

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target ostrel-fpctl ostrel-fphost ostrel-companion

mkdir -p -m 0700 "$demo_home"
if [ ! -O "$demo_home" ]; then
  echo "demo: $demo_home belongs to someone else; set OSTREL_DEMO_HOME to a folder of yours" >&2
  exit 1
fi
mkdir -p "$bundle" "$demo_home/logs"
# Copies, not links: the tool judges its location by its resolved path.
install -m 0755 "$root/build/$preset/fpctl/ostrel-fpctl" "$bundle/ostrel-fpctl"
install -m 0755 "$root/build/$preset/host/ostrel-fphost" "$bundle/ostrel-fphost"
install -m 0755 "$root/build/$preset/companion/ostrel-companion" "$bundle/ostrel-companion"

cat >"$demo_home/env.sh" <<ENV
# Source this to talk to the demo: . $demo_home/env.sh
export HOME="$demo_home"
export XDG_DATA_HOME="$demo_home/data"
export XDG_STATE_HOME="$demo_home/state"
export XDG_CACHE_HOME="$demo_home/cache"
export XDG_CONFIG_HOME="$demo_home/config"
export XDG_RUNTIME_DIR="$demo_home/run"
export PATH="$bundle:\$PATH"
ENV
# shellcheck source=/dev/null
. "$demo_home/env.sh"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"

setsid ostrel-companion --seed demo "${ingest[@]}" >"$demo_home/logs/companion.log" 2>&1 </dev/null &
echo $! >"$demo_home/companion.pid"
for _ in $(seq 100); do
  grep -q '^ready port=' "$demo_home/logs/companion.log" && break
  kill -0 "$(cat "$demo_home/companion.pid")" 2>/dev/null || { cat "$demo_home/logs/companion.log" >&2; exit 1; }
  sleep 0.1
done
grep -q '^ready port=' "$demo_home/logs/companion.log" || { echo "demo: the companion app did not start" >&2; exit 1; }

echo "register: $(ostrel-fpctl register)"

mount="$HOME/CloudStorage/Ostrel"
for _ in $(seq 200); do
  mountpoint -q "$mount" && break
  sleep 0.1
done
if ! mountpoint -q "$mount"; then
  echo "demo: nothing is mounted at $mount; the host's log:" >&2
  tail -n 30 "$XDG_STATE_HOME/ostrel/fphost.log" >&2 || true
  exit 1
fi

cat <<DONE

The Ostrel folder is mounted at:
  $mount

Try:
  . "$demo_home/env.sh"
  ls -la "$mount"/*
  ostrel-fpctl status

Logs: $demo_home/logs/companion.log and $XDG_STATE_HOME/ostrel/fphost.log
Stop it (keeping the registration and the cache): $root/scripts/demo-stop.sh
Remove it all: $root/scripts/demo-reset.sh
DONE
