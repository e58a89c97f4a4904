#!/usr/bin/env bash
# A stop signal that comes while `upman-device boot` (or `boot --view`) is still starting, before
# it has opened the device, still switches it off. The program is started as a script's
# background job starts it, with SIGINT ignored, and held by gdb at the entry of the boot (or of
# the page server) while the signal is sent, so the signal comes at that moment every time.
#   EARLY_STOP_ROUNDS=10 bash tests/e2e/early_stop.sh BIN SOURCE   # more rounds
source "$(dirname "$0")/lib.sh"

command -v gdb >/dev/null || fail "gdb is missing; scripts/setup installs it"
rounds=${EARLY_STOP_ROUNDS:-2}
new_device
# As bash starts a background job without job control: SIGINT ignored.
wrapper=$work/ignore-sigint
printf '#!/bin/sh\ntrap "" INT\nexec "$@"\n' >"$wrapper"
chmod +x "$wrapper"

# stop_while_starting SIGNAL BREAKPOINT ARGUMENTS...: runs upman-device ARGUMENTS under gdb,
# sends SIGNAL the moment it reaches BREAKPOINT, and expects it to end by itself, the device off.
stop_while_starting() {
  local signal=$1 where=$2 out=$work/gdb.out
  shift 2
  # LeakSanitizer cannot work under ptrace.
  ASAN_OPTIONS=detect_leaks=0 setsid gdb -q -batch -nx \
    -ex "set exec-wrapper $wrapper" \
    -ex "set auto-solib-add off" -ex "handle SIGINT nostop noprint pass" -ex "handle SIGTERM nostop noprint pass" \
    -ex "set breakpoint pending off" -ex "break $where" -ex run \
    -ex "python import os, signal; os.kill(gdb.selected_inferior().pid, signal.SIG$signal)" \
    -ex delete -ex continue \
    --args "$bin/upman-device" "$@" >"$out" 2>&1 &
  local held=$!
  for _ in $(seq 1 300); do
    alive "$held" || break
    sleep 0.05
  done
  if alive "$held"; then
    kill -KILL -- "-$held" 2>/dev/null || true
    wait "$held" 2>/dev/null || true
    fail "SIG$signal at $where was lost: $* still ran 15 s later: $(tail -n 20 "$out")"
  fi
  wait "$held" || true
  grep -q "Breakpoint 1, .*$where" "$out" || fail "gdb did not hold $* at $where: $(tail -n 20 "$out")"
  grep -q "exited normally\|exited with code\|terminated with signal SIG$signal" "$out" ||
    fail "$* did not end after SIG$signal at $where: $(tail -n 20 "$out")"
  [ "$(cat "$device/.device/power" 2>/dev/null || echo off)" = off ] ||
    fail "the device is not off after SIG$signal at $where"
  [ ! -e "$device/.device/supervisor.pid" ] || fail "the supervisor's mark is left after SIG$signal at $where"
}

stops=0
for _ in $(seq 1 "$rounds"); do
  for signal in INT TERM; do
    stop_while_starting "$signal" upman::sim::Boot boot "$device" --time-scale "$scale"
    stop_while_starting "$signal" RunView boot "$device" --view --time-scale "$scale"
    stops=$((stops + 2))
  done
done
echo "early stop: ok ($stops stops)"
