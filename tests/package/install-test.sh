#!/bin/sh
# Installs the unit's package into a minimal armhf Debian root, as a unit's
# image would get it, and takes it through its life: install, reinstall,
# upgrade (twice: after a `systemctl disable` and after a `systemctl mask` by
# the administrator), remove and purge. Throughout, /opt/set (the unit's
# settings) is untouched and `dpkg --verify` is clean.
#   tests/package/install-test.sh BUILD_DIR
# The root is made once with debootstrap (Debian's mirror, armhf programs run
# through qemu-user-static) and kept in ZEM_PKGTEST_ROOT (default
# /var/tmp/zemlum-pkgtest); every run works on a fresh copy. Needs root.
# Exit 77: no package yet, or not root.
set -eu

BUILD=${1:?usage: install-test.sh BUILD_DIR}
DEB=$(ls "$BUILD"/zemlum_*_armhf.deb 2>/dev/null | head -n 1)
[ -n "$DEB" ] || {
  echo "install-test: no package in $BUILD (make package): skipped"
  exit 77
}
[ "$(id -u)" = 0 ] || {
  echo "install-test: needs root (chroot): skipped"
  exit 77
}
for t in debootstrap chroot dpkg-deb; do
  command -v "$t" >/dev/null || {
    echo "install-test: $t missing (scripts/install-deps --package)"
    exit 1
  }
done

CACHE=${ZEM_PKGTEST_ROOT:-/var/tmp/zemlum-pkgtest}
MIRROR=${ZEM_DEBIAN_MIRROR:-http://deb.debian.org/debian}
WORK=$(mktemp -d)
ROOT="$WORK/root"
cleanup() {
  umount "$ROOT/proc" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# armhf programs in the root run through qemu-user-static: the kernel must
# know the format (binfmt_misc).
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ]; then
  cat /usr/lib/binfmt.d/qemu-arm.conf >/proc/sys/fs/binfmt_misc/register
fi

if [ ! -f "$CACHE/root.tar" ]; then
  echo "install-test: making the armhf Debian root (debootstrap, about two minutes)"
  rm -rf "$CACHE/new"
  mkdir -p "$CACHE/new"
  debootstrap --arch=armhf --variant=minbase --include=systemd,systemd-sysv bookworm "$CACHE/new" "$MIRROR" \
    >"$CACHE/debootstrap.log" 2>&1 || {
    tail -n 20 "$CACHE/debootstrap.log"
    echo "install-test: debootstrap failed"
    exit 1
  }
  tar -C "$CACHE/new" -cf "$CACHE/root.tar.new" .
  mv "$CACHE/root.tar.new" "$CACHE/root.tar"
  rm -rf "$CACHE/new"
fi
mkdir -p "$ROOT"
tar -C "$ROOT" -xf "$CACHE/root.tar"
mount -t proc proc "$ROOT/proc"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"

fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}
ok() { echo "ok: $*"; }
in_root() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

# Two later versions of the same package for the upgrades.
version=$(dpkg-deb -f "$DEB" Version)
repack() {
  dir="$WORK/repack-$1"
  dpkg-deb -R "$DEB" "$dir"
  sed -i "s/^Version: .*/Version: $1/" "$dir/DEBIAN/control"
  dpkg-deb --root-owner-group --build "$dir" "$ROOT/tmp/zemlum_$1.deb" >/dev/null
  rm -rf "$dir"
}
cp "$DEB" "$ROOT/tmp/zemlum.deb"
repack "$version+1"
repack "$version+2"

# The unit's own settings, which no package operation may touch.
mkdir -p "$ROOT/opt/set"
printf 'TcpPort: 6666\nEnableGPIO: 1\n' >"$ROOT/opt/set/setup.txt"
printf '3500000 4000000 1\n' >"$ROOT/opt/set/filter.txt"
settings_sum() { (cd "$ROOT/opt/set" && find . -type f | LC_ALL=C sort | xargs md5sum | md5sum); }
before=$(settings_sum)
check_settings() {
  [ "$(settings_sum)" = "$before" ] && ok "/opt/set untouched after $1" || fail "/opt/set changed by $1"
}
check_verify() {
  out=$(in_root dpkg --verify zemlum 2>&1) && [ -z "$out" ] && ok "dpkg --verify clean after $1" ||
    fail "dpkg --verify after $1: $out"
}
state() { in_root systemctl is-enabled zemlum.service 2>/dev/null || true; }

echo "install-test: apt-get update in the root"
in_root apt-get update -qq >"$WORK/apt.log" 2>&1 || {
  tail -n 20 "$WORK/apt.log"
  fail "apt-get update in the root"
}

# ---- install ----
if in_root apt-get install -y -qq /tmp/zemlum.deb >"$WORK/apt.log" 2>&1; then
  ok "install with its dependencies"
else
  tail -n 20 "$WORK/apt.log"
  fail "install"
fi
[ "$(state)" = enabled ] && ok "service enabled on the first installation" || fail "service is '$(state)' after install"
# Every font file the program opens exists in the root (the /opt/fonts links
# resolve), whichever package brings it.
fonts=$(strings -n 8 "$ROOT/opt/ZemLum/zemlum" | grep -E '^/[[:alnum:]/._-]+\.ttf$' | sort -u)
[ -n "$fonts" ] || fail "no font paths found in the program"
for f in $fonts; do
  in_root test -f "$f" && ok "font $f" || fail "font $f missing"
done
# The default temperature command runs on the unit's architecture.
out=$(in_root /opt/ZemLum/bin/my_temp 2>&1) && [ "$(printf '%s\n' "$out" | wc -l)" -eq 2 ] &&
  printf '%s\n' "$out" | sed -n 2p | grep -q "^temp=" && ok "my_temp prints two lines" || fail "my_temp: $out"
check_verify install
check_settings install

# ---- reinstall ----
in_root dpkg -i /tmp/zemlum.deb >"$WORK/dpkg.log" 2>&1 && ok "reinstall" || {
  cat "$WORK/dpkg.log"
  fail "reinstall"
}
[ "$(state)" = enabled ] && ok "still enabled after reinstall" || fail "service is '$(state)' after reinstall"
check_verify reinstall

# ---- upgrade after the administrator disabled the service ----
in_root systemctl disable zemlum.service >/dev/null 2>&1
in_root dpkg -i "/tmp/zemlum_$version+1.deb" >"$WORK/dpkg.log" 2>&1 && ok "upgrade to $version+1" || {
  cat "$WORK/dpkg.log"
  fail "upgrade to $version+1"
}
[ "$(state)" = disabled ] && ok "a disable survives the upgrade" || fail "service is '$(state)' after upgrade"
check_verify "the first upgrade"
check_settings "the first upgrade"

# ---- upgrade after the administrator masked the service ----
in_root systemctl mask zemlum.service >/dev/null 2>&1
in_root dpkg -i "/tmp/zemlum_$version+2.deb" >"$WORK/dpkg.log" 2>&1 && ok "upgrade to $version+2" || {
  cat "$WORK/dpkg.log"
  fail "upgrade to $version+2"
}
[ "$(state)" = masked ] && ok "a mask survives the upgrade" || fail "service is '$(state)' after upgrade"
check_verify "the second upgrade"
check_settings "the second upgrade"
in_root systemctl unmask zemlum.service >/dev/null 2>&1

# ---- remove, purge ----
in_root dpkg -r zemlum >"$WORK/dpkg.log" 2>&1 && ok "remove" || {
  cat "$WORK/dpkg.log"
  fail "remove"
}
[ ! -e "$ROOT/opt/ZemLum/zemlum" ] && ok "program gone after remove" || fail "program left after remove"
check_settings remove
in_root dpkg -P zemlum >"$WORK/dpkg.log" 2>&1 && ok "purge" || {
  cat "$WORK/dpkg.log"
  fail "purge"
}
left=$(cd "$ROOT" && ls -d opt/ZemLum opt/fonts lib/systemd/system/zemlum.service etc/systemd/system/*/zemlum.service \
  var/lib/systemd/deb-systemd-helper-enabled/zemlum.service* 2>/dev/null || true)
[ -z "$left" ] && ok "nothing left after purge" || fail "left after purge: $left"
in_root dpkg -s zemlum >/dev/null 2>&1 && fail "dpkg still knows the package" || ok "package gone from dpkg"
check_settings purge

echo "install-test: $DEB: $fails failure(s)"
[ "$fails" -eq 0 ]
