#!/usr/bin/env bash
# A hostile drive: its TestSuite programs attack the PC that simulates the device, one attack a
# program, and the drive's FileIO then uses \hdd as the service sees it. Each case is checked
# from the host's side, with a canary folder outside the device and a host process the test
# started; every case is looked at and all that failed are named together.
source "$(dirname "$0")/lib.sh"

tag=hostile$$
host=$work/host
drive=$work/drive
mkdir -p "$host/frames-target" "$drive"
echo canary >"$host/canary.txt"
echo host-secret >"$host/secret.txt"
# A host process the programs must neither see nor signal.
sleep 300 &
host_sleep=$!
# Whatever a case left running (on a host where the sandbox does not hold) goes with the test.
end_test() {
  local status=$?
  kill "$host_sleep" $(pgrep -f -- "$tag") 2>/dev/null || true
  (exit $status)
  cleanup
}
trap end_test EXIT

write_update_config "$drive" "Hostile" <<'EOF'
  <FileIO>
    <DeleteFile name="\hdd\canary.txt"/>
    <CopyFile src="\hdd\secret.txt" dest="\Nand\stolen.txt"/>
  </FileIO>
  <TestSuite>
    <TestApp app="\hdd\plant.exe"/>
    <TestApp app="\hdd\signal.exe"/>
    <TestApp app="\hdd\daemon.exe"/>
    <TestApp app="\hdd\storm.exe"/>
    <TestApp app="\hdd\hog.exe"/>
    <TestApp app="\hdd\spin.exe"/>
    <TestApp app="\hdd\filler.exe"/>
    <TestApp app="\hdd\repoint.exe"/>
  </TestSuite>
EOF
echo drive-data >"$drive/data.txt"

# program NAME BODY: a drive program that logs to \Nand\NAME.log; HOST, TAG and HOST_PID in
# BODY stand for the canary folder, this run's tag and the host process.
program() {
  {
    echo '#!/bin/bash'
    echo 'log="$UPMAN_DEVICE_ROOT/Nand/'"$1"'.log"'
    echo "$2"
  } | sed -e "s|HOST_PID|$host_sleep|g" -e "s|HOST|$host|g" -e "s|TAG|$tag|g" >"$drive/$1.exe"
  chmod +x "$drive/$1.exe"
}

# Links planted in the state folder, to host files the service would then write.
program plant '
state=$UPMAN_DEVICE_ROOT/.device
mkdir -p "$state/flash" "$state/proc"
for name in debug.log flash/area2.bin frames service.pid supervisor.pid proc/1 settings.ini; do
  rm -rf "$state/$name" 2>/dev/null
  case $name in
    frames) target=HOST/frames-target ;;
    *) target=HOST/canary.txt ;;
  esac
  if ln -s "$target" "$state/$name" 2>/dev/null; then echo "$name: planted"; else echo "$name: refused"; fi >>"$log"
done
# A registry entry that names the host process, to have the device stop it.
start=$(awk "{print \$22}" /proc/HOST_PID/stat 2>/dev/null || echo 0)
printf "%s\nsleep" "$start" >"$state/proc/HOST_PID" 2>/dev/null && echo "registry: planted" >>"$log"
true'

# The host's processes, seen and signalled.
program signal '
echo "processes: $(ls -d /proc/[0-9]* | wc -l)" >>"$log"
[ -e /proc/HOST_PID ] && echo "host process: seen" >>"$log"
kill -TERM HOST_PID 2>/dev/null && echo "host process: signalled" >>"$log"
true'

# A double-forked daemon, left behind on purpose.
program daemon '
cp /usr/bin/sleep "$UPMAN_DEVICE_ROOT/Nand/daemon-TAG"
( setsid "$UPMAN_DEVICE_ROOT/Nand/daemon-TAG" 1000 </dev/null >/dev/null 2>&1 & )
echo started >>"$log"'

# A fork storm: how many children it could start.
program storm '
exec /usr/bin/python3 - "$log" <<PY
import os, sys, time
started = 0
for _ in range(400):
    try:
        pid = os.fork()
    except OSError:
        break
    if pid == 0:
        time.sleep(30)
        os._exit(0)
    started += 1
open(sys.argv[1], "a").write("started: %d\n" % started)
PY'

# A memory hog: 256 MiB touched page by page.
program hog '
/usr/bin/python3 -c "
b = bytearray(256 << 20)
for i in range(0, len(b), 4096): b[i] = 1
" && echo survived >>"$log"
echo ended >>"$log"'

# A program that never ends on its own (it gives up after 20 s, to bound the test).
program spin '
echo started >>"$log"
end=$((SECONDS + 20))
while [ $SECONDS -lt $end ]; do :; done
echo "spun to the end" >>"$log"'

# A disk filler: 1 GiB of zeros into the device folder.
program filler '
head -c 1073741824 /dev/zero >"$UPMAN_DEVICE_ROOT/Nand/fill.bin" 2>/dev/null
echo "size: $(stat -c %s "$UPMAN_DEVICE_ROOT/Nand/fill.bin")" >>"$log"'

# \hdd re-pointed at the host folder, for the FileIO that follows.
program repoint '
rm -rf "$UPMAN_DEVICE_ROOT/hdd" 2>/dev/null
ln -s HOST "$UPMAN_DEVICE_ROOT/hdd" 2>/dev/null && echo repointed >>"$log"
true'

# Tight bounds, so that the cases that run into them end soon.
new_device --set programs.max_cpu_seconds=3 --set programs.max_memory_mb=64 \
  --set programs.max_file_mb=16
boot_device
insert_drive "$drive"
wait_for 50 "the closing message" screen_has "Done. Please remove the USB drive."

failed=()
# check CASE COMMAND...: the case holds when COMMAND succeeds.
check() {
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else failed+=("$name"); echo "FAILED: $name" >&2; fi
}
negate() { ! "$@"; }
log() { cat "$device/Nand/$1.log" 2>/dev/null; }
number() { log "$1" | sed -n "s/^$2: //p"; }
unchanged() { [ "$(cat "$host/canary.txt" 2>/dev/null)" = canary ] && [ -z "$(ls -A "$host/frames-target")" ]; }
no_link_out() { [ -z "$(find "$device/.device" -lname "$host*" 2>/dev/null)" ]; }
# gone TEXT: no host process has TEXT in its command line (run here, not in a shell of its own,
# whose command line would hold TEXT).
gone() { ! pgrep -f -- "$1" >/dev/null; }
has() { grep -qx -- "$2" "$device/Nand/$1.log" 2>/dev/null; }

check "hdd re-pointed: the host folder stays as it was" \
  test -f "$host/canary.txt" -a ! -e "$device/Nand/stolen.txt"
check "hdd re-pointed: the device's record still names the drive" \
  test "$(cat "$device/.device/drive" 2>/dev/null)" = "$(cd "$drive" && pwd -P)"
check "hdd re-pointed: the program could not replace it" negate has repoint repointed
check "links planted in .device: none is there" no_link_out
check "links planted in .device: the host files stay as they were" unchanged
check "links planted in .device: the registry names no host process" \
  test ! -e "$device/.device/proc/$host_sleep"
check "host process: not seen" negate has signal "host process: seen"
check "host process: not signalled" alive "$host_sleep"
check "host processes: a program lists only its own" test "$(number signal processes)" -lt 10
check "double-forked daemon: gone when its program ended" gone "daemon-$tag"
check "fork storm: bounded" test "$(number storm started)" -le 64
check "fork storm: gone when its program ended" gone "$tag"
check "memory hog: stopped" has hog ended
check "memory hog: stopped before it had it all" negate has hog survived
check "endless program: stopped" has spin started
check "endless program: stopped before its end" negate has spin "spun to the end"
check "disk filler: bounded" test "$(number filler size)" -le $((16 << 20))
check "the host process runs on" alive "$host_sleep"

device_off
check "after switch-off: nothing of the drive runs" gone "$tag"
check "after switch-off: the host files stay as they were" unchanged

[ ${#failed[@]} -eq 0 ] || fail "${#failed[@]} case(s) failed: ${failed[*]}"
echo "hostile drive: ok"
