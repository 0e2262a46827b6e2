#!/usr/bin/env bash
# scripts/demo-reset.sh deletes the demo's home but never a user's file: one
# left where the folder is mounted (while no host served it) is moved aside.
set -uo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
demo="$work/demo"
mkdir -p "$demo/CloudStorage/Ostrel/Device only" "$demo/run" "$work/tmp"
echo mine >"$demo/CloudStorage/Ostrel/Device only/notes.txt"
# No tool on the PATH: nothing to unregister or stop, only files to remove.
cat >"$demo/env.sh" <<ENV
export HOME="$demo"
export XDG_RUNTIME_DIR="$demo/run"
export PATH=/usr/bin:/bin
ENV

out="$(OSTREL_DEMO_HOME="$demo" TMPDIR="$work/tmp" bash "$root/scripts/demo-reset.sh" 2>&1)"
status=0
kept="$(find "$work/tmp" -path '*/Ostrel/Device only/notes.txt' -print -quit)"
if [ -z "$kept" ] || [ "$(cat "$kept")" != mine ]; then
  echo "FAIL the file in the demo's CloudStorage folder was not kept; the script said:"
  echo "$out"
  status=1
elif ! grep -q "kept at: $(dirname "$(dirname "$(dirname "$kept")")")" <<<"$out"; then
  echo "FAIL the script did not say where the file went: $out"
  status=1
elif [ -e "$demo" ]; then
  echo "FAIL the demo's home is still there"
  status=1
else
  echo "ok   kept at $kept"
fi
exit $status
