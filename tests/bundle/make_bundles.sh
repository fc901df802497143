#!/usr/bin/env bash
# The bundle tests' fixture, built once per test run:
#   make_bundles.sh <out> <uploader> <control app> <test program A> <test program B>
# <out>/product: the product's bundle and its archives, made by the release
# script from this build's programs; <out>/a and <out>/b: the same bundle
# with the tests' uploader of this version (a) and of the next (b) as
# bin/orvane-vellik. Exits 77 (skipped) where the tools are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
out="$1"
rm -rf "$out"
for tool in patchelf zip ldd strip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing; the bundle tests are skipped"; exit 77; }
done
mkdir -p "$out"
bash "$here/scripts/bundle-folder.sh" "$2" "$3" "$out/product"
name=orvane-vellik-linux-x86_64
for which in a b; do
  program="$4"
  [ "$which" = b ] && program="$5"
  mkdir -p "$out/$which"
  cp -a "$out/product/$name" "$out/$which/$name"
  install -m 0755 "$program" "$out/$which/$name/bin/orvane-vellik"
  strip --strip-unneeded "$out/$which/$name/bin/orvane-vellik"
  patchelf --set-rpath '$ORIGIN/../lib' "$out/$which/$name/bin/orvane-vellik"
done
