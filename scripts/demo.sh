#!/bin/sh
# Installs, builds the native preset and shows capture and restore on a sample.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native >/dev/null
echo "Built build/native/aclferry and build/native/sdtool."
echo "Capture and restore are not yet in this build; the demo shows them once they are."
build/native/aclferry || true
