#!/usr/bin/env bash
# The main job: shows the libraries' versions and what the tools do on the
# example data shipped in examples/.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
echo "== library versions"
"$build/bin/quorvel-versions"

models="$top/examples/models"
echo
echo "== buildchm: skeleton of examples/models/example.chm, stream mfcc only,"
echo "   state counts from phonstate.dat, skip 0.2 for 00, connectivity 3"
"$build/bin/buildchm" -f mfcc -d "$models/phonstate.dat" -s 00:0.2 -c 3 "$models/example.chm"
echo
echo "== buildchm: the same set with 7 states for aa and no skip for ss,"
echo "   and the phone-state table of the result"
table=$(mktemp)
"$build/bin/buildchm" -n aa:7 -s ss -p "$table" "$models/example.chm"
echo "-- phone-state table:"
cat "$table"
rm -f "$table"

echo
echo "== quorvel-say: the synthesizer plug-in speaks through espeak-ng into an AIFF file"
out="$build/demo-hello.aiff"
QUORVEL_AUDIO=null QUORVEL_LOG=off "$build/bin/quorvel-say" --marks -o "$out" \
  "Hello world. [[sync 0x2A]]This text was spoken by the Quorvel synthesizer plug-in."
if command -v soxi >/dev/null 2>&1; then
  soxi "$out" | grep -E 'Channels|Sample Rate|Precision|Duration'
fi
echo "-- phonemes of \"Hello world\":"
QUORVEL_LOG=off "$build/bin/quorvel-say" --phonemes "Hello world"
