#!/usr/bin/env bash
# The installed user unit under the user's own systemd: it starts, reports
# ready, serves what ostrel-fpctl registers, logs to the journal and stops
# with the folder unmounted. It runs under a name of its own, with a home of
# its own, from $XDG_RUNTIME_DIR/systemd/user, so the user's real service
# and files are not touched. Skipped where `systemctl --user` does not work.
set -euo pipefail
build="$1"
source="$2"

if ! systemctl --user show-environment >/dev/null 2>&1; then
  echo "skipped: systemctl --user does not reach a user manager here ($(systemctl --user show-environment 2>&1 | head -n 1))"
  exit 77
fi
if [ ! -e /dev/fuse ]; then
  echo "skipped: /dev/fuse is missing"
  exit 77
fi
runtime="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}"
name="ostrel-fphost-e2e-$$"
units="$runtime/systemd/user"
home="$(mktemp -d "${TMPDIR:-/tmp}/ostrel-unit.XXXXXX")"
manifest="$build/install_manifest.txt"
[ -f "$manifest" ] && cp "$manifest" "$home/manifest.saved"
companion_pid=""
cleanup() {
  systemctl --user stop "$name.service" >/dev/null 2>&1 || true
  rm -rf "${units:?}/$name.service" "${units:?}/$name.service.d"
  systemctl --user daemon-reload >/dev/null 2>&1 || true
  [ -n "$companion_pid" ] && kill "$companion_pid" 2>/dev/null && wait "$companion_pid" 2>/dev/null
  mountpoint -q "$home/CloudStorage/Ostrel" 2>/dev/null && fusermount3 -uz "$home/CloudStorage/Ostrel"
  if [ -f "$home/manifest.saved" ]; then cp "$home/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$home"
}
trap cleanup EXIT
fail() {
  echo "FAIL $*"
  systemctl --user status "$name.service" --no-pager 2>&1 | tail -n 20 || true
  exit 1
}
wait_for() {  # tries, command...
  local tries=$1
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

HOME="$home" cmake --install "$build" --prefix "$home/.local" >/dev/null
environment="HOME=$home XDG_RUNTIME_DIR=$home/run XDG_STATE_HOME=$home/state XDG_CACHE_HOME=$home/cache XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config"
mkdir -p "$home/run" && chmod 0700 "$home/run"
mkdir -p "$units/$name.service.d"
cp "$home/.local/share/systemd/user/ostrel-fphost.service" "$units/$name.service"
printf '[Service]\nEnvironment=%s\n' "$environment" >"$units/$name.service.d/home.conf"
systemctl --user daemon-reload

systemctl --user start "$name.service" || fail "the unit did not start"
[ "$(systemctl --user is-active "$name.service")" = active ] || fail "the unit is not active"
systemctl --user show -p StatusText --value "$name.service" | grep -q '^Serving 0 domains under ' \
  || fail "no readiness status: $(systemctl --user show -p StatusText --value "$name.service")"

# shellcheck disable=SC2086
export $environment
"$home/.local/bin/ostrel-companion" --seed demo >"$home/companion.log" 2>&1 &
companion_pid=$!
wait_for 100 grep -q '^ready port=' "$home/companion.log" || fail "the companion app did not start"
registered="$("$home/.local/bin/ostrel-fpctl" register)"
echo "$registered" | grep -q '"ok":true' || fail "register: $registered"
wait_for 100 mountpoint -q "$home/CloudStorage/Ostrel" || fail "nothing mounted"
[ -f "$home/CloudStorage/Ostrel/Device only/Welcome.txt" ] || fail "the vault does not show"
main="$(systemctl --user show -p MainPID --value "$name.service")"
[ -n "$(find /proc/"$main"/fd -lname 'socket:*' 2>/dev/null | head -n 1)" ] || fail "the service has no sockets"

if journalctl --user -u "$name.service" --no-pager >/dev/null 2>&1; then
  wait_for 50 sh -c "journalctl --user -u '$name.service' --no-pager | grep -q 'listening at'" \
    || echo "note: the journal holds no lines of the service (is it persistent for users?)"
fi

systemctl --user stop "$name.service"
[ "$(systemctl --user is-active "$name.service" || true)" != active ] || fail "the unit did not stop"
mountpoint -q "$home/CloudStorage/Ostrel" && fail "the folder stayed mounted"
[ "$(systemctl --user show -p Result --value "$name.service")" = success ] || fail "the stop was not clean"
echo "user unit: ok"
