#!/bin/sh
# The package's own checks beyond its contents: lintian (no error, no
# warning), a second build of the same tree in another directory giving the
# same bytes, and the install test in an armhf Debian root.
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
# A second build of the same sources in another directory (the tree's files,
# committed or not, copied elsewhere), its package against this one: the
# build path, the clock and the order of the files must leave no trace. The
# second build compiles everything itself (no compiler cache) and only what
# the package holds.
other=$(mktemp -d /tmp/zemlum-repro.XXXXXX)
trap 'rm -rf "$other"' EXIT
mkdir "$other/zemlum-copy"
(cd "$ROOT" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
  tar -C "$other/zemlum-copy" -xf -
# The copy has no history: its package takes its dates from this tree's.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH
second="$other/zemlum-copy/$(basename "$BUILD")"
if ! (cd "$other/zemlum-copy" && CCACHE_DISABLE=1 make -s TARGET_BUILD="$(basename "$BUILD")" \
  "$(basename "$BUILD")/build.ninja" >"$other/build.log" 2>&1 &&
  CCACHE_DISABLE=1 nice -n 10 cmake --build "$second" -j "${JOBS:-$(nproc)}" --target zemlum pictures \
    >>"$other/build.log" 2>&1); then
  tail -n 40 "$other/build.log"
  echo "package-test: the second build failed"
  exit 1
fi
"$other/zemlum-copy/scripts/make-package" "$(basename "$BUILD")" "$NATIVE" >/dev/null
if cmp -s "$DEB" "$second/$(basename "$DEB")"; then
  echo "reproducible: a second build in another directory gives $(sha256sum <"$DEB" | cut -c1-16)..."
  rm -rf "$other"
else
  echo "package-test: the build in $other/zemlum-copy gives another package; files that differ:"
  mkdir "$other/a" "$other/b"
  dpkg-deb -R "$DEB" "$other/a"
  dpkg-deb -R "$second/$(basename "$DEB")" "$other/b" 2>/dev/null || true
  diff -rq "$other/a" "$other/b" || true
  exit 1
fi

echo "-- install test"
sh "$ROOT/tests/package/install-test.sh" "$BUILD"
