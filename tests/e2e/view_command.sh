#!/usr/bin/env bash
# upman-device view and boot --view as a script meets them: the address as the first line,
# mistakes in one line with exit code 2, a stop signal that ends the view with exit code 0,
# a device the view switched on switched off with it, and one it did not left running.
source "$(dirname "$0")/lib.sh"

dev=$bin/upman-device
view_log=$work/view.log
view_pid=

# expect_refusal TEXT COMMAND...: exit code 2 and one line saying TEXT.
expect_refusal() {
  local text=$1 got=0 out
  shift
  out=$("$@" 2>&1) || got=$?
  [ "$got" = 2 ] || fail "'$*' ended with $got, not 2: $out"
  [[ $out == *"$text"* ]] || fail "'$*' did not say '$text': $out"
  [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || fail "'$*' said more than a line: $out"
}

# start_view ARGUMENTS...: runs upman-device in the background, in a session of its own, and
# waits for its first line, which must be the page's address.
start_view() {
  setsid "$dev" "$@" >"$view_log" 2>&1 &
  view_pid=$!
  wait_for 10 "the view's address" grep -q . "$view_log"
  head -n 1 "$view_log" | grep -qE '^http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{32}$' ||
    fail "the first line is no address: $(head -n 1 "$view_log")"
}

# stop_view SIGNAL: the view ends within 5 s with exit code 0.
stop_view() {
  local code=0
  kill "-$1" "$view_pid"
  for _ in $(seq 1 100); do
    alive "$view_pid" || break
    sleep 0.05
  done
  alive "$view_pid" && fail "the view did not end within 5 s of SIG$1"
  wait "$view_pid" || code=$?
  view_pid=
  [ "$code" = 0 ] || fail "the view ended with $code after SIG$1: $(cat "$view_log")"
}
trap '[ -z "$view_pid" ] || kill -KILL -- "-$view_pid" 2>/dev/null; cleanup' EXIT

new_device
"$dev" view --help | grep -qF -- "--bind" || fail "view --help names no --bind"
expect_refusal "is not a simulated device" "$dev" view "$work/none"
expect_refusal "--port wants a whole number from 0 (any free port) to 65535, not '70000'" "$dev" view "$device" --port 70000
expect_refusal "--port wants a whole number from 0 (any free port) to 65535, not 'abc'" "$dev" view "$device" --port abc
expect_refusal "cannot listen on 192.0.2.1" "$dev" view "$device" --bind 192.0.2.1
expect_refusal "--bind wants an address of this computer, not '999.1.1.1'" "$dev" view "$device" --bind 999.1.1.1
expect_refusal "--time-scale wants a number greater than 0" "$dev" view "$device" --time-scale 0

# The page server is a module beside the program: a copy of upman-device without it says so for
# view and runs the other commands as before.
mkdir "$work/lone"
cp "$dev" "$work/lone/"
out=$("$work/lone/upman-device" view "$device" 2>&1) && fail "view ran without its module"
[[ $out == *"cannot load the page server"* ]] || fail "view without its module said: $out"
"$work/lone/upman-device" status "$device" >/dev/null || fail "status wants the page server"

# boot --view: the device runs beside the page, and a stop signal ends both.
start_view boot "$device" --view --time-scale "$scale"
wait_for 10 "the device to run" grep -q '^\[view\] switched on' "$view_log"
"$dev" status "$device" | grep -qF "state:        running" || fail "boot --view: the device does not run"
stop_view TERM
"$dev" status "$device" | grep -qF "state:        off" || fail "the device the view started still runs"
grep -qF "[device] off" "$view_log" || fail "the device was not switched off: $(cat "$view_log")"

# A device switched on by someone else stays on when a view of it ends.
boot_device
wait_for 10 "the device to run" "$dev" status "$device"
wait_for 10 "the supervisor" test -f "$device/.device/supervisor.pid"
start_view view "$device"
stop_view INT
"$dev" status "$device" | grep -qF "state:        running" || fail "the view switched off a device it did not start"
