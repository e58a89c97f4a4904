#!/usr/bin/env bash
# A stop signal to `upman-device boot` at any moment switches the device off within two seconds
# and leaves no process of the device: right after each boot line (the service not yet started or
# just starting), during the reboots, and after random delays. The device reboots by itself:
# it has no console program, so each start-up check restores a backup without it and reboots, up
# to three times in a row (the counter is cleared before every run).
#   STOP_ROUNDS=100 bash tests/e2e/stop_anytime.sh BIN SOURCE   # more random stops
source "$(dirname "$0")/lib.sh"

command -v strace >/dev/null || fail "strace is missing; scripts/setup installs it"
scale=0.002
rounds=${STOP_ROUNDS:-12}
new_device
rm "$device/Nand Flash/console.exe"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# session_left SID: the processes of the session that still run (an ended one not yet waited for
# does not count).
session_left() { ps -o pid=,stat=,args= -s "$1" | awk '$2 !~ /^Z/' || true; }

# await_off SIGNAL WHAT START_MS: the supervisor, sent SIGNAL (to it alone, not its group) at
# START_MS, ends within two seconds of it with nothing of its session left.
slowest=0
await_off() {
  local signal=$1 what=$2 start=$3 sid=$boot_pid elapsed
  while alive "$sid" || [ -n "$(session_left "$sid")" ]; do
    elapsed=$(($(now_ms) - start))
    [ "$elapsed" -le 2000 ] || fail "$what: the device was not off 2 s after SIG$signal (boots: $(boots)): $(session_left "$sid")"
    sleep 0.01
  done
  elapsed=$(($(now_ms) - start))
  [ "$elapsed" -le "$slowest" ] || slowest=$elapsed
  wait "$boot_pid" || fail "$what: boot ended with an error after SIG$signal"
  boot_pid=
  grep -q '^\[device\] off' "$boot_log" || fail "$what: no '[device] off' line"
}

# start_device [N SIGNAL]: boots the device; with N, a reader of its output sends SIGNAL to the
# supervisor the moment the Nth boot line of the run is printed. Then strace holds the supervisor
# 0.3 s in each process it starts after that line (the console, the service), so the signal
# comes while the supervisor is between the line and its wait for the service: the moment a
# signal used to be lost in.
start_device() {
  local n=${1:-0} signal=${2:-INT} hold=()
  # LeakSanitizer cannot work under ptrace.
  [ "$n" = 0 ] || hold=(env ASAN_OPTIONS=detect_leaks=0 strace -D -o /dev/null -e trace=clone,clone3,vfork
    -e inject=clone,clone3,vfork:delay_exit=300000)
  rm -f "$device/Nand/UpdateLog.TXT"
  : >"$boot_log"
  setsid "${hold[@]}" "$bin/upman-device" boot "$device" --time-scale "$scale" > >(
    seen=0
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$boot_log"
      case $line in
        "[device] boot "*)
          seen=$((seen + 1))
          [ "$seen" != "$n" ] || kill "-$signal" "$(cut -d" " -f1 "$device/.device/supervisor.pid")"
          ;;
      esac
    done
  ) 2>&1 &
  boot_pid=$!
}

# Right after the Nth boot line of a run, for the first boot and each reboot.
stops=0
for signal in INT TERM; do
  for n in 1 2 3 4; do
    start_device "$n" "$signal"
    for _ in $(seq 1 2000); do
      [ "$(boots)" -ge "$n" ] && break
      alive "$boot_pid" || break
      sleep 0.002
    done
    [ "$(boots)" -ge "$n" ] || fail "no boot $n"
    await_off "$signal" "right after boot line $n" "$(now_ms)"
    stops=$((stops + 1))
  done
done

# After random delays of up to 1.5 s: while the programs start, the service waits or the device
# reboots. The delay counts from the supervisor's mark: a signal before the program has even
# begun is out of its hands (a shell starts background jobs with SIGINT ignored).
for _ in $(seq 1 "$rounds"); do
  delay=$((RANDOM % 1500))
  start_device
  wait_for 10 "the supervisor's mark" grep -q "^$boot_pid " "$device/.device/supervisor.pid"
  sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
  start=$(now_ms)
  kill -INT "$boot_pid"
  await_off INT "after ${delay} ms" "$start"
  stops=$((stops + 1))
done
echo "stop anytime: ok ($stops stops, the slowest took $slowest ms)"
