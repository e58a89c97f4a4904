#!/usr/bin/env bash
# docs/windows.md's update by hand followed literally: its block of commands, in one shell, from a
# folder laid out as a clone with both presets built (build/dev/bin, build/windows/bin). The
# update must reach the closing message, end upman.exe with the reboot status and leave console
# 2.0, a marked OS image and the self-test's report on the device.
#
#   windows_recipe.sh LINUX_BIN WINDOWS_BIN SOURCE_DIR WINE_PREFIX
#
# Exit status 77 (a skipped test) when the Windows programs have not been built.
set -uo pipefail

[ $# -eq 4 ] || { echo "usage: $0 LINUX_BIN WINDOWS_BIN SOURCE_DIR WINE_PREFIX" >&2; exit 2; }
bin=$(realpath "$1")
winbin=$2
source_dir=$(realpath "$3")
prefix=$(realpath -m "$4")
source "$(dirname "$(realpath "$0")")/wine/need-windows-programs"
need_windows_programs "$winbin"
winbin=$(realpath "$winbin")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/upman-wine-recipe.XXXXXX")
cleanup() {
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1
  rm -f "$prefix/dosdevices/v:"
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

doc=$source_dir/docs/windows.md
[ -f "$doc" ] || fail "there is no $doc"
script=$work/recipe.sh
# The block that follows "An update by hand".
awk '/^An update by hand/ { found = 1 } found && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit } inside' "$doc" >"$script"
[ "$(grep -c . "$script")" -ge 20 ] || fail "the page has too few commands: $(cat "$script")"

# A clone's layout: the sources, and the two builds under build/.
top=$work/top
mkdir -p "$top/build/dev" "$top/build/windows"
for entry in scripts tests examples docs; do ln -s "$source_dir/$entry" "$top/$entry"; done
ln -s "$bin" "$top/build/dev/bin"
ln -s "$winbin" "$top/build/windows/bin"
ln -s "$prefix" "$top/build/windows/wine-prefix"

out=$work/recipe.out
code=0
(cd "$top" && TMPDIR=$work timeout 300 bash -euo pipefail "$script") >"$out" 2>&1 || code=$?
[ "$code" = 0 ] || fail "the recipe failed ($code): $(tail -n 30 "$out")"
grep -q "^no problems found" "$out" || grep -qi "no problems found" "$out" ||
  fail "the drive check found problems: $(cat "$out")"
grep -qx "upman.exe ended with status 75" "$out" || fail "upman.exe did not reboot the device: $(cat "$out")"
grep -q '"major": 2' "$out" || fail "the console is not version 2: $(cat "$out")"
grep -q '"marked": true' "$out" || fail "the OS image is not marked: $(cat "$out")"
grep -q "ok: console.exe" "$out" || fail "the self-test did not run: $(cat "$out")"
echo "the Windows recipe: ok"
