#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan, UBSan, libFuzzer) and runs them.
#   scripts/fuzz.sh --smoke          every target for a few seconds
#   scripts/fuzz.sh TARGET SECONDS   one target for that long
set -euo pipefail
cd "$(dirname "$0")/.."

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-fuzz -G Ninja -DVELLIK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc)"

targets=$(find build-fuzz/fuzz -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }

run() {  # target seconds
  local target=$1 seconds=$2 name; name=$(basename "$1")
  local work=".fuzz-corpus/$name"
  mkdir -p "$work"
  # Seeds: the target's own folder of cases, and the real files it names.
  local seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
  if [ -f "fuzz/seeds/$name.corpus" ]; then
    while read -r dir; do [ -d "../shared/corpus/$dir" ] && seeds+=("../shared/corpus/$dir"); done < "fuzz/seeds/$name.corpus"
  fi
  echo "fuzz $name for ${seconds}s"
  # Findings go beside the working corpus, never into the source tree.
  "$target" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix=".fuzz-corpus/$name-" "$work" "${seeds[@]}" > ".fuzz-corpus/$name.log" 2>&1 || {
    tail -n 40 ".fuzz-corpus/$name.log"; return 1; }
  grep -E '^#[0-9]+ *DONE|^stat::|^Done' ".fuzz-corpus/$name.log" | tail -n 8
}

if [ "${1:-}" = "--smoke" ]; then
  status=0
  for t in $targets; do run "$t" 10 || status=1; done
  exit $status
else
  target=$(find build-fuzz/fuzz -type f -name "${1:?target}" | head -1)
  [ -n "$target" ] || { echo "no fuzz target $1"; exit 1; }
  run "$target" "${2:-60}"
fi
