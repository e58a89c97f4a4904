#!/usr/bin/env bash
# Cuts the power of a simulated device at changing operation after changing operation of one
# scenario, lets it boot again and settle, and checks from the files alone that nothing
# half-done is taken for done.
#
#   sweep.sh BIN_FOLDER SOURCE_FOLDER SCENARIO [--every K | --runs R | --at N,N...] [--keep-going]
#            [--mode keep-unflushed | lose-unflushed] [--seed S]
#
# SCENARIO is one of
#   backup   the start-up backup of an application folder of a few hundred files and a big one
#   restore  the start-up restore of an application folder that lost files
#   update   the whole example update (application, controller, OS image, programs, files)
#   install  an update that brings only the application package
# A first run with the switch armed beyond reach counts the scenario's changes (T); then the
# power is cut before change 1, 1+K, 1+2K, ... and before the last one. --runs R picks K so
# that about R cuts are made (the default, 20); --every 1 cuts at every change; --at cuts at the
# changes listed only. The sweep stops
# at the first point that fails its checks, or with --keep-going tries every point and counts
# the failures.
source "$(dirname "$0")/../e2e/lib.sh"

scenario=${3:?"usage: sweep.sh BIN SOURCE SCENARIO [--every K | --runs R]"}
every=
runs=20
keep_going=
at=
mode=keep-unflushed
seed=
shift 3
while [ $# -gt 0 ]; do
  case $1 in
    --mode) mode=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --at) at=${2//,/ }; shift 2 ;;
    --keep-going) keep_going=1; shift ;;
    *) fail "unknown option $1" ;;
  esac
done
case $mode in keep-unflushed | lose-unflushed) ;; *) fail "unknown mode $mode" ;; esac
[ -n "$seed" ] || seed=$(((RANDOM << 15) | RANDOM))
# The update's file operations copy these into the application folder (examples/full-drive).
file_operation_targets=
[ "$mode" = lose-unflushed ] && file_operation_targets="media settings.ini"
# The installer's wait (140 s scaled) must outlast a slow installer on a busy machine.
case $scenario in
  update | install) scale=${UPMAN_POWERCUT_TIME_SCALE:-0.03} ;;
  *) scale=${UPMAN_POWERCUT_TIME_SCALE:-0.005} ;;
esac

# --- Reading a device from its files ------------------------------------------------------------

# listening: the service of the running device waits for drives (a notification FIFO has a
# reader). Opening it without blocking sends nothing.
listening() {
  python3 - "$device/.device/notify" <<'PY'
import glob, os, sys
for path in glob.glob(os.path.join(sys.argv[1], "*.fifo")):
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        sys.exit(0)
    except OSError:
        pass
sys.exit(1)
PY
}

power_cuts() { grep -c '^\[device\] power cut' "$boot_log" || true; }
changes_counted() { od -An -tu8 -N8 "$device/.device/power-count" 2>/dev/null | tr -d ' '; }

# same_tree A B: the two folders hold the same names with the same bytes.
same_tree() { diff -r -q "$1" "$2" >/dev/null 2>&1; }

check_counter() {
  local file=$device/Nand/UpdateLog.TXT
  [ -f "$file" ] || return 0
  [ "$(stat -c %s "$file")" = 4 ] || fail "the recovery counter file holds $(stat -c %s "$file") bytes"
  [ "$(recovery_counter)" -le 3 ] || fail "the recovery counter is $(recovery_counter)"
}

# check_backup FOLDER: "\Nand\Backup" is absent or a whole copy of FOLDER.
check_backup() {
  [ -e "$device/Nand/Backup" ] || return 0
  same_tree "$1" "$device/Nand/Backup" ||
    fail "\\Nand\\Backup is not a whole copy: $(diff -r -q "$1" "$device/Nand/Backup" 2>&1 | head -3)"
}

# No unpacking, copying or writing stage is left anywhere below the device once it has settled:
# neither an installer's stage, nor a backup stage, nor a file under a temporary name (a copy on
# its way over its target, the counter's stage, the controller's memory, a screen picture, the
# host's own records). The drive is a link and is not followed.
check_no_stage() {
  local left
  left=$(find "$device" \( -path "$device/.device/wceload.*" -o -name '.upman-new.*' \
    -o -name 'Backup.new' -o -name '*.new' -o -name '*.tmp' -o -name '*.tmp[0-9]*' \) -print |
    head -3)
  [ -z "$left" ] || fail "a stage or temporary file was left: $left"
}

# The flash: area 2 that passes the image check holds the whole image.
check_flash() {
  local area=$device/.device/flash/area2.bin image=$1
  [ -f "$area" ] || return 0
  if "$bin/upman-tool" image crc "$area" >/dev/null 2>&1; then
    cmp -s -n "$(stat -c %s "$image")" "$image" "$area" ||
      fail "flash area 2 passes the image check but does not hold the whole image"
  fi
}

# The application folder after a cut: its package part (the paths the new package holds) is
# "backup-whole" (every path and every byte as in the backup the device made, which is the old
# application, absent where that lacks it) or "new-whole" (every file of the new package), never
# a mix of the two, whatever the console's version says; every other path holds what the old
# application held there or what the update leaves there in the end (FINAL: the folder after an
# update without a cut), each file whole.
check_application() {  # check_application OLD PACKAGE FINAL
  python3 - "$1" "$2" "$3" "$device/Nand Flash" "$file_operation_targets" <<'PY' || fail "the application folder is a mix"
import hashlib, os, sys
def tree(root):
    entries = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            key = os.path.relpath(path, root)
            if os.path.isdir(path) and not os.path.islink(path):
                entries[key] = "folder"
            else:
                with open(path, "rb") as f:
                    entries[key] = hashlib.sha256(f.read()).hexdigest()
    return entries
old, package, final, app = (tree(folder) for folder in sys.argv[1:5])
exempt = sys.argv[5].split()
def part_of_final(key):
    # A file the update's file operations copy, when a cut may have taken unflushed data: any
    # first part of the file the update leaves there.
    if not any(key == top or key.startswith(top + os.sep) for top in exempt):
        return False
    here, there = (os.path.join(folder, key) for folder in (sys.argv[4], sys.argv[3]))
    if not (os.path.isfile(here) and os.path.isfile(there)):
        return False
    with open(here, "rb") as a, open(there, "rb") as b:
        return b.read().startswith(a.read())
mixed = []
old_part = [key for key in package if app.get(key) != old.get(key)]
new_part = [key for key in package if app.get(key) != package[key]]
if old_part and new_part:
    mixed.append("the package's files are neither all old nor all new: not old " +
                 ", ".join(sorted(old_part)[:3]) + "; not new " + ", ".join(sorted(new_part)[:3]))
for key in sorted((set(app) | set(old) | set(final)) - set(package)):
    if app.get(key) not in (old.get(key), final.get(key)) and not part_of_final(key):
        mixed.append(key + " is neither the old one nor the one the update leaves")
for line in mixed[:5]:
    print("FAIL: " + line, file=sys.stderr)
sys.exit(1 if mixed else 0)
PY
}

# check_final_application FINAL: the application folder is what an update without a cut leaves
# (where a cut may have taken unflushed data, a file operation's target may hold a part of it).
check_final_application() {
  if [ -n "$file_operation_targets" ]; then
    check_application "$1" "$new_package" "$1"
    return
  fi
  same_tree "$1" "$device/Nand Flash" ||
    fail "the application folder is not what the update leaves: $(diff -r -q "$1" "$device/Nand Flash" 2>&1 | head -3)"
}

# --- Devices ----------------------------------------------------------------------------------

stop_device() { device_off; }

# settle: the device booted again after the cut (if there was one) and waits for drives.
settle() {
  wait_for 30 "the device to wait for drives" listening
}

start_from() {  # start_from TEMPLATE CUT_AT
  stop_device
  rm -rf "$device"
  cp -a "$1" "$device"
  rm -f "$device/.device/debug.log"
  "$bin/upman-device" set "$device" power.cut_after_writes "$2" >/dev/null
  "$bin/upman-device" set "$device" power.cut_mode "$mode" >/dev/null
  "$bin/upman-device" set "$device" power.cut_seed "$seed" >/dev/null
  boot_log=$work/boot-$2.log
  : >"$boot_log"
  setsid "$bin/upman-device" boot "$device" --time-scale "$scale" >"$boot_log" 2>&1 &
  boot_pid=$!
}

# A device that booted once (backup made, counter written) and was switched off.
settled_template() {  # settled_template FOLDER [init options...]
  local folder=$1
  shift
  device=$folder
  new_device "$@"
  boot_log=$work/template.log
  setsid "$bin/upman-device" boot "$device" --time-scale "$scale" >"$boot_log" 2>&1 &
  boot_pid=$!
  settle
  stop_device
  rm -f "$device/.device/debug.log"
  device=$work/device
}

# An application folder of a few hundred small files in folders and one large file.
fill_application() {
  local app=$1/Nand\ Flash i
  for i in $(seq 1 300); do
    mkdir -p "$app/data$((i % 12))"
    printf 'file %d of the application\n' "$i" >"$app/data$((i % 12))/file$i.txt"
  done
  head -c $((24 * 1024 * 1024)) /dev/urandom >"$app/media.bin"
}

# --- Scenarios --------------------------------------------------------------------------------

drive_update=$(example_drive full-drive)
new_package=$work/new-package
old_application=$work/old-application
# The application folder after the scenario ran without a cut (kept by the counting run).
final_application=$work/final-application

prepare() {
  case $scenario in
    backup)
      device=$work/template
      new_device --console-version 1,0,0,0
      fill_application "$device"
      device=$work/device
      cp -a "$work/template/Nand Flash" "$old_application"
      ;;
    restore)
      settled_template "$work/template" --console-version 1,0,0,0
      fill_application "$work/template"
      # Make the backup of the filled folder: the template's backup predates it.
      rm -rf "$work/template/Nand/Backup"
      cp -a "$work/template/Nand Flash" "$work/template/Nand/Backup"
      cp -a "$work/template/Nand Flash" "$old_application"
      # What the device lost: its console program and a part of its files.
      rm -f "$work/template/Nand Flash/console.exe" "$work/template/Nand Flash/media.bin"
      rm -rf "$work/template/Nand Flash/data3"
      ;;
    update | install)
      settled_template "$work/template" --console-version 1,0,0,0
      cp -a "$work/template/Nand Flash" "$old_application"
      # A device flashed before: area 2 holds an older image of the same size.
      mkdir -p "$work/template/.device/flash"
      head -c "$(stat -c %s "$drive_update/nk.bin")" /dev/urandom >"$work/template/.device/flash/area2.bin"
      mkdir -p "$new_package"
      (cd "$new_package" && gcab -x "$drive_update/console.cab" >/dev/null)
      if [ "$scenario" = install ]; then
        drive=$work/install-drive
        mkdir -p "$drive"
        cp "$drive_update/console.cab" "$drive/"
        sed -n '1,/<\/ui>/p' "$drive_update/update.config" >"$drive/update.config"
        echo '</update>' >>"$drive/update.config"
      else
        drive=$drive_update
      fi
      ;;
    *) fail "unknown scenario $scenario" ;;
  esac
}

closing_message() { screen_has "$(closing_text)"; }
closing_text() { sed -n 's:.*<removetext>\(.*\)</removetext>.*:\1:p' "$drive/update.config"; }
nothing_to_do_lines() { grep -c 'No update files founded' "$device/.device/debug.log" || true; }
reboots_or_cut() { [ "$(boots)" -gt "$1" ]; }

# One run: cut at change $1 (0: a run that only counts), settle, check.
run() {
  local cut_at=$1 armed=$1
  [ "$cut_at" = 0 ] && armed=1000000000
  start_from "$work/template" "$armed"
  case $scenario in
    backup)
      settle
      [ "$(power_cuts)" = 0 ] || settle
      check_counter
      check_backup "$old_application"
      same_tree "$old_application" "$device/Nand Flash" || fail "the application folder changed"
      check_no_stage
      ;;
    restore)
      # The restore reboots the device; it has settled once the console runs and the
      # service waits for drives.
      wait_for 30 "the restored console" console_runs
      settle
      check_counter
      counter_is 0 || fail "the recovery counter is $(recovery_counter) with the console up"
      same_tree "$old_application" "$device/Nand Flash" ||
        fail "the application folder is not whole after the restore: $(diff -r -q "$old_application" "$device/Nand Flash" 2>&1 | head -3)"
      check_backup "$old_application"
      check_no_stage
      ;;
    update | install)
      settle
      insert_drive "$drive"
      wait_for 30 "the closing message or a power cut" \
        bash -c "grep -qF -- \"$(closing_text)\" '$device/.device/screen.json' 2>/dev/null || grep -q '^\[device\] power cut' '$boot_log'"
      if [ "$(power_cuts)" != 0 ]; then
        # The power came back: what the cut left must already hold the invariants.
        settle
        check_counter
        check_backup "$old_application"
        check_application "$old_application" "$new_package" "$final_application"
        check_flash "$drive_update/nk.bin"
        check_no_stage
        # The technician inserts the drive again: the update completes, or finds that
        # nothing is left to do.
        "$bin/upman-device" remove "$device" >/dev/null 2>&1 || true
        local seen
        seen=$(nothing_to_do_lines)
        insert_drive "$drive"
        wait_for 30 "the closing message after the power cut" \
          bash -c "grep -qF -- \"$(closing_text)\" '$device/.device/screen.json' 2>/dev/null ||
                   [ \"\$(grep -c 'No update files founded' '$device/.device/debug.log')\" -gt $seen ]"
      fi
      if closing_message; then
        local before
        before=$(boots)
        "$bin/upman-device" remove "$device" >/dev/null
        wait_for 30 "the reboot" reboots_or_cut "$before"
        settle
      else
        "$bin/upman-device" remove "$device" >/dev/null
      fi
      check_counter
      check_backup "$old_application"
      [ "$(console_major)" = 2 ] || fail "the console is version $(console_major) after the update"
      if [ "$cut_at" = 0 ]; then
        # What the scenario leaves without a cut: the old application, the new package over
        # it and what the update's later steps add.
        rm -rf "$final_application"
        cp -a "$device/Nand Flash" "$final_application"
        check_application "$old_application" "$new_package" "$final_application"
      else
        check_final_application "$final_application"
      fi
      [ "$scenario" = install ] || cmp -s -n "$(stat -c %s "$drive_update/nk.bin")" \
        "$drive_update/nk.bin" "$device/.device/flash/area2.bin" || fail "the flash does not hold the image"
      check_no_stage
      ;;
  esac
  if [ "$cut_at" != 0 ]; then
    [ "$(power_cuts)" = 1 ] || fail "the power was cut $(power_cuts) times, not once (at change $cut_at)"
  fi
}

started=$(date +%s)
echo "power cut $scenario: mode $mode, seed $seed"
prepare
run 0
total=$(changes_counted)
[ -n "$total" ] && [ "$total" -gt 0 ] || fail "the scenario made no change the switch counted"
stop_device
if [ -n "$at" ]; then
  points=$at
  every="listed"
else
  if [ -z "$every" ]; then every=$(((total + runs - 1) / runs)); fi
  [ "$every" -ge 1 ] || every=1
  points=$(seq 1 "$every" "$total")
  # The last change is always tried: it is the one that makes a copy or an install final.
  case " $(echo $points) " in *" $total "*) ;; *) points="$points $total" ;; esac
fi
tried=0
failed=0
failed_points=
for cut_at in $points; do
  echo "$scenario: cut at change $cut_at of $total"
  tried=$((tried + 1))
  # Each run in a subshell of its own, which switches its device off however it ends.
  if ! (
    trap device_off EXIT
    run "$cut_at"
  ); then
    failed=$((failed + 1))
    failed_points="$failed_points $cut_at"
    echo "--- what the device printed at change $cut_at:"
    tail -n 20 "$work/boot-$cut_at.log" 2>/dev/null || true
    [ -n "$keep_going" ] || break
  fi
done
stop_device
summary="power cut $scenario ($mode, seed $seed): $tried cuts of $total changes (every $every)"
summary="$summary, $failed failed"
summary="$summary in $(($(date +%s) - started)) s"
if [ "$failed" != 0 ]; then
  echo "$summary; failed at changes$failed_points"
  exit 1
fi
echo "$summary: ok"
