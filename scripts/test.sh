#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests (plain and under ASan+UBSan), then the
# process and browser tests against the real service binary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

echo "== unit tests"
ctest --preset default -j2

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$(nproc)"
ctest --preset asan -j2

echo "== process and browser tests (release build, then the sanitizer build of the service)"
(cd tests && npm test)
(cd tests && QUORVEL_BIN="$PWD/../build-asan/bin/quorvel-server" \
  node --test --test-concurrency=1 $(find process -name '*.test.mjs' | sort))
