#!/usr/bin/env bash
# The Debian package on a fresh Debian 12: in a new minbase chroot, `apt-get install` of the
# package resolves every dependency, the helper has its capability and nothing is setuid, an
# ordinary user runs `tshb --headless` (ICMP through the installed helper) against ru-sim units on
# loopback addresses and sees them linked in `tshb --status`, then the windowed hub (offscreen)
# the same, `man tshb` opens, and
# `apt-get remove` leaves only its conffile, and `apt-get purge` no file of the package but the
# user's settings.
#   tests/package/package_test.sh DEB
# Root only (chroot, mounts). The minbase system is made with debootstrap once and kept as a
# tarball ($TSHB_CHROOT_CACHE, default /tmp/tshb-debian12-minbase.tar); downloaded packages are
# kept in /var/cache/tshb-package-test. The hub and the simulator run in a network namespace of
# their own, with only its loopback interface. Exit status 77: cannot run here.
set -euo pipefail

deb="$(realpath "$1")"
cache="${TSHB_CHROOT_CACHE:-${TMPDIR:-/tmp}/tshb-debian12-minbase.tar}"
archives=/var/cache/tshb-package-test/archives
start=$(date +%s)
say() { echo "package test: $*"; }
fail() { say "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || { say "not root: skipped"; exit 77; }
[ -f "$deb" ] || fail "no package $deb"

root="$(mktemp -d "${TMPDIR:-/tmp}/tshb-package-root.XXXXXX")"
# mktemp makes its folder 0700; a system's root is 0755, or no user but root may run anything in it.
chmod 0755 "$root"
unmount() {
  local m
  for m in var/cache/apt/archives dev/pts dev proc; do
    if mountpoint -q "$root/$m"; then umount "$root/$m" || umount -l "$root/$m"; fi
  done
}
cleanup() {
  unmount
  rm -rf --one-file-system "$root" "$root.before" "$root.after" "$root.files"
}
trap cleanup EXIT

# A tarball whose root is not 0755 (made before the chmod above) is made again.
if [ -f "$cache" ] && [ "$(tar -tvf "$cache" --no-recursion ./ 2>/dev/null | awk 'NR == 1 {print $1}')" != drwxr-xr-x ]; then
  say "$cache has a root that is not 0755: making it again"
  rm -f "$cache"
fi
if [ ! -f "$cache" ]; then
  command -v debootstrap >/dev/null || { say "no debootstrap and no $cache: skipped"; exit 77; }
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  say "making a Debian 12 minbase system (once; kept as $cache)"
  debootstrap --variant=minbase bookworm "$root" "${mirror:-http://deb.debian.org/debian}" \
    >"$root.debootstrap.log" 2>&1 || fail "debootstrap: $(tail -n 2 "$root.debootstrap.log")"
  # man-db, as on any installed system, to open the manual page.
  chroot "$root" apt-get install -y -qq --no-install-recommends man-db >/dev/null 2>&1 ||
    fail "cannot install man-db in the chroot"
  chroot "$root" apt-get clean
  tar -C "$root" -cf "$cache.part" . && mv "$cache.part" "$cache"
  rm -f "$root.debootstrap.log"
  unmount
  rm -rf --one-file-system "$root"
  mkdir -m 0755 "$root"
fi
tar -C "$root" -xf "$cache"
# The extraction gives the root the mode of the tarball's ./ entry: 0755 whatever made it.
chmod 0755 "$root"
[ "$(stat -c %a "$root")" = 755 ] || fail "the chroot's root is $(stat -c %a "$root"), not 755"

for d in proc dev dev/pts; do
  mkdir -p "$root/$d"
  mount --bind "/$d" "$root/$d"
done
mkdir -p "$archives/partial"
mount --bind "$archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }

before="$root.before"
in_root find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /var/cache -o \
  -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log -o -path /home \) -prune -o \
  -print | sort >"$before"

say "apt-get install ./$(basename "$deb")"
in_root apt-get update -qq >/dev/null || fail "apt-get update"
in_root apt-get install -y -qq --no-install-recommends "./tmp/$(basename "$deb")" \
  >"$root/tmp/install.log" 2>&1 || { tail -n 20 "$root/tmp/install.log"; fail "apt-get install"; }
say "installed with $(grep -c '^Setting up' "$root/tmp/install.log") packages set up"
in_root dpkg -L tshb | sort >"$root.files"
for f in /usr/bin/tshb /usr/bin/ru-sim /usr/libexec/tshb/tshb-ping /usr/share/man/man1/tshb.1.gz \
         /usr/lib/systemd/user/tshb.service /usr/lib/systemd/system/tshb.service \
         /etc/logrotate.d/tshb /usr/share/applications/tshb.desktop; do
  grep -qx "$f" "$root.files" || fail "$f is not in the package"
done
# The capture dissector where Debian's Wireshark looks for global Lua plugins, and one that
# this machine's tshark (when there is one) loads from there.
dissector=/usr/lib/x86_64-linux-gnu/wireshark/plugins/tshb.lua
grep -qx "$dissector" "$root.files" || fail "$dissector is not in the package"
if command -v tshark >/dev/null; then
  lua_dir="$(tshark -G folders 2>/dev/null | awk -F'\t' '/^Global Lua Plugins:/ {print $2}')"
  [ "$lua_dir" = "$(dirname "$dissector")" ] ||
    fail "tshark's global Lua plugins are in '$lua_dir', not $(dirname "$dissector")"
  # As a user's own plugin (a home of its own), since -X lua_script does not reach -G.
  lua_home="$root.lua-home"
  mkdir -p "$lua_home/.local/lib/wireshark/plugins"
  cp "$root$dissector" "$lua_home/.local/lib/wireshark/plugins/"
  protocols="$(HOME="$lua_home" tshark -G protocols 2>/dev/null || true)"
  rm -rf "$lua_home"
  grep -q $'^tshb command frame\tTSHB\ttshb$' <<<"$protocols" || fail "tshark does not load $dissector"
  say "dissector: $dissector, loaded by tshark"
fi
caps="$(in_root getcap /usr/libexec/tshb/tshb-ping)"
grep -q 'cap_net_raw=ep' <<<"$caps" || fail "the helper has no cap_net_raw: '$caps'"
setuid="$(in_root find /usr/bin/tshb /usr/bin/ru-sim /usr/libexec/tshb -perm /6000)"
[ -z "$setuid" ] || fail "setuid or setgid: $setuid"
say "helper: $caps; nothing setuid"

# An ordinary user, the simulator and the hub, in a network namespace with only loopback.
in_root useradd -m -s /bin/bash operator2
mkdir -p "$root/home/operator2/.config/tshb"
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"RU0"="127.0.0.11"\n"RU1"="127.0.0.12"\n"RU2"="127.0.0.13"\n' \
  >"$root/home/operator2/.config/tshb/user.reg"
in_root chown -R operator2:operator2 /home/operator2/.config
cat >"$root/tmp/run-hub.sh" <<'RUN'
#!/bin/bash
# As operator2: three units, the hub headless with the installed ICMP helper, its status.
set -u
cd ~
ru-sim --unit 127.0.0.11:8888:0 --unit 127.0.0.12:8888:1 --unit 127.0.0.13:8888:2 \
  >/tmp/ru-sim.log 2>&1 &
sim=$!
tshb --headless --icmp helper >/tmp/hub.log 2>&1 &
hub=$!
linked=0
for _ in $(seq 1 40); do
  sleep 0.5
  linked=$(tshb --status --json 2>/dev/null | grep -oE '"link": *"up"' | wc -l)
  [ "$linked" -eq 3 ] && break
done
tshb --status >/tmp/status.txt 2>&1
kill -TERM "$hub"; wait "$hub"; hub_status=$?
# The windowed hub too (on Qt's offscreen platform, which comes with the libraries the package
# depends on, as the X11 one does): it runs and answers, its window a child of its own.
QT_QPA_PLATFORM=offscreen tshb >/tmp/window.log 2>&1 &
window=$!
window_linked=0
for _ in $(seq 1 40); do
  sleep 0.5
  window_linked=$(tshb --status --json 2>/dev/null | grep -oE '"link": *"up"' | wc -l)
  [ "$window_linked" -eq 3 ] && break
done
window_child=0
for st in /proc/[0-9]*/status; do
  grep -q "^PPid:[[:space:]]*$window\$" "$st" 2>/dev/null &&
    grep -q '^Name:[[:space:]]*tshb-window$' "$st" 2>/dev/null && window_child=1
done
kill -TERM "$window"; wait "$window"; window_status=$?
kill -TERM "$sim"; wait "$sim"
echo "linked=$linked hub_exit=$hub_status window_linked=$window_linked window_child=$window_child window_exit=$window_status"
RUN
chmod 0755 "$root/tmp/run-hub.sh"
result="$(unshare -n sh -c 'ip link set lo up && exec chroot "$1" su -s /bin/bash -l operator2 \
  -c /tmp/run-hub.sh' sh "$root" 2>&1 | tail -n 1)"
say "hub as operator2: $result"
sed 's/^/    /' "$root/tmp/status.txt"
if [ "$result" != "linked=3 hub_exit=0 window_linked=3 window_child=1 window_exit=0" ]; then
  sed 's/^/  hub: /' "$root/tmp/hub.log" | tail -n 20
  sed 's/^/  windowed hub: /' "$root/tmp/window.log" | tail -n 20
  fail "the units were not all linked, or the hub did not end cleanly"
fi

page="$(in_root sh -c 'MANPAGER=cat MANWIDTH=80 man tshb 2>&1')"
grep -q "device hub between a user application" <<<"$page" || fail "man tshb: $(head -n 3 <<<"$page")"
say "man tshb: $(grep -c . <<<"$page") lines"

say "apt-get remove tshb"
in_root apt-get remove -y -qq tshb >/dev/null 2>&1 || fail "apt-get remove"
# A removed package keeps its conffiles (the logrotate rule) until it is purged.
state="$(in_root dpkg-query -W -f='${db:Status-Abbrev}' tshb 2>/dev/null || true)"
[[ "$state" == u* || "$state" == "" || "$state" == rc* ]] || fail "dpkg still holds tshb: '$state'"
[ -f "$root/etc/logrotate.d/tshb" ] || fail "apt-get remove took the conffile /etc/logrotate.d/tshb"
say "apt-get purge tshb"
in_root apt-get purge -y -qq tshb >/dev/null 2>&1 || fail "apt-get purge"
state="$(in_root dpkg-query -W -f='${db:Status-Abbrev}' tshb 2>/dev/null || true)"
[[ "$state" == u* || "$state" == "" ]] || fail "dpkg still holds tshb after purge: '$state'"
left=""
while read -r f; do
  [ -d "$root$f" ] && continue
  [ -e "$root$f" ] && left+=" $f"
done <"$root.files"
[ -z "$left" ] && [ ! -e "$root/usr/libexec/tshb" ] || fail "left behind:$left"
after="$root.after"
in_root find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /var/cache -o \
  -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log -o -path /home \) -prune -o \
  -print | sort >"$after"
new="$(comm -13 "$before" "$after" | grep -i tshb || true)"
[ -z "$new" ] || fail "files of tshb left: $new"
[ -f "$root/home/operator2/.config/tshb/user.reg" ] || fail "the user's settings are gone"
say "nothing of the package is left; the user's settings are: $(cd "$root/home/operator2" && find .config/tshb -type f | sort | tr '\n' ' ')"
say "passed in $(( $(date +%s) - start )) s"
