#!/bin/sh
# The package's own checks beyond its contents: lintian (no error, no
# warning), a second build of the same tree giving the same bytes, and the
# install test in an armhf Debian root.
#   tests/package/package-test.sh ARMHF_BUILD [NATIVE_BUILD]
set -eu
BUILD=${1:?usage: package-test.sh ARMHF_BUILD [NATIVE_BUILD]}
NATIVE=${2:-build}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DEB=$(ls "$BUILD"/zemlum_*_armhf.deb 2>/dev/null | head -n 1)
[ -n "$DEB" ] || {
  echo "package-test: no package in $BUILD (make package)"
  exit 1
}

echo "-- lintian"
# Root runs are what CI does; lintian only warns about them.
out=$(lintian --fail-on error,warning "$DEB" 2>&1) && status=0 || status=$?
printf '%s\n' "$out" | grep -v -e 'running with root privileges' -e '^$' || true
[ "$status" -eq 0 ] || {
  echo "package-test: lintian found errors or warnings"
  exit 1
}
echo "lintian: clean"

echo "-- reproducibility"
first=$(mktemp)
trap 'rm -f "$first"' EXIT
cp "$DEB" "$first"
sleep 1  # a different wall-clock second for the second build
"$ROOT/scripts/make-package" "$BUILD" "$NATIVE" >/dev/null
if cmp -s "$first" "$DEB"; then
  echo "reproducible: two builds give $(sha256sum <"$DEB" | cut -c1-16)..."
else
  echo "package-test: two builds of the same tree differ"
  exit 1
fi

echo "-- install test"
sh "$ROOT/tests/package/install-test.sh" "$BUILD"
