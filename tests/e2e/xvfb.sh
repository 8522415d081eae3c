#!/usr/bin/env bash
# Runs a command on a private X display (a free one, so tests may run side by side).
set -uo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/qel-xvfb-XXXXXX")
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
pid=$!
read -r -t 20 display < "$dir/display" || { echo "Xvfb did not start"; cat "$dir/xvfb.log"; exit 2; }
env -u WAYLAND_DISPLAY DISPLAY=":$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$@"
