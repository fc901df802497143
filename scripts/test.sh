#!/usr/bin/env bash
# Builds everything, runs each fuzz target briefly, then the whole test suite
# (last, so that its summary closes the output).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# ccache, where the machine has it, makes a second build of the same sources quick.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
cmake --build build -j"$(nproc)"

bash scripts/fuzz.sh --smoke

cd build
ctest --output-on-failure -j"$(nproc)" --timeout 300
