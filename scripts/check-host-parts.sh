#!/usr/bin/env bash
# Checks that the host's parts depend one way: each folder under host/ with
# its own CMakeLists.txt is one library, the libraries it links form no
# cycle, and its sources include only its own headers and those of the
# parts it links, directly or through them.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - <<'PY'
import pathlib, re, sys

host = pathlib.Path("host")
target_of, links = {}, {}
for cmake in sorted(host.glob("*/CMakeLists.txt")):
    text = cmake.read_text()
    found = re.search(r"add_library\((\w+)", text)
    if found:
        target_of[found.group(1)] = cmake.parent.name
        links[cmake.parent.name] = text
part_of_target = target_of
deps = {part: {part_of_target[name] for name in re.findall(r"\b(ostrel_\w+)", text)
               if name in part_of_target and part_of_target[name] != part}
        for part, text in links.items()}

failures = []
reach = {}
def reachable(part, path=()):
    if part in path:
        failures.append("cycle: " + " -> ".join(path + (part,)))
        return set()
    if part not in reach:
        below = set()
        for dep in deps[part]:
            below |= {dep} | reachable(dep, path + (part,))
        reach[part] = below
    return reach[part]

for part in sorted(deps):
    allowed = {part} | reachable(part)
    for source in sorted((host / part).rglob("*.[ch]pp")):
        for line_no, line in enumerate(source.read_text().splitlines(), 1):
            included = re.match(r'#include "host/(\w+)/', line)
            if included and included.group(1) in deps and included.group(1) not in allowed:
                failures.append(f"{source}:{line_no}: {part} includes {included.group(1)}, "
                                "which it does not link")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
PY
