#!/usr/bin/env bash
# docs/making-a-drive.md followed literally: its shell blocks, in order, in one shell, from a
# folder where build/release/bin is the build under test. The drive it makes must check clean
# and update a fresh console to the version its configuration names.
source "$(dirname "$0")/lib.sh"

doc=$source_dir/docs/making-a-drive.md
[ -f "$doc" ] || fail "there is no $doc"
top=$work/top
mkdir -p "$top/build/release"
ln -s "$bin" "$top/build/release/bin"
script=$work/recipe.sh
awk '/^```sh$/ { inside = 1; next } /^```$/ { inside = 0; next } inside' "$doc" >"$script"
[ "$(grep -c . "$script")" -ge 20 ] || fail "the page has too few commands: $(cat "$script")"

# In a session of its own, so that a console the recipe leaves running goes with it.
out=$work/recipe.out
code=0
(cd "$top" && TMPDIR=$work setsid bash -euo pipefail "$script") >"$out" 2>&1 || code=$?
# Whatever the recipe started is switched off, also when it failed halfway.
for console in "$work"/tmp.*/console; do
  [ -f "$console/.device/supervisor.pid" ] && kill -INT "$(cut -d" " -f1 "$console/.device/supervisor.pid")" 2>/dev/null
done
[ "$code" = 0 ] || fail "the recipe failed ($code): $(tail -n 30 "$out")"
grep -q "drive in: .*(1 listener)" "$out" || fail "the drive did not reach the console's service: $(cat "$out")"
grep -q "^no problems" "$out" || grep -qi "no problems found" "$out" || fail "the drive check found problems: $(cat "$out")"
# The last version the recipe reads is the console's after the update.
[ "$(grep '^major: ' "$out" | tail -n 1)" = "major: 2" ] &&
  [ "$(grep '^minor: ' "$out" | tail -n 1)" = "minor: 1" ] ||
  fail "the console is not at version 2.1: $(cat "$out")"
echo "making a drive: ok"
