#!/usr/bin/env bash
# Runs one e2e page: a private HOME with Documents and Downloads, a private X display, then qel-e2e.
# Usage: run.sh QEL_E2E ARGS...
#   QEL_E2E_REDUCED_MOTION=1   the page prefers reduced motion
#   QEL_E2E_EXPECT_STATUS=N    succeed only when the runner exits with N (default: its own status is the result)
#   QEL_E2E_EXPECT_LINE=TEXT   ... and printed this exact line (on stdout or stderr)
#   QEL_E2E_NOFILE=N           the runner's open-files limit, soft and hard, is N
#   QEL_E2E_NO_DOWNLOADS=1     the user-dirs file names a Downloads folder that is not there
#   QEL_E2E_SEED=DIR           copy DIR into HOME/seed first; "@HOME@" in ARGS stands for HOME
#   QEL_E2E_ALONGSIDE=CMD      run CMD beside the runner, in the same HOME, display and session bus, with
#                              QEL_E2E_RUNNER (the runner), QEL_E2E_OUT (its output so far) and QEL_E2E_STATUS_FILE
#                              (its exit status, once it ended); the run passes only when CMD passes too
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: tests/e2e/run.sh QEL_E2E ARGS..." >&2; exit 2; }
runner=$1; shift

home=$(mktemp -d "${TMPDIR:-/tmp}/qel-e2e-XXXXXX")
xvfb_pid=""
bus_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT

mkdir -p "$home/Documents" "$home/.config/gtk-3.0"
[ "${QEL_E2E_NO_DOWNLOADS:-0}" = 1 ] || mkdir -p "$home/Downloads"
if [ -n "${QEL_E2E_SEED:-}" ]; then
  cp -r "$QEL_E2E_SEED" "$home/seed"
fi
args=()
for a in "$@"; do args+=("${a//@HOME@/$home}"); done
cat > "$home/.config/user-dirs.dirs" <<DIRS
XDG_DOCUMENTS_DIR="\$HOME/Documents"
XDG_DOWNLOAD_DIR="\$HOME/Downloads"
DIRS
if [ "${QEL_E2E_REDUCED_MOTION:-0}" = 1 ]; then
  # WebKitGTK answers prefers-reduced-motion from GTK's animation setting.
  printf '[Settings]\ngtk-enable-animations=false\n' > "$home/.config/gtk-3.0/settings.ini"
fi

# -displayfd picks a free display, so tests may run side by side.
fifo="$home/display"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" 2>"$home/xvfb.log" &
xvfb_pid=$!
read -r -t 20 display < "$fifo" || { echo "Xvfb did not start"; cat "$home/xvfb.log"; exit 2; }

# A private session bus: the program's single-instance guard meets no other run's instance, and no user's.
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || { echo "dbus-daemon did not start"; exit 2; }
bus_address=$(sed -n 1p <<<"$bus")
bus_pid=$(sed -n 2p <<<"$bus")

if [ -n "${QEL_E2E_NOFILE:-}" ]; then
  ulimit -n "$QEL_E2E_NOFILE" || { echo "cannot set the open-files limit to $QEL_E2E_NOFILE"; exit 2; }
fi
run_env=(env -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DESKTOP_STARTUP_ID
  HOME="$home" DISPLAY=":$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS="$bus_address")
if [ -n "${QEL_E2E_ALONGSIDE:-}" ]; then
  { "${run_env[@]}" "$runner" "${args[@]}"; echo $? > "$home/status.tmp"; mv "$home/status.tmp" "$home/status"; } \
    | tee "$home/out.txt" &
  tee_pid=$!
  "${run_env[@]}" QEL_E2E_RUNNER="$runner" QEL_E2E_OUT="$home/out.txt" QEL_E2E_STATUS_FILE="$home/status" \
    "$QEL_E2E_ALONGSIDE"
  alongside=$?
  wait "$tee_pid"
  status=$(cat "$home/status" 2>/dev/null || echo 2)
  echo "qel-e2e exit status $status, alongside $alongside"
  [ "$alongside" = 0 ] || exit 1
else
  "${run_env[@]}" "$runner" "${args[@]}" 2>&1 | tee "$home/out.txt"
  status=${PIPESTATUS[0]}
  echo "qel-e2e exit status $status"
fi
if [ -n "${QEL_E2E_EXPECT_STATUS:-}" ]; then
  [ "$status" = "$QEL_E2E_EXPECT_STATUS" ] || { echo "expected exit status $QEL_E2E_EXPECT_STATUS"; exit 1; }
  if [ -n "${QEL_E2E_EXPECT_LINE:-}" ]; then
    grep -qxF -- "$QEL_E2E_EXPECT_LINE" "$home/out.txt" || { echo "missing line: $QEL_E2E_EXPECT_LINE"; exit 1; }
  fi
  exit 0
fi
exit "$status"
