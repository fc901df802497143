#!/usr/bin/env bash
# Builds the project with sanitizers in its own folder and runs the tests
# under them:
#   scripts/sanitize.sh address   ASan and UBSan with leak checking, every test
#   scripts/sanitize.sh thread    ThreadSanitizer, the uploader's tests (Qt's
#                                 libraries are not instrumented, so the
#                                 control app's tests are left out)
# Extra arguments go to ctest (for example -R to pick tests).
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:?address or thread}"
shift
case "$kind" in
  address|thread) ;;
  *) echo "sanitize.sh: address or thread, not \"$kind\"" >&2; exit 2 ;;
esac

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
build="build-${kind/address/asan}"
build="${build/thread/tsan}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLIK_SANITIZE="$kind" "${launcher[@]}"

supp="$PWD/tests/sanitizers"
# Every finding fails the process that made it, so its test fails.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/undefined.supp"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:verify_asan_link_order=0"
# (the tests' preloaded hooks come before the sanitizer's runtime)
export LSAN_OPTIONS="suppressions=$supp/leaks.supp:print_suppressions=0"
export TSAN_OPTIONS="suppressions=$supp/races.supp:halt_on_error=0:second_deadlock_stack=1"

if [ "$kind" = address ]; then
  cmake --build "$build" -j"$(nproc)"
  cd "$build"
  ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
else
  # The uploader's test programs (not the control app's, not the package's).
  mapfile -t targets < <(ninja -C "$build" -t targets all | grep -E '^tests/[a-z]+/[a-z0-9_]+_test: ' |
                           grep -Ev '^tests/(app|packaging|bundle)/' | cut -d: -f1 | xargs -n1 basename | sort -u)
  cmake --build "$build" -j"$(nproc)" --target orvane-vellik "${targets[@]}"
  cd "$build"
  # Only the tests whose program was built.
  skip=$(ctest --show-only=json-v1 | python3 -c '
import json, os, re, sys
here = os.getcwd() + "/"
names = [t["name"] for t in json.load(sys.stdin)["tests"]
         if not t.get("command") or any(c.startswith(here) and not os.path.exists(c) for c in t["command"])]
print("|".join(re.escape(n) for n in names))')
  # ThreadSanitizer runs a signal's handler at points of its own choosing:
  # once, a signal sent during the link's wait for approval was held for
  # minutes (the test passes in the plain and ASan builds).
  skip="${skip:+$skip|}LinkCommand\\.ASignalDuringTheWaitEndsAndCancelsTheLink"
  ctest --output-on-failure -j"$(nproc)" --timeout 600 -E "^($skip)\$" "$@"
fi
