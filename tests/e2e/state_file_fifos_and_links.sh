#!/usr/bin/env bash
# The device's programs can write its state folder, so a state file may be a FIFO or a link out
# of it. `status` and `boot` read none of them: each answers at once with one line naming the
# file (exit 2) instead of waiting on the FIFO for ever or showing a host file as the device's.
source "$(dirname "$0")/lib.sh"

outside=$work/outside.txt
echo "7 a host file, not the device's" >"$outside"

# plant FILE KIND: replaces the device's FILE by a FIFO or by a link to a file outside it.
plant() {
  rm -f "$device/.device/$1"
  case $2 in
    fifo) mkfifo "$device/.device/$1" ;;
    link) ln -s "$outside" "$device/.device/$1" ;;
  esac
}

# refused FILE COMMAND...: the command ends in time with exit 2 and a line naming FILE.
refused() {
  local file=$1 status=0
  shift
  timeout 10 "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
  [ $status -ne 124 ] || fail "'$*' waited on .device/$file"
  [ $status -eq 2 ] || fail "'$*' with a special .device/$file ended with $status: $(cat "$work/err")"
  grep -qF "$device/.device/$file" "$work/err" || fail "'$*' did not name .device/$file: $(cat "$work/err")"
  ! grep -qF "host file" "$work/out" || fail "'$*' showed the host file as .device/$file"
}

for kind in fifo link; do
  # status does not read settings.ini; boot does, below.
  for file in boots screen.json supervisor.pid debug.log; do
    rm -rf "$device"
    new_device
    echo "a debug line" >>"$device/.device/debug.log"
    plant "$file" "$kind"
    refused "$file" "$bin/upman-device" status "$device"
    refused "$file" "$bin/upman-device" status --json "$device"
  done
  # What boot reads before the device starts.
  for file in boots settings.ini; do
    rm -rf "$device"
    new_device
    plant "$file" "$kind"
    refused "$file" "$bin/upman-device" boot "$device" --time-scale "$scale"
  done
done
[ "$(cat "$outside")" = "7 a host file, not the device's" ] || fail "the host file was changed"
echo "special state files: ok"
