#!/usr/bin/env bash
# One supervisor per device, the states `status` tells (running, halted on an error, off), a
# screen left from an earlier boot, and boots counted on across runs of `boot`.
source "$(dirname "$0")/lib.sh"

status_says() { "$bin/upman-device" status "$device" | grep -qF -- "$1"; }

# The controller library fails, so the controller step shows its error text and the service
# halts.
new_device --set msp430.fail_code=6
boot_device
wait_for 10 "the supervisor's mark" grep -q "^$boot_pid " "$device/.device/supervisor.pid"
out=$("$bin/upman-device" boot "$device" 2>&1) && fail "a second boot ran: $out"
[ "$out" = "upman-device: the device runs already (upman-device boot, pid $boot_pid)" ] ||
  fail "the second boot said: $out"
status_says "state:        running" || fail "status: $("$bin/upman-device" status "$device")"
insert_drive "$(example_drive full-drive)"
wait_for 30 "the halt on the controller's failure" test -e "$device/.device/halted"
status_says "state:        halted on an error" || fail "status: $("$bin/upman-device" status "$device")"
screen_has '"messageIsError": true' || fail "no error on the screen"
"$bin/upman-device" status --json "$device" | grep -qF '"state": "halted"' || fail "json state"
"$bin/upman-device" remove "$device" >/dev/null
device_off
status_says "state:        off" || fail "status: $("$bin/upman-device" status "$device")"
status_says "screen (left from an earlier boot" || fail "the old screen is not marked"
"$bin/upman-device" status --json "$device" | grep -qF '"screenFromEarlierBoot": true' ||
  fail "json does not mark the old screen"

# The count of boots goes on; the halt is over with the new boot.
boot_device
wait_for 10 "the second boot" grep -q '^\[device\] boot 2: ' "$boot_log"
wait_for 10 "the supervisor's mark" grep -q "^$boot_pid " "$device/.device/supervisor.pid"
status_says "state:        running" || fail "status after a new boot: $("$bin/upman-device" status "$device")"
[ "$(cat "$device/.device/boots")" = 2 ] || fail "boots: $(cat "$device/.device/boots")"
device_off

# Two supervisors started at once: exactly one runs, the other is refused with its pid.
setsid "$bin/upman-device" boot "$device" --time-scale "$scale" >"$work/a.log" 2>&1 &
a=$!
setsid "$bin/upman-device" boot "$device" --time-scale "$scale" >"$work/b.log" 2>&1 &
b=$!
refused=
for _ in $(seq 1 100); do
  if ! alive "$a"; then refused=$a; boot_pid=$b; break; fi
  if ! alive "$b"; then refused=$b; boot_pid=$a; break; fi
  sleep 0.05
done
[ -n "$refused" ] || { boot_pid=$a; kill -KILL -- "-$b" 2>/dev/null; fail "two supervisors ran at once"; }
code=0
wait "$refused" || code=$?
[ "$code" = 2 ] || fail "the refused boot ended with $code"
grep -qF "runs already (upman-device boot, pid $boot_pid)" "$work/a.log" "$work/b.log" ||
  fail "the refusal did not name pid $boot_pid: $(cat "$work/a.log" "$work/b.log")"
device_off

# boot --unconfined hands UPMAN_UNCONFINED=1 to the device's programs, the service first.
setsid "$bin/upman-device" boot "$device" --time-scale "$scale" --unconfined >"$boot_log" 2>&1 &
boot_pid=$!
service_pid() { pgrep -s "$boot_pid" -x upman; }
wait_for 10 "the service" service_pid
tr '\0' '\n' <"/proc/$(service_pid | head -n 1)/environ" | grep -qx UPMAN_UNCONFINED=1 ||
  fail "the service runs without UPMAN_UNCONFINED=1"
device_off
echo "device states: ok"
