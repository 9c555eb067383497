#!/usr/bin/env bash
# Start-up overhead of the ready path: the launcher starting a trivial
# prepared game, against running that game directly, side by side in one
# hyperfine run. Then the file-system and socket calls of one ready start
# (strace), to show that the launcher touches only what its sequence needs
# and never brings up SDL (no display connection, no device files).
#
# Usage: bench/startup.sh [build folder, default build/normal]
# Prints figures only; it checks nothing.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/normal}" && pwd)
game_source="$build/tests/core/core_fake_game"
for f in "$build/package/launcher" "$game_source"; do
  [ -x "$f" ] || { echo "startup.sh: $f is missing; build the normal preset first." >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
package="$work/package"
mkdir -p "$package/lib" "$package/builder" "$package/data/game-cache/builds/b1"
cp "$build/package/launcher" "$package/"
cp "$build/package/lib/libchdr.so.0" "$package/lib/"
cp "$build/package/builder/contract.json" "$package/builder/"
game="$package/data/game-cache/builds/b1/game"
cp "$game_source" "$game"
key=$(sed -n 's/.*"buildKey": *"\([0-9a-f]*\)".*/\1/p' "$package/builder/contract.json")
printf '{"buildKey":"%s","exe":"builds/b1/game","exeBytes":%s}\n' "$key" "$(stat -c %s "$game")" \
  > "$package/data/game-cache/current.json"

cd "$package"
unset FAKE_GAME_RECORD FAKE_GAME_EXIT BRND_LAUNCHER_LOG
if ! ./launcher; then
  echo "startup.sh: the launcher did not start the prepared game." >&2
  exit 1
fi

hyperfine -N --warmup 100 --runs 1000 --style basic --export-json "$work/times.json" \
  -n launcher "$package/launcher" \
  -n "game directly" "$game --data-dir $package" >/dev/null
medians=($(sed -n 's/.*"median": *\([0-9.e-]*\).*/\1/p' "$work/times.json"))
awk -v a="${medians[0]}" -v b="${medians[1]}" 'BEGIN {
  printf "median wall time, launcher starting the game: %.3f ms\n", a * 1000
  printf "median wall time, game started directly:      %.3f ms\n", b * 1000
  printf "added by the launcher:                        %.3f ms\n", (a - b) * 1000
}'

if command -v strace >/dev/null; then
  strace -f -qq -o "$work/trace" \
    -e trace=%file,connect,socket,flock,chdir,getcwd,readlink "$package/launcher" >/dev/null
  echo
  echo "file and socket calls of one ready start (loader lookups included):"
  sed -e "s|$work|<tmp>|g" "$work/trace"
  echo
  echo "display connections: $(grep -c 'connect(' "$work/trace" || true)," \
       "device and sysfs opens: $(grep -cE '"/(dev|sys)/' "$work/trace" || true)"
fi
