#!/usr/bin/env bash
# Builds both programs and makes the Debian package:
# build/quillmere_<version>_<architecture>.deb, with the uploader, the
# control app, their manual pages, the user service, the desktop entry, the
# icons and the session start; lintian then checks it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
cd build
cpack -G DEB
ls -l ./*.deb
lintian --info ./quillmere_*.deb
