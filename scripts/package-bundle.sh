#!/usr/bin/env bash
# Builds both programs in Release and makes the portable Linux bundle in
# build-bundle/: orvane-vellik-linux-x86_64/ and the same folder as
# orvane-vellik-linux-x86_64.tar.gz (to download) and .zip (the release's
# "linux-x86_64" asset, which the bundle's self-update installs).
# Extra arguments go to CMake's configure step, e.g. a deployment's
# -DVELLIK_PRIMARY_HOST=... -DVELLIK_RELEASE_KEY=...; this script sets
# nothing beyond the bundle's own default, the update asset it installs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build="${VELLIK_BUNDLE_BUILD:-build-bundle}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DVELLIK_UPDATE_ASSET=linux-x86_64 "$@"
cmake --build "$build" -j"$(nproc)" --target orvane-vellik Quillmere
bash scripts/bundle-folder.sh "$build/uploader/cli/orvane-vellik" "$build/app/carried/quillmere" "$build"
