#!/usr/bin/env bash
# Beside a runner whose page waits for later launches (run.sh QEL_E2E_ALONGSIDE): starts the real program again,
# from another folder, and checks that each start hands its files over and ends at once with status 0; then that
# a killed instance leaves the way free for the next start.
#   QEL_E2E_PROGRAM   the program (qel-sketch)
#   QEL_E2E_SITE      the e2e site folder
set -uo pipefail
: "${QEL_E2E_PROGRAM:?}" "${QEL_E2E_SITE:?}" "${QEL_E2E_RUNNER:?}" "${QEL_E2E_OUT:?}" "${QEL_E2E_STATUS_FILE:?}"

fail() { echo "second launch: FAIL $*"; exit 1; }
# Waits up to 60 s for an exact line in a file.
wait_line() {
  for _ in $(seq 600); do
    grep -qxF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line \"$2\" in $1"
}
# Starts the program from the later launch's folder; it must end by itself, with status 0 (or $want).
later_launch() {
  local started=$SECONDS status what="$*"
  [ $# -le 10 ] || what="$# files"
  (cd "$HOME/later" && timeout 60 "$QEL_E2E_PROGRAM" "$@") > "$HOME/later.out" 2>&1
  status=$?
  echo "second launch: [$what] ended with status $status after $((SECONDS - started)) s"
  sed 's/^/  program: /' "$HOME/later.out"
  [ "$status" = "${want:-0}" ] || fail "the later launch [$what] ended with status $status (124: it kept running)"
}

mkdir -p "$HOME/later"
printf '%%PDF-a\n' > "$HOME/later/a.pdf"
printf '%%PDF-b\n' > "$HOME/later/b.pdf"
printf 'notes\n' > "$HOME/later/notes.txt"
# A name that is not UTF-8 travels as the shell gave it.
latin1=$'lat\xe9.pdf'
printf '%%PDF-c\n' > "$HOME/later/$latin1"
recent="$HOME/.local/share/com.velmorworks.qelsketch/recent-pdf.json"

wait_line "$QEL_E2E_OUT" "ready"
later_launch a.pdf notes.txt b.pdf
wait_line "$QEL_E2E_OUT" "more [1,2]"

# Without files the recent list is written again (here: an unreadable one as an empty list), and no script runs;
# the page would see a third call.
mkdir -p "$(dirname "$recent")"
echo "not a list" > "$recent"
later_launch
for _ in $(seq 300); do [ "$(cat "$recent")" = "[]" ] && break; sleep 0.1; done
[ "$(cat "$recent")" = "[]" ] || fail "the recent list was not written again: $(cat "$recent")"

# The runner's own launch file, already open as number 0.
later_launch ../seed/Plan.pdf
for _ in $(seq 1200); do [ -e "$QEL_E2E_STATUS_FILE" ] && break; sleep 0.1; done
[ "$(cat "$QEL_E2E_STATUS_FILE" 2>/dev/null)" = 0 ] || fail "the page's run did not pass"

# An instance that is killed frees the identifier: the next start runs as the first one.
"$QEL_E2E_RUNNER" --site "$QEL_E2E_SITE" --path /second/wait.html --timeout 120 > "$HOME/killed.out" 2>&1 &
killed=$!
wait_line "$HOME/killed.out" "waiting"
later_launch b.pdf
wait_line "$HOME/killed.out" "more [0]"
later_launch "$latin1"
wait_line "$HOME/killed.out" "more [1]"
# More files than one message holds, and more text (5,000 names of about 240 bytes): all of them arrive, in order.
mkdir -p "$HOME/later/many"
many=()
pad=$(printf 'p%.0s' $(seq 220))
for i in $(seq -w 0 4999); do
  : > "$HOME/later/many/$i-$pad.pdf"
  many+=("many/$i-$pad.pdf")
done
later_launch "${many[@]}"
wait_line "$HOME/killed.out" "more [$(seq -s, 2 5001)]"
# An instance that does not answer: the later launch gives up after its time-out, says so and opens nothing.
kill -STOP "$killed"
want=1 later_launch a.pdf
grep -q "^QEL could not start: the running instance did not take this launch" "$HOME/later.out" ||
  fail "the later launch did not say why it ended"
kill -KILL "$killed"
wait "$killed" 2>/dev/null
"$QEL_E2E_RUNNER" --site "$QEL_E2E_SITE" --path /second/alone.html --timeout 120 > "$HOME/next.out" 2>&1
status=$?
sed 's/^/  next: /' "$HOME/next.out"
[ "$status" = 0 ] || fail "the start after the kill ended with status $status"
grep -q '^done: {"pass":true' "$HOME/next.out" || fail "the start after the kill did not run its page"
echo "second launch: all passed"
