#!/usr/bin/env bash
# Builds the release preset and prints every benchmark's figures beside its
# target.
set -euo pipefail
cd "$(dirname "$0")/.."
# rclone serves and mounts the peer the host bench measures beside us;
# BusyBox's httpd serves the static file a listing is measured against.
./scripts/install-deps.sh rclone busybox
cmake --preset release >/dev/null
cmake --build --preset release
out=build/release/bench
mkdir -p "$out/results"

"$out/decode_bench" --benchmark_out="$out/results/decode.json" --benchmark_out_format=json
python3 - "$out/results/decode.json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
for n in ("10000", "100000"):
    bare, dec = runs[f"BM_BareParse/{n}"], runs[f"BM_DecodeRecords/{n}"]
    ratio = dec["real_time"] / bare["real_time"]
    print(f"decode {n} records: {dec['bytes_per_second']/1e6:.0f} MB/s, bare parse "
          f"{bare['bytes_per_second']/1e6:.0f} MB/s, ratio {ratio:.2f}x (target <= 2x) "
          f"{'MET' if ratio <= 2 else 'MISSED'}")
PY

"$out/stream_ingest_memory"

"$out/items_bench" --benchmark_out="$out/results/items.json" --benchmark_out_format=json
python3 - "$out/results/items.json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
parse, decode = runs["BM_BareParse"]["real_time"], runs["BM_BareDecode"]["real_time"]
items = runs["BM_WorkingSet"]
per_item = items["real_time"] * 1e6 / items["items"]  # ms to ns
cut, fingerprint = runs["BM_SubFolderListing"]["real_time"], runs["BM_Fingerprint"]["real_time"]
print(f"items of 100000 records: {items['items']:.0f} items in {items['real_time']:.1f} ms, {per_item:.0f} ns "
      f"per item (target <= 1000 ns) {'MET' if per_item <= 1000 else 'MISSED'}")
print(f"folder cut of one sub-folder: {cut:.2f} ms, {cut / decode:.2f}x decoding the reply "
      f"({decode:.1f} ms; target <= 1.5x) {'MET' if cut <= 1.5 * decode else 'MISSED'}")
print(f"fingerprint of a residency from its reply: {fingerprint:.1f} ms, bare parse {parse:.1f} ms, ratio "
      f"{fingerprint / parse:.2f}x (target <= 2x) {'MET' if fingerprint <= 2 * parse else 'MISSED'}")
remembered = runs["BM_RememberedFingerprint"]["real_time"]
print(f"  the same reply again (compared with the kept one; records and anchor kept): {remembered:.1f} ms, "
      f"{remembered / parse:.2f}x the bare parse")
kept = runs["BM_KeptFolderListing"]["real_time"]
print(f"  folder cut from the kept records: {kept:.3f} ms, {kept / decode:.3f}x decoding the reply")
PY

"$out/listing_bench" --benchmark_out="$out/results/listing.json" --benchmark_out_format=json
python3 - "$out/results/listing.json" <<'PY'
import json, sys
run = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}["BM_DeviceListings"]
per_item, cpu = run["real_time"] * 1e6 / run["items"], run["cpu_time"] * 1e6 / run["items"]  # ms to ns
print(f"host listings of the working set: {run['items']:.0f} items in {run['real_time']:.1f} ms, {per_item:.0f} ns "
      f"per item ({cpu:.0f} ns of CPU; target <= 1000 ns) {'MET' if per_item <= 1000 else 'MISSED'}")
PY

# The host end to end on a real mount: find, read and copy through the folder.
if [ -e /dev/fuse ]; then
  python3 bench/host_bench.py --build build/release
else
  echo "host bench: skipped, /dev/fuse is missing (load the fuse module, or run where FUSE is available)"
fi
