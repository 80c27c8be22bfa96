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
