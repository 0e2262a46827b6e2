#!/usr/bin/env bash
# Retakes docs/screenshots/sidebar-and-notification.png: the demo's folder in
# a file manager's sidebar, with the notification the host sends once the
# companion app has stopped. Everything runs on a virtual display (Xvfb) and
# a session bus of its own, in a demo home of its own, and is stopped and
# removed again at the end. Needs only Debian packages, installed here.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/docs/screenshots/sidebar-and-notification.png}"

# Xvfb for the display, pcmanfm as a light file manager that reads the GTK
# bookmarks, dunst as the notification service, ImageMagick's import for
# the picture.
packages=(xvfb xauth pcmanfm dunst imagemagick fonts-dejavu-core adwaita-icon-theme dbus-daemon)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/ostrel-screenshot.XXXXXX")"
export OSTREL_DEMO_HOME="$scratch/demo"
display_pid="" bus_pid="" notifier_pid="" manager_pid=""
stop() { [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null; }
cleanup() {
  set +e
  # The file manager first: it holds the folder open. The host and the
  # companion app go with the demo, before the bus and the display.
  stop "$manager_pid"
  stop "$notifier_pid"
  [ -d "$OSTREL_DEMO_HOME" ] && "$root/scripts/demo-reset.sh" >/dev/null
  stop "$bus_pid"
  stop "$display_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
display_pid=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$scratch/display")"
dbus-daemon --session --nofork --address="unix:path=$scratch/bus" 2>"$scratch/dbus.log" &
bus_pid=$!
export DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/bus"
for _ in $(seq 100); do [ -S "$scratch/bus" ] && break; sleep 0.1; done

# The host that the demo starts inherits the display's bus.
"$root/scripts/demo.sh"
# shellcheck source=/dev/null
. "$OSTREL_DEMO_HOME/env.sh"
mount="$HOME/CloudStorage/Ostrel"

cat >"$scratch/dunstrc" <<'CONF'
[global]
    font = DejaVu Sans 11
    width = 430
    origin = top-right
    offset = 24x56
    frame_width = 1
    frame_color = "#8fa1b3"
    padding = 12
    horizontal_padding = 12
    format = "<b>%s</b>\n%b"
    min_icon_size = 32
    max_icon_size = 32
[urgency_normal]
    background = "#fdfdfd"
    foreground = "#202020"
    timeout = 0
CONF
dunst -config "$scratch/dunstrc" >"$scratch/dunst.log" 2>&1 &
notifier_pid=$!

mkdir -p "$XDG_CONFIG_HOME/pcmanfm/default"
printf '[ui]\nwin_width=1280\nwin_height=800\nside_pane_mode=places\nview_mode=icon\nshow_statusbar=1\n' \
  >"$XDG_CONFIG_HOME/pcmanfm/default/pcmanfm.conf"
# A residency folder open, so the host keeps asking the companion app.
pcmanfm --no-desktop "$mount/Device + Cloud" >"$scratch/pcmanfm.log" 2>&1 &
manager_pid=$!
sleep 3

# The companion app goes away; the host notices at its next check.
kill "$(cat "$OSTREL_DEMO_HOME/companion.pid")"
for _ in $(seq 150); do
  [ "$(dunstctl count displayed 2>/dev/null || echo 0)" -ge 1 ] && break
  sleep 0.1
done
[ "$(dunstctl count displayed 2>/dev/null || echo 0)" -ge 1 ] || { echo "screenshot: no notification came" >&2; exit 1; }
sleep 1
mkdir -p "$(dirname "$out")"
import -display "$DISPLAY" -window root "$out"
echo "screenshot: $out"
