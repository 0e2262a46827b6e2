#!/usr/bin/env bash
# Removes the demo: unregisters the domain (files that never reached the
# vault are kept, and moved out before the rest goes, as are files found in
# its CloudStorage folder), stops everything and deletes the demo's home
# with its vault, cache and registration.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/demo-home.sh
. "$root/scripts/demo-home.sh"
[ -f "$demo_home/env.sh" ] || { echo "demo-reset: no demo in $demo_home"; exit 0; }
kept_root="${TMPDIR:-/tmp}"

(
  # shellcheck source=/dev/null
  . "$demo_home/env.sh"
  # The tool starts the host when none runs; --keep=dirty copies only what
  # the vault does not have.
  removed="$(ostrel-fpctl unregister --keep=dirty 2>/dev/null)"
  echo "unregister: $removed"
  python3 - "$removed" <<'PY' | while IFS= read -r kept; do
import json, sys
try:
    for path in json.loads(sys.argv[1]).get("preservedAt", []):
        print(path)
except ValueError:
    pass
PY
    target="$kept_root/$(basename "$kept")"
    mv "$kept" "$target" && echo "files not yet in the vault were kept at: $target"
  done
)

"$root/scripts/demo-stop.sh" >/dev/null
if findmnt -rn -o TARGET | grep -q "^$demo_home/"; then
  echo "demo-reset: something is still mounted under $demo_home; nothing was deleted" >&2
  exit 1
fi
# Files put where the folder is mounted while no host served it are the
# user's: they go beside the kept ones, never with the demo.
if [ -d "$demo_home/CloudStorage" ] && [ -n "$(find "$demo_home/CloudStorage" -mindepth 1 ! -type d -print -quit)" ]; then
  target="$kept_root/ostrel-demo-files-$(date +%Y-%m-%d-%H.%M.%S)"
  if ! mv "$demo_home/CloudStorage" "$target"; then
    echo "demo-reset: cannot move the files in $demo_home/CloudStorage aside; nothing was deleted" >&2
    exit 1
  fi
  echo "files found in the demo's CloudStorage folder were kept at: $target"
fi
rm -rf --one-file-system "$demo_home"
echo "demo removed"
