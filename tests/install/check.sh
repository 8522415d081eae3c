#!/usr/bin/env bash
# The installed program and its package, as a desktop and apt meet them.
# Usage: check.sh BUILD_DIR [QEL_E2E]
#   installs BUILD_DIR into a staging folder (DESTDIR, prefix /usr) and checks the tree file by file; validates the
#   desktop entry and the AppStream metadata; checks that the installed program refuses to start without its
#   extension (status 1); with QEL_E2E, runs one page in a copy of the runner placed beside the installed program,
#   so that it can only load the installed extension; builds the Debian package and checks its fields and contents,
#   and runs lintian on it (its errors and any hardening tag fail the check).
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: tests/install/check.sh BUILD_DIR [QEL_E2E]" >&2; exit 2; }
build=$(cd "$1" && pwd)
runner=${2:-}
root=$(cd "$(dirname "$0")/../.." && pwd)

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
module=$(cache QEL_MODULE)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
read -r binary identifier product version < <(python3 - "$root/configuration/$module.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
print(c["mainBinaryName"], c["identifier"], c["productName"].replace(" ", "\x1f"), c["version"])
PY
)
product=${product//$'\x1f'/ }
# Debian's spelling of the semantic version: "-pre" sorts before the release as "~pre".
deb_version=$(sed -E 's/^([0-9]+\.[0-9]+\.[0-9]+)-([^+]*)/\1~\2/; s/-/./g' <<<"$version")

tmp=$(mktemp -d /tmp/qel-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
case "$tmp/" in "$build"/*) echo "the staging folder must lie outside the build tree"; exit 1 ;; esac
stage=$tmp/stage
fails=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fails=$((fails + 1)); fi
}

expected=$(sort <<LIST
usr/bin/$binary
usr/$libdir/$binary/libqel_webext.so
usr/share/applications/$identifier.desktop
usr/share/doc/$binary/changelog.gz
usr/share/doc/$binary/copyright
usr/share/icons/hicolor/128x128/apps/$identifier.png
usr/share/icons/hicolor/256x256/apps/$identifier.png
usr/share/icons/hicolor/32x32/apps/$identifier.png
usr/share/man/man1/$binary.1.gz
usr/share/metainfo/$identifier.metainfo.xml
LIST
)

echo "-- install check: the $module build installed into $stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
installed=$(cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | sort)
check "installed files" diff <(echo "$expected") <(echo "$installed")
check "the icons are PNG pictures of their folder's size" bash -c '
  for size in 32 128 256; do
    file -b "$1/$size"x"$size/apps/$2.png" | grep -q "^PNG image data, $size x $size," || exit 1
  done' _ "$stage/usr/share/icons/hicolor" "$identifier"

desktop=$stage/usr/share/applications/$identifier.desktop
metainfo=$stage/usr/share/metainfo/$identifier.metainfo.xml
check "desktop-file-validate" desktop-file-validate "$desktop"
for line in "Name=$product" "Exec=$binary %F" "Icon=$identifier" "StartupWMClass=$identifier" \
  "MimeType=application/pdf;image/jpeg;image/png;application/zip;"; do
  check "desktop entry: $line" grep -qxF -- "$line" "$desktop"
done
check "appstreamcli validate" appstreamcli validate --no-net --pedantic "$metainfo"
for text in "<id>$identifier</id>" "<name>$product</name>" "<release version=\"$version\" date=" \
  "<launchable type=\"desktop-id\">$identifier.desktop</launchable>" "<developer_name>velmorworks</developer_name>"; do
  check "metadata: $text" grep -qF -- "$text" "$metainfo"
done

program=$stage/usr/bin/$binary
extension=$stage/usr/$libdir/$binary/libqel_webext.so
mv "$extension" "$tmp/ext.so"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY "$program" >"$tmp/out" 2>"$tmp/err"
status=$?
set -e
mv "$tmp/ext.so" "$extension"
check "without its extension the program ends with status 1 (status $status)" test "$status" -eq 1
check "... with the could-not-start line" grep -qxF \
  "QEL could not start: the web-process extension is missing from $stage/usr/$libdir/$binary" "$tmp/err"

if [ -n "$runner" ]; then
  echo "-- install check: one page through the installed extension"
  cp "$runner" "$stage/usr/bin/qel-e2e"
  check "bridge page on the installed tree" \
    "$root/tests/e2e/run.sh" "$stage/usr/bin/qel-e2e" --site "$root/tests/e2e/site" --path /bridge/documents.html
  rm "$stage/usr/bin/qel-e2e"
fi

echo "-- install check: the package"
cpack --config "$build/CPackConfig.cmake" -B "$tmp/package" >"$tmp/cpack.log" || { cat "$tmp/cpack.log"; exit 1; }
deb=$tmp/package/${binary}_${deb_version}_amd64.deb
check "package file $(basename "$deb")" test -f "$deb"
if [ -f "$deb" ]; then
  check "package name" test "$(dpkg-deb -f "$deb" Package)" = "$binary"
  check "package version" test "$(dpkg-deb -f "$deb" Version)" = "$deb_version"
  check "package maintainer is a name and an address" \
    grep -qE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(dpkg-deb -f "$deb" Maintainer)"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libc6; do
    check "package depends on $lib" grep -qE "(^|, )$lib( |,|$)" <<<"$depends"
  done
  listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort)
  check "package contents" diff <(echo "$expected") <(echo "$listed")
  check "the manual page is the module's" bash -c 'gzip -dc "$1" | grep -qxF ".B $2"' _ \
    "$stage/usr/share/man/man1/$binary.1.gz" "${binary//-/\\-}"
  # Debian's own checker: its errors and any hardening tag (a flag missing from the program or its extension) fail
  # the check; its other warnings and notes are shown.
  set +e
  lintian -I --fail-on error "$deb" >"$tmp/lintian" 2>&1
  lintian_status=$?
  set -e
  cat "$tmp/lintian"
  check "lintian finds no error" test "$lintian_status" -eq 0
  # lintian notes a binary that calls no fortified function. The extension calls memcpy, pread and the like only
  # with sizes known at run time, so it has none to call: that note alone is taken, once its compile commands show
  # the flag (with every other object of the build).
  fortify_note="hardening-no-fortify-functions [usr/$libdir/$binary/libqel_webext.so]"
  check "lintian finds no hardening tag" bash -c \
    '! grep -E "^[EWIXP]: [^ ]+: hardening-" "$1" | grep -vF -- "$2"' _ "$tmp/lintian" "$fortify_note"
  check "every object, the extension's too, is built with -D_FORTIFY_SOURCE=2" python3 - \
    "$build/compile_commands.json" <<'PY'
import json, sys
commands = [c["command"] for c in json.load(open(sys.argv[1]))]
sys.exit(not (any("qel_webext.dir" in c for c in commands) and all("-D_FORTIFY_SOURCE=2" in c for c in commands)))
PY
fi

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all install checks passed"
