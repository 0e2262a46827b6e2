#!/usr/bin/env bash
# `cmake --install` into a home of its own: the bundle, the links, the unit,
# the desktop entry, the man pages and completions; the installed tool
# accepts where it lies; the uninstall steps stop the host it started, and
# the uninstall target's script takes it all away.
set -euo pipefail
build="$1"
source="$2"
home="$(mktemp -d "${TMPDIR:-/tmp}/ostrel-install.XXXXXX")"
manifest="$build/install_manifest.txt"
# The build's manifest belongs to a real install, if there was one.
[ -f "$manifest" ] && cp "$manifest" "$home/manifest.saved"
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && sleep 0.5
  if [ -f "$home/manifest.saved" ]; then cp "$home/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAIL $*"; exit 1; }

export HOME="$home"
for var in XDG_RUNTIME_DIR XDG_STATE_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_CONFIG_HOME; do
  export "$var=$home/$var"
done
mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

cmake --install "$build" --prefix "$home/.local" >/dev/null
bundle="$home/Applications/Ostrel.app/Contents/MacOS"
for program in ostrel-fpctl ostrel-fphost ostrel-companion; do
  [ -x "$bundle/$program" ] || fail "$program is not in the bundle"
  [ "$(readlink "$home/.local/bin/$program")" = "$bundle/$program" ] || fail "$program is not linked from bin"
done
for file in share/systemd/user/ostrel-fphost.service share/applications/ostrel-companion.desktop \
            share/man/man1/ostrel-fpctl.1 share/man/man1/ostrel-fphost.1 share/man/man1/ostrel-companion.1 \
            share/bash-completion/completions/ostrel-fpctl share/bash-completion/completions/ostrel-fphost \
            share/bash-completion/completions/ostrel-companion; do
  [ -f "$home/.local/$file" ] || fail "$file is missing"
done
unit="$home/.local/share/systemd/user/ostrel-fphost.service"
grep -qx "ExecStart=$bundle/ostrel-fphost serve" "$unit" || fail "the unit starts something else: $(grep ExecStart "$unit")"
grep -qx "Exec=$bundle/ostrel-companion --stream-ingest" "$home/.local/share/applications/ostrel-companion.desktop" \
  || fail "the desktop entry starts something else"

"$home/.local/bin/ostrel-fphost" --version | grep -q '^ostrel-fphost [0-9]' || fail "ostrel-fphost --version"
"$home/.local/bin/ostrel-companion" --version | grep -q '^ostrel-companion [0-9]' || fail "ostrel-companion --version"

# Through the link on PATH, the tool judges the bundle it lies in. Asking
# for the status starts a host beside it; it is stopped below.
status="$(PATH="$home/.local/bin:$PATH" ostrel-fpctl status)"
host_pid="$(python3 - "$XDG_RUNTIME_DIR/ostrel/fphost.sock" <<'PY' 2>/dev/null || true
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
print(struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0])
PY
)"
echo "$status" | grep -q '"eligible":true' || fail "the installed tool is not eligible: $status"

if command -v systemd-analyze >/dev/null; then
  verdict="$(systemd-analyze verify --man=no "$unit" 2>&1)" || fail "systemd-analyze: $verdict"
  [ -z "$verdict" ] || fail "systemd-analyze: $verdict"
else
  echo "note: systemd-analyze is missing; the unit was not verified"
fi
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$home/.local/share/applications/ostrel-companion.desktop" || fail "the desktop entry"
fi

# The README's uninstall steps, where no systemd runs the host: the one the
# tool started stops, rather than running on from a deleted binary.
PATH="$home/.local/bin:$PATH" ostrel-fpctl unregister >/dev/null || fail "ostrel-fpctl unregister"
stopped="$(PATH="$home/.local/bin:$PATH" ostrel-fphost stop)" || fail "ostrel-fphost stop: $stopped"
[ -n "$host_pid" ] || fail "no host was started to stop"
if kill -0 "$host_pid" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$host_pid/stat" 2>/dev/null)" != Z ]; then
  fail "the host ($host_pid) still runs after ostrel-fphost stop: $stopped"
fi
echo "$stopped" | grep -q '"stopped":true' || fail "ostrel-fphost stop said: $stopped"
[ "$(PATH="$home/.local/bin:$PATH" ostrel-fphost stop)" = '{"stopped":false,"running":false}' ] \
  || fail "a second stop finds a host"
host_pid=""

cmake -DMANIFEST="$manifest" -P "$source/cmake/Uninstall.cmake" >/dev/null
left="$(find "$home/.local" "$home/Applications" -type f -o -type l 2>/dev/null)"
[ -z "$left" ] || fail "left after uninstall: $left"
[ ! -e "$home/Applications/Ostrel.app" ] || fail "the bundle folder is left"
echo "install and uninstall: ok"
