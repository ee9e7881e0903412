#!/bin/sh
# Installs the build tree into a staging directory, as a package build does, and checks that
# every installed piece is there: both programs, the settings with a cache directory inside the
# directory that the tmpfiles.d entry makes, and the helper's bus and systemd files.
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

status=0
for file in \
  usr/bin/korvel-korvelid-daemon \
  usr/bin/korvel-sync-helper \
  usr/share/korvel-korvelid-daemon/settings/settings.ini \
  usr/lib/tmpfiles.d/korvel-korvelid-daemon.conf \
  usr/share/dbus-1/system.d/com.korvel.sync.Helper.conf \
  usr/share/dbus-1/system-services/com.korvel.sync.Helper.service \
  usr/lib/systemd/system/korvel-sync-helper.service; do
  if [ ! -f "$stage/$file" ]; then
    echo "not installed: /$file"
    status=1
  fi
done
for program in korvel-korvelid-daemon korvel-sync-helper; do
  if [ -f "$stage/usr/bin/$program" ] && [ ! -x "$stage/usr/bin/$program" ]; then
    echo "not executable: /usr/bin/$program"
    status=1
  fi
done

tmpfiles="$stage/usr/lib/tmpfiles.d/korvel-korvelid-daemon.conf"
if ! grep -Eq '^d /var/cache/korvel/axcloud 1777 root root' "$tmpfiles" 2>/dev/null; then
  echo "tmpfiles.d: no sticky directory for the per-user caches"
  status=1
fi
cachedir=$(sed -n 's/^CacheDir=//p' "$stage/usr/share/korvel-korvelid-daemon/settings/settings.ini")
case "$cachedir" in
  /var/cache/korvel/axcloud/?*) ;;
  *)
    echo "settings: CacheDir $cachedir is not inside /var/cache/korvel/axcloud/"
    status=1
    ;;
esac
exit $status
