#!/bin/sh
# Installs the build tree into a staging directory, as a package build does, and checks that
# every installed piece is there: the programs, the settings with a cache directory inside the
# directory that the tmpfiles.d entry makes, the helper's bus and systemd files, the daemon's
# session activation files and user unit, korvelctl's completion and the manual pages; that the
# install manifest lists them all; and that every Exec line follows the install-time prefix.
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
  usr/lib/systemd/system/korvel-sync-helper.service \
  usr/bin/korvelctl \
  usr/share/dbus-1/services/com.korvel.korvelid.service \
  usr/share/dbus-1/services/com.korvel.axcloud.Daemon.service \
  usr/share/dbus-1/services/com.korvel.sync.Daemon.service \
  usr/lib/systemd/user/korvel-korvelid-daemon.service \
  usr/share/bash-completion/completions/korvelctl \
  usr/share/man/man1/korvelctl.1 \
  usr/share/man/man1/korvel-korvelid-daemon.1; do
  if [ ! -f "$stage/$file" ]; then
    echo "not installed: /$file"
    status=1
  fi
done
for program in korvel-korvelid-daemon korvel-sync-helper korvelctl; do
  if [ -f "$stage/usr/bin/$program" ] && [ ! -x "$stage/usr/bin/$program" ]; then
    echo "not executable: /usr/bin/$program"
    status=1
  fi
done

# Session activation goes through the user unit, which the bus name makes ready.
for name in com.korvel.korvelid com.korvel.axcloud.Daemon com.korvel.sync.Daemon; do
  file="$stage/usr/share/dbus-1/services/$name.service"
  for line in "Name=$name" "Exec=/usr/bin/korvel-korvelid-daemon" \
    "SystemdService=korvel-korvelid-daemon.service"; do
    grep -qx "$line" "$file" 2>/dev/null || { echo "$name.service: no line $line"; status=1; }
  done
done
unit="$stage/usr/lib/systemd/user/korvel-korvelid-daemon.service"
for line in "Type=dbus" "BusName=com.korvel.korvelid" "PartOf=graphical-session.target" \
  "Restart=on-failure" "StartLimitBurst=5" "ExecStart=/usr/bin/korvel-korvelid-daemon"; do
  grep -qx "$line" "$unit" 2>/dev/null || { echo "user unit: no line $line"; status=1; }
done
if ! bash -c ". '$stage/usr/share/bash-completion/completions/korvelctl' && complete -p korvelctl" \
  >/dev/null 2>&1; then
  echo "bash completion: korvelctl is not completed"
  status=1
fi
for page in man1/korvelctl.1 man1/korvel-korvelid-daemon.1; do
  if ! head -1 "$stage/usr/share/man/$page" 2>/dev/null | grep -q '^\.TH '; then
    echo "manual page $page: no roff title"
    status=1
  fi
done

# Every file written is in the manifest, so that an install can be removed by it.
# (CMake records the paths without DESTDIR.)
(cd "$stage" && find . -type f | sed 's/^\.//' | sort) >"$stage.found"
if sort "$build/install_manifest.txt" | comm -23 "$stage.found" - | sed 's/^/not in install_manifest.txt: /' | grep .; then
  status=1
fi
rm -f "$stage.found"

# Every Exec line names the programs below the prefix given at install time, whatever the
# prefix the build was configured with.
other=$(mktemp -d)
DESTDIR="$other" cmake --install "$build" --prefix /opt/korvel >/dev/null
for pair in \
  "share/dbus-1/system-services/com.korvel.sync.Helper.service:Exec=/opt/korvel/bin/korvel-sync-helper" \
  "lib/systemd/system/korvel-sync-helper.service:ExecStart=/opt/korvel/bin/korvel-sync-helper" \
  "share/dbus-1/services/com.korvel.sync.Daemon.service:Exec=/opt/korvel/bin/korvel-korvelid-daemon" \
  "lib/systemd/user/korvel-korvelid-daemon.service:ExecStart=/opt/korvel/bin/korvel-korvelid-daemon"; do
  file="$other/opt/korvel/${pair%%:*}"
  grep -qx "${pair#*:}" "$file" 2>/dev/null || { echo "${pair%%:*}: no line ${pair#*:}"; status=1; }
done
rm -rf "$other"

# The manual pages say where the daemon logs and what korvelctl offers and prints.
daemon_page="$stage/usr/share/man/man1/korvel-korvelid-daemon.1"
grep -q '^\.I ~/\.cache/korvel/korvel-korvelid-daemon/$' "$daemon_page" 2>/dev/null ||
  { echo "korvel-korvelid-daemon(1): no log directory below ~/.cache"; status=1; }
ctl_page="$stage/usr/share/man/man1/korvelctl.1"
for command in $("$stage/usr/bin/korvelctl" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z]\{1,\}\).*/\1/p' | sort -u); do
  grep -Eq "^\.B[IR]? \"?$command( |\"|$)" "$ctl_page" || { echo "korvelctl(1): no command $command"; status=1; }
done
for label in "Logged in" "User name" "Region" "Hardware ID" "Authorized" "Last sync" "State" \
  "Last pass" "Master switch" "Reachable" "Device registered" "--version"; do
  grep -q -- "$(printf '%s' "$label" | sed 's/-/\\\\-/g')" "$ctl_page" ||
    { echo "korvelctl(1): does not mention $label"; status=1; }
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
