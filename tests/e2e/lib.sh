# Shared steps of the end-to-end scenarios: each scenario is a bash script run by ctest as
#   SCENARIO.sh BIN_FOLDER SOURCE_FOLDER
# It lays out a fresh device in a temporary folder, boots it with `upman-device boot` in the
# background, and drives it from the shell as a technician would. Whatever happens, the device
# is switched off (Ctrl-C, then harder) and the folder removed when the script ends.
set -euo pipefail

bin=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
scale=${UPMAN_E2E_TIME_SCALE:-0.005}
work=$(mktemp -d "${TMPDIR:-/tmp}/upman-e2e.XXXXXX")
device=$work/device
boot_log=$work/boot.log
boot_pid=

# alive PID: the process runs (an ended child not yet waited for does not count).
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

device_off() {
  [ -n "$boot_pid" ] || return 0
  kill -INT "$boot_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    alive "$boot_pid" || break
    sleep 0.1
  done
  # The supervisor runs in a session of its own: what it could not stop goes with its group.
  kill -KILL -- "-$boot_pid" 2>/dev/null || true
  wait "$boot_pid" 2>/dev/null || true
  boot_pid=
}

cleanup() {
  local status=$?
  device_off
  if [ $status -ne 0 ]; then
    echo "--- what the device printed ($boot_log):"
    tail -n 40 "$boot_log" 2>/dev/null || true
    echo "--- the screen:"
    cat "$device/.device/screen.json" 2>/dev/null || true
  fi
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls until COMMAND succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq 1 $((seconds * 20))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if [ -n "$boot_pid" ] && ! alive "$boot_pid"; then
      fail "the device stopped while waiting for $what"
    fi
    sleep 0.05
  done
  fail "gave up waiting for $what"
}

# write_update_config DRIVE TITLE: DRIVE/update.config with a full-screen window, TITLE and the
# closing text "Done. Please remove the USB drive.", and the update's sections from stdin.
write_update_config() {
  {
    cat <<EOF
<?xml version="1.0" encoding="utf-8"?>
<update>
  <title>$2</title>
  <titlesize>28</titlesize>
  <removetext>Done. Please remove the USB drive.</removetext>
  <removetextsize>24</removetextsize>
  <window>
    <FullScreen>1</FullScreen>
  </window>
EOF
    cat
    echo "</update>"
  } >"$1/update.config"
}

new_device() {  # new_device [init options...]
  "$bin/upman-device" init "$device" "$@" >/dev/null
}

boot_device() {
  setsid "$bin/upman-device" boot "$device" --time-scale "$scale" >"$boot_log" 2>&1 &
  boot_pid=$!
}

# example_drive EXAMPLE: prints the folder of the drive the build made of examples/EXAMPLE
# (build/<preset>/examples/EXAMPLE). Scenarios share it and only read it.
example_drive() {
  local drive=${bin%/*}/examples/$1
  [ -f "$drive/update.config" ] || fail "there is no drive $drive; build the examples target"
  (cd "$drive" && pwd)
}

boots() { grep -c '^\[device\] boot ' "$boot_log" || true; }

# insert_drive FOLDER: inserts into the running device (insert itself waits for a service that
# does not listen yet; a supervisor that has not marked itself yet is taken for a device that is
# off, so the drive goes out and in again until it runs).
insert_drive() {
  local told
  for _ in $(seq 1 400); do
    told=$("$bin/upman-device" insert "$device" "$1") || fail "the device did not take the drive"
    case $told in
      *"(the device is off"*) "$bin/upman-device" remove "$device" >/dev/null; sleep 0.05 ;;
      *) return 0 ;;
    esac
  done
  fail "the device did not come up for the drive"
}

screen_has() { grep -qF -- "$1" "$device/.device/screen.json"; }
debug_has() { grep -qF -- "$1" "$device/.device/debug.log"; }
# A console window is up: a window file locked by the process that published it (files of
# killed processes stay until someone looks for windows).
console_runs() {
  local file
  for file in "$device/.device/windows/"*; do
    [ -f "$file" ] && ! flock -n -s "$file" true && return 0
  done
  return 1
}
# The recovery counter "\Nand\UpdateLog.TXT": four bytes, least significant first.
recovery_counter() { od -An -tu4 "$device/Nand/UpdateLog.TXT" | tr -d ' '; }
counter_is() { [ "$(recovery_counter)" = "$1" ]; }
console_major() { "$bin/upman-tool" version "$device/Nand Flash/console.exe" | sed -n 's/^major: //p'; }
