#!/bin/sh
# Installs the build tree into a staging directory, then starts a private session bus whose
# service directory holds the installed activation files (their Exec pointed into the staging
# directory) and a private system bus with the helper's stand-in: the first call to
# com.korvel.sync.Daemon must start the installed daemon, which then owns all three names.
set -eu
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  pkill -f "$work/stage/usr/bin/korvel-korvelid-daemon" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null

mkdir -p "$work/services" "$work/home" "$work/sysroot/usr/share/korvel-korvelid-daemon/settings"
for file in "$work"/stage/usr/share/dbus-1/services/*.service; do
  sed "s#^Exec=/usr/#Exec=$work/stage/usr/#" "$file" >"$work/services/$(basename "$file")"
done
cp "$work/stage/usr/share/korvel-korvelid-daemon/settings/settings.ini" \
  "$work/sysroot/usr/share/korvel-korvelid-daemon/settings/"
mkdir -p "$work/sysroot/etc"
printf '[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=1\n' \
  >"$work/sysroot/etc/os-version"

# A bus of the given type on a socket in the work directory, with the given service directory.
start_bus() {
  sed -e "s#@TYPE@#$1#" -e "s#@SOCKET@#$work/$1.sock#" \
    "$source_dir/tests/support/bus.conf.in" >"$work/$1.conf"
  if [ -n "$2" ]; then
    sed -i "s#</busconfig>#  <servicedir>$2</servicedir>\n</busconfig>#" "$work/$1.conf"
  fi
  dbus-daemon --config-file="$work/$1.conf" --nofork --nopidfile >"$work/$1.log" 2>&1 &
  pids="$pids $!"
  for _ in $(seq 50); do [ -S "$work/$1.sock" ] && return 0; sleep 0.1; done
  echo "the $1 bus did not start"; cat "$work/$1.log"; exit 1
}

start_bus system ""
# What the activated daemon inherits from the bus.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system.sock"
export HOME="$work/home" KORVEL_SYSROOT="$work/sysroot" TMPDIR="$work"
start_bus session "$work/services"
session="unix:path=$work/session.sock"
DBUS_SESSION_BUS_ADDRESS="$session" "$build/bin/korvel-helper-stand-in" \
  --id "$(printf '%064d' 7)" >"$work/helper.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 50); do
  dbus-send --bus="$DBUS_SYSTEM_BUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:com.korvel.sync.Helper 2>/dev/null |
    grep -q true && break
  sleep 0.1
done

status=0
if ! dbus-send --bus="$session" --print-reply --reply-timeout=20000 \
  --dest=com.korvel.sync.Daemon /com/korvel/sync/Daemon com.korvel.sync.Daemon.SwitcherDump \
  >"$work/reply.txt" 2>&1; then
  echo "the first call to com.korvel.sync.Daemon failed:"; cat "$work/reply.txt"
  status=1
fi
if ! pgrep -f "$work/stage/usr/bin/korvel-korvelid-daemon" >/dev/null; then
  echo "no installed daemon is running"
  status=1
fi
for name in com.korvel.korvelid com.korvel.axcloud.Daemon com.korvel.sync.Daemon; do
  if ! dbus-send --bus="$session" --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner "string:$name" | grep -q true; then
    echo "nobody owns $name after the activation"
    status=1
  fi
done
[ "$status" -eq 0 ] || cat "$work/session.log" "$work/helper.log" "$work"/sysroot/var/log/korvel-korvelid-daemon/*.log
exit $status
