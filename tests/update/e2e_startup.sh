#!/usr/bin/env bash
# Runs an e2e page against a loopback update endpoint: a key pair made by minisign, the endpoint started here.
# Usage: e2e_startup.sh RUN_SH QEL_E2E UPDATE_ENDPOINT VERSION STATUS ARGS...
set -uo pipefail
run_sh=$1 runner=$2 endpoint=$3 version=$4 status=$5
shift 5
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-e2e-update-XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null 2>&1 || { echo "minisign -G failed"; exit 2; }
pubkey=$(base64 -w0 < "$work/key.pub")
"$endpoint" "$work/base" "$version" "$status" &
server_pid=$!
for _ in $(seq 1 200); do [ -s "$work/base" ] && break; sleep 0.05; done
[ -s "$work/base" ] || { echo "the update endpoint did not start"; exit 2; }
base=$(cat "$work/base")
"$run_sh" "$runner" "$@" --update-endpoint "$base/update/{{target}}/{{arch}}/{{current_version}}" \
  --update-pubkey "$pubkey"
