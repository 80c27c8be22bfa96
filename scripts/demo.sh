#!/usr/bin/env bash
# The main job: shows the libraries' versions and what the tools do on the
# example data shipped in examples/.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
echo "== library versions"
"$build/bin/quorvel-versions"
