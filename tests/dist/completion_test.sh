#!/usr/bin/env bash
# The completions offer what each tool takes, word by word, as bash would
# ask for them.
set -uo pipefail
dir="$1"
for tool in ostrel-fpctl ostrel-fphost ostrel-companion; do
  # shellcheck source=/dev/null
  . "$dir/$tool" || { echo "FAIL $tool does not load"; exit 1; }
done

# Outside a real completion compopt has nothing to set; record what is asked
# instead, since readline's quoting of file names depends on it.
compopt() { requested_options="$*"; }

# complete LINE: what bash offers for the last word of LINE (a trailing
# space starts a new, empty word), then "[-o filenames]" when the function
# asked readline to treat the words as file names (and quote them).
complete_line() {
  requested_options=""
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  local function
  function="$(complete -p "${COMP_WORDS[0]}" | sed -E 's/.*-F ([^ ]+).*/\1/')"
  COMPREPLY=()
  "$function"
  echo "${COMPREPLY[*]}${requested_options:+ [$requested_options]}"
}

status=0
while IFS='|' read -r line expected; do
  [ -z "$line" ] && continue
  got="$(complete_line "$line")"
  if [ "$got" = "$expected" ]; then
    echo "ok   '$line' -> '$got'"
  else
    echo "FAIL '$line' -> '$got', expected '$expected'"
    status=1
  fi
done <<'CASES'
ostrel-fpctl |register unregister status signal
ostrel-fpctl un|unregister
ostrel-fpctl unregister --|--keep=dirty
ostrel-fpctl status |
ostrel-fphost |serve status evict stop call --help --version
ostrel-fphost serve --m|--mount-root
ostrel-fphost serve --ca|--cache-limit
ostrel-fphost serve --cache-limit |
ostrel-fphost serve --up|--uploads
ostrel-fphost serve --uploads |
ostrel-fphost call |item list anchor changes fetch create modify delete -
ostrel-fphost call list cloud|cloud-only
ostrel-fphost call modify ID P N --changed par|parentItemIdentifier
ostrel-companion --ver|--version
ostrel-companion --state s|signed-out stuck
ostrel-companion add --residency device-|device-only device-and-cloud
ostrel-companion serve --seed |demo bench:
CASES

# A folder whose name has a space, as the residency folders have.
places="$(mktemp -d)"
trap 'rm -rf "$places"' EXIT
mkdir "$places/Cloud only"
for line in "ostrel-fphost evict $places/Clo" "ostrel-fphost serve --mount-root $places/Clo" \
            "ostrel-companion add $places/Clo"; do
  got="$(complete_line "$line")"
  expected="$places/Cloud only [-o filenames]"
  if [ "$got" = "$expected" ]; then
    echo "ok   '$line' -> '$got'"
  else
    echo "FAIL '$line' -> '$got', expected '$expected'"
    status=1
  fi
done
exit $status
