#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and builds a C program
# against it with pkg-config alone.
set -euo pipefail
build=$1
src=$2
extra=${3:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name libmarkov.pc | head -1)")
export PKG_CONFIG_PATH=$pcdir
for lib in libtoolbox libsoundseg libspectral libmarkov; do
  pkg-config --exists "$lib" || { echo "no pkg-config file for $lib" >&2; exit 1; }
done
cc -Wall -Wextra -Werror $extra -o "$prefix/versions" "$src/tools/versions.c" \
   $(pkg-config --cflags --libs libmarkov libspectral libsoundseg libtoolbox)
out=$("$prefix/versions")
echo "$out"
grep -q '^libmarkov  *0\.9\.276$' <<<"$out"
grep -q '^libtoolbox  *2\.5\.205$' <<<"$out"

# The installed host finds the installed plug-in bundle and voices.
say="$prefix/bin/quorvel-say"
if [[ -x "$say" ]]; then
  export QUORVEL_AUDIO=null QUORVEL_LOG=off
  unset QUORVEL_BUNDLE_PATH
  "$say" -v '?' | grep -q English
  "$say" -v Scripted -o "$prefix/out.aiff" "{samples 3000}"
  [[ -s "$prefix/out.aiff" ]]
fi
