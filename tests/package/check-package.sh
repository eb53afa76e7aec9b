#!/bin/sh
# Checks the unit's Debian package as built by scripts/make-package:
#   tests/package/check-package.sh BUILD_DIR      (exit 77: no package yet)
# File list, control fields, dependencies against the libraries the program
# really links, the service file and the maintainer scripts.
set -u

BUILD=${1:?usage: check-package.sh BUILD_DIR}
DEB=$(ls "$BUILD"/zemlum_*_armhf.deb 2>/dev/null | head -n 1)
if [ -z "$DEB" ]; then
  echo "check-package: no package in $BUILD (make package): skipped"
  exit 77
fi

fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}
ok() { echo "ok: $*"; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

field() { dpkg-deb -f "$DEB" "$1"; }

# ---- control fields ----
[ "$(field Package)" = zemlum ] && ok "Package" || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = armhf ] && ok "Architecture" || fail "Architecture is '$(field Architecture)'"
version=$(field Version)
case "$DEB" in
  *"zemlum_${version}_armhf.deb") ok "Version $version matches the file name" ;;
  *) fail "Version '$version' does not match $DEB" ;;
esac
[ -n "$(field Maintainer)" ] && ok "Maintainer" || fail "no Maintainer"
[ -n "$(field Description)" ] && ok "Description" || fail "no Description"
depends=$(field Depends)
# One dependency name per line, without versions or alternatives.
echo "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/[[:space:]]//g; /^$/d' >"$TMP/depends"
grep -qx libc6 "$TMP/depends" && ok "Depends has libc6" || fail "Depends lacks libc6: $depends"
# Every command the controller runs that is not essential comes with a
# package in Depends: mount (every save), sudo and ifupdown (network restart),
# systemd-sysv (reboot), usbutils (lsusb).
for p in mount sudo ifupdown systemd-sysv usbutils; do
  grep -qx "$p" "$TMP/depends" && ok "Depends has $p" || fail "Depends lacks $p: $depends"
done
# The screenshot's fbcat would bring netpbm and ghostscript: suggested only.
case ", $depends, $(field Recommends)," in
  *fbcat* | *fbgrab* | *netpbm*) fail "Depends or Recommends pulls in the screenshot tools" ;;
  *) ok "the screenshot tools are only suggested" ;;
esac

# ---- file list ----
dpkg-deb -c "$DEB" | awk '{ p = $6; for (i = 7; i <= NF; i++) p = p " " $i; print substr($1, 1, 1) " " p }' \
  >"$TMP/list"
has() { grep -qxF -e "$1" "$TMP/list"; }
has "- ./opt/ZemLum/zemlum" && ok "program in /opt/ZemLum" || fail "no regular file ./opt/ZemLum/zemlum"
has "l ./opt/fonts/PTS55F_W.ttf -> /usr/share/fonts/truetype/paratype/PTS55F.ttf" && ok "regular face link" ||
  fail "no link /opt/fonts/PTS55F_W.ttf -> PTS55F.ttf"
has "l ./opt/fonts/PTS75F_W.ttf -> /usr/share/fonts/truetype/paratype/PTS75F.ttf" && ok "bold face link" ||
  fail "no link /opt/fonts/PTS75F_W.ttf -> PTS75F.ttf"
has "- ./lib/systemd/system/zemlum.service" && ok "service file" || fail "no ./lib/systemd/system/zemlum.service"
if grep -q ' \./opt/set' "$TMP/list"; then
  fail "the package ships something under /opt/set: $(grep ' \./opt/set' "$TMP/list" | tr '\n' ' ')"
else
  ok "nothing under /opt/set"
fi
has "- ./opt/ZemLum/bin/my_temp" && ok "default my_temp" || fail "no ./opt/ZemLum/bin/my_temp"
for f in copyright changelog.gz README.service; do
  has "- ./usr/share/doc/zemlum/$f" && ok "doc: $f" || fail "no ./usr/share/doc/zemlum/$f"
done
# Everything else in the program's directory is a background picture.
others=$(grep '^- \./opt/ZemLum/' "$TMP/list" | grep -v -e '/zemlum$' -e '\.png$' -e '/bin/my_temp$')
[ -z "$others" ] && ok "only pictures beside the program" || fail "unexpected files: $others"
# Nothing outside the places above.
stray=$(grep -v -e ' \./$' -e ' \./opt/$' -e ' \./opt/ZemLum/' -e ' \./opt/fonts/' -e ' \./lib/$' \
  -e ' \./lib/systemd/$' -e ' \./lib/systemd/system/$' -e ' \./lib/systemd/system/zemlum\.service$' \
  -e ' \./usr/$' -e ' \./usr/share/$' -e ' \./usr/share/doc/$' -e ' \./usr/share/doc/zemlum/' \
  -e ' \./usr/share/lintian/$' -e ' \./usr/share/lintian/overrides/$' -e ' \./usr/share/lintian/overrides/zemlum$' \
  "$TMP/list")
[ -z "$stray" ] && ok "no stray files" || fail "stray entries: $stray"

dpkg-deb -x "$DEB" "$TMP/root"
dpkg-deb -e "$DEB" "$TMP/DEBIAN"

if [ -e "$TMP/DEBIAN/conffiles" ] && [ -s "$TMP/DEBIAN/conffiles" ]; then
  fail "conffiles present: $(tr '\n' ' ' <"$TMP/DEBIAN/conffiles")"
else
  ok "no conffiles"
fi

# ---- the program: 32-bit ARM, every linked library's package in Depends ----
prog="$TMP/root/opt/ZemLum/zemlum"
elf=$(od -An -tx1 -j4 -N1 "$prog" | tr -d ' ')$(od -An -tx1 -j18 -N2 "$prog" | tr -d ' ')
[ "$elf" = 012800 ] && ok "program is 32-bit ARM" || fail "program is not a 32-bit ARM ELF ($elf)"
[ -x "$prog" ] && ok "program is executable" || fail "program not executable"
for dir in "$TMP"/root/opt/ZemLum; do
  for png in "$dir"/*.png; do
    [ -e "$png" ] || continue
    [ "$(od -An -tx1 -N8 "$png" | tr -d ' ')" = 89504e470d0a1a0a ] || fail "$(basename "$png") is not a PNG"
  done
done
if command -v arm-linux-gnueabihf-readelf >/dev/null 2>&1; then
  needed=$(arm-linux-gnueabihf-readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$needed" ] || fail "no NEEDED entries read from the program"
  for lib in $needed; do
    owner=""
    for d in /usr/lib/arm-linux-gnueabihf /lib/arm-linux-gnueabihf; do
      owner=$(dpkg -S "$d/$lib" 2>/dev/null | head -n 1 | cut -d: -f1)
      [ -n "$owner" ] && break
    done
    if [ -z "$owner" ]; then
      fail "no armhf package holds $lib"
    elif grep -qx "$owner" "$TMP/depends"; then
      ok "$lib: Depends has $owner"
    else
      fail "$lib comes from $owner, which Depends lacks: $depends"
    fi
  done
else
  echo "check-package: arm-linux-gnueabihf-readelf missing, linked libraries not checked"
fi

# ---- every font file the program opens comes with a package in Depends ----
# The paths are read from the program itself; a path under /opt/fonts is one
# of the package's links, whose target must come from a dependency.
fonts=$(strings -n 8 "$prog" | grep -E '^/[[:alnum:]/._-]+\.ttf$' | sort -u)
[ -n "$fonts" ] || fail "no font paths found in the program"
for f in $fonts; do
  target=$f
  link=$(dpkg-deb -c "$DEB" | awk -v p=".$f" '$6 == p && $7 == "->" { print $8 }')
  [ -n "$link" ] && target=$link
  owner=$(dpkg -S "$target" 2>/dev/null | head -n 1 | cut -d: -f1)
  if [ -z "$owner" ]; then
    fail "font $f: no installed package holds $target"
  elif grep -qx "$owner" "$TMP/depends"; then
    ok "font $f: Depends has $owner"
  else
    fail "font $f comes from $owner, which Depends lacks: $depends"
  fi
done

# ---- the service ----
svc="$TMP/root/lib/systemd/system/zemlum.service"
if [ -f "$svc" ]; then
  for line in "WorkingDirectory=/opt/ZemLum" "ExecStart=/opt/ZemLum/zemlum" "KillSignal=SIGTERM" \
    "Restart=always" "WantedBy=multi-user.target"; do
    grep -qx "$line" "$svc" && ok "service: $line" || fail "service lacks '$line'"
  done
  for section in Unit Service Install; do
    grep -qx "\[$section\]" "$svc" || fail "service lacks [$section]"
  done
  # A hung controller is restarted by the watchdog; an exit that a restart
  # cannot mend (no framebuffer or installation command: 1, no /dev/mem: 8, no
  # GPIO mapping: 255) stops the retries.
  for line in "Type=notify" "NotifyAccess=main" "Documentation=file:/usr/share/doc/zemlum/README.service"; do
    grep -qx "$line" "$svc" && ok "service: $line" || fail "service lacks '$line'"
  done
  grep -qE '^WatchdogSec=[1-9][0-9]*$' "$svc" && ok "service: $(grep '^WatchdogSec=' "$svc")" || fail "no WatchdogSec"
  prevent=" $(sed -n 's/^RestartPreventExitStatus=//p' "$svc") "
  for st in 1 8 255; do
    case "$prevent" in
      *" $st "*) ok "no restart after exit $st" ;;
      *) fail "RestartPreventExitStatus lacks $st:$prevent" ;;
    esac
  done
  # Nothing that would give the controller its own mount namespace (the
  # remounts of /opt/set and / must reach the system's), hide the devices, or
  # stop sudo.
  bad=$(grep -E '^(ProtectSystem|ProtectHome|PrivateTmp|PrivateDevices|PrivateMounts|ReadOnlyPaths|ReadWritePaths|InaccessiblePaths|ProtectKernelTunables|ProtectKernelModules|ProtectKernelLogs|ProtectControlGroups|ProtectClock|MountFlags|NoNewPrivileges|DevicePolicy|DeviceAllow)=' "$svc")
  [ -z "$bad" ] && ok "no hardening that breaks the remounts, devices or sudo" || fail "service has: $bad"
  if command -v systemd-analyze >/dev/null 2>&1; then
    # Verified against stand-ins for the program and the mount points.
    mkdir -p "$TMP/units"
    sed "s|^ExecStart=.*|ExecStart=/bin/true|" "$svc" >"$TMP/units/zemlum.service"
    out=$(cd "$TMP/units" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no ./zemlum.service 2>&1 |
      grep -v -e 'RequiresMountsFor' -e 'WorkingDirectory') && [ -n "$out" ] &&
      fail "systemd-analyze verify: $out" || ok "systemd-analyze verify"
  fi
fi

# ---- the default my_temp: two lines, the first rounded to tenths ----
mt="$TMP/root/opt/ZemLum/bin/my_temp"
if grep -qw awk "$mt"; then fail "my_temp uses awk, which is not essential"; else ok "my_temp without awk"; fi
for c in "45123 45.1" "45150 45.2" "-2500 -2.5" "042000 42.0" "0 0.0" "abc 0.0" "- 0.0" "12345678901 0.0"; do
  set -- $c
  printf '%s\n' "$1" >"$TMP/zone"
  got=$(sed "s|/sys/class/thermal/thermal_zone0/temp|$TMP/zone|" "$mt" | PATH=/usr/bin:/bin sh | tr '\n' ' ')
  [ "$got" = "$2 temp=$2'C " ] && ok "my_temp: $1 -> $2" || fail "my_temp: $1 gives '$got', not '$2 temp=$2'C'"
done

# ---- maintainer scripts ----
for s in postinst prerm postrm; do
  f="$TMP/DEBIAN/$s"
  [ -x "$f" ] || {
    fail "$s missing or not executable"
    continue
  }
  sh -n "$f" && ok "$s parses" || fail "$s does not parse"
done
# Configure on a system without a running systemd: the service is enabled
# for the next boot, nothing is started, stopped or restarted. The helpers
# are stand-ins that only note their arguments.
mkdir -p "$TMP/bin"
for t in systemctl deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$t" "$TMP" >"$TMP/bin/$t"
  chmod +x "$TMP/bin/$t"
done
if [ ! -d /run/systemd/system ]; then
  : >"$TMP/calls"
  PATH="$TMP/bin:$PATH" sh "$TMP/DEBIAN/postinst" configure 1.0 >/dev/null 2>&1 || fail "postinst configure failed"
  grep -qx "deb-systemd-helper enable zemlum.service" "$TMP/calls" && ok "postinst enables the service" ||
    fail "postinst did not enable the service: $(tr '\n' ';' <"$TMP/calls")"
  grep -qE 'start|restart|stop' "$TMP/calls" && fail "postinst on upgrade started or stopped the service" ||
    ok "upgrade leaves the running controller alone"
fi

echo "check-package: $DEB: $fails failure(s)"
[ "$fails" -eq 0 ]
