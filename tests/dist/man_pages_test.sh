#!/usr/bin/env bash
# Every man page renders without a single warning from man or groff.
set -uo pipefail
pages="$1"
command -v man >/dev/null || { echo "skipped: man is not installed (scripts/install-deps.sh installs man-db)"; exit 77; }
status=0
for page in "$pages"/*.1; do
  # A stray control byte (a form feed where "\f" was meant) renders as junk
  # without any warning.
  if LC_ALL=C grep -qP '[\x00-\x08\x0b-\x1f\x7f]' "$page"; then
    echo "FAIL $(basename "$page") holds control bytes:"
    LC_ALL=C grep -nP '[\x00-\x08\x0b-\x1f\x7f]' "$page" | cat -A
    status=1
    continue
  fi
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)"
  if [ -n "$warnings" ]; then
    echo "FAIL $(basename "$page"):"
    echo "$warnings"
    status=1
  elif [ "$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | wc -l)" -lt 20 ]; then
    echo "FAIL $(basename "$page") renders almost nothing"
    status=1
  else
    echo "ok   $(basename "$page")"
  fi
done
exit $status
