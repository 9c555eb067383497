#!/usr/bin/env bash
# Figures of the whole road on the demo disc with the real package:
#   - the first start on the demo CHD with the window shown (under Xvfb),
#     split into start-up, check run, search, extraction and build;
#   - extraction of the five files from the CHD against the ISO;
#   - the builder on the same inputs with --jobs 1, 2 and 4 and with the
#     launcher's own --jobs (the processors online), as ratios;
#   - the package's size, and the ready start of the real game through the
#     launcher against the game started directly.
#
# Commands that are compared take turns run by run (bench_start_timer, as in
# bench/startup.sh), so a machine whose load drifts slows them all alike;
# each round gives the medians of its runs and one ratio, and the figures
# are the medians of the rounds.
#
# Usage: bench/first-start.sh [build folder, default build/normal]
# Prints figures only; it checks nothing.
# shellcheck disable=SC2016 # round_median takes awk expressions, quoted for awk
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/normal}" && pwd)
timer="$build/bench/bench_start_timer"
for f in "$build/test-package/launcher" "$build/launcher/disc-probe" "$timer"; do
  [ -x "$f" ] || { echo "first-start.sh: $f is missing; build the normal preset first." >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "first-start.sh: Xvfb is missing; run scripts/setup." >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$top/scripts/make-demo-disc" "$work/disc" >/dev/null
unset BRND_DISCSEARCH_ONLY BRND_INSTALL_DIR BRND_LAUNCHER_EXE BRND_LAUNCHER_LOG BRND_BUILD_JOBS BRND_HIDDENWINDOW XDG_DATA_HOME

# alternate ROUNDS RUNS WARMUP COMMAND... [-- COMMAND...]...: the commands
# taking turns; into $work/rounds, one line a round with each command's
# median in milliseconds.
alternate() {
  local rounds=$1 runs=$2 warmup=$3
  shift 3
  "$timer" --warmup "$warmup" "$rounds" "$runs" "$@" > "$work/rounds"
}
# The median over the rounds of an awk expression of a round's medians.
round_median() {
  awk "{ print $1 }" "$work/rounds" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
load() { uptime | sed 's/.*load average: *//'; }
echo "machine: $(nproc) cores usable; load $(load)"

# A fresh copy of the package with the demo CHD in HOME/Downloads.
fresh_package() {
  rm -rf "${work:?}/package" "${work:?}/home"
  cp -a "$build/test-package" "$work/package"
  mkdir -p "$work/home/Downloads"
  ln "$work/disc/harrowfield-demo.chd" "$work/home/Downloads/"
}

echo "== First start on the demo CHD, window shown"
exec 3< <(Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 4>&1 2>/dev/null & echo "pid $!")
read -r _ xvfb_pid <&3
read -r display <&3
# The phases are read from the times the launcher and the builder leave on
# the files (no tracer, which would slow the disc reader's threads): the game
# cache is created right after the check run, work/extract when the
# extraction starts, GAMECORE.RMX is its last file, current.json ends the
# build.
for run in 1 2 3; do
  fresh_package
  start=$(date +%s.%N)
  (cd "$work/package" && HOME="$work/home" DISPLAY=":$display" SDL_VIDEODRIVER=x11 ./launcher >/dev/null)
  end=$(date +%s.%N)
  cache="$work/package/data/game-cache"
  awk -v run="$run" -v start="$start" -v end="$end" -v cache="$(stat -c %.9W "$cache")" \
      -v extract="$(stat -c %.9W "$cache/work/extract")" -v extracted="$(stat -c %.9Y "$cache/work/extract/GAMECORE.RMX")" \
      -v built="$(stat -c %.9Y "$cache/current.json")" 'BEGIN {
    printf "run %d: to the game and back %.2f s = start-up, window and check run %.2f + search %.2f + extraction %.2f + build %.2f + game %.2f\n",
      run, end - start, cache - start, extract - cache, extracted - extract, built - extracted, end - built
  }'
done
node="$build/test-package/toolchain/node/node"
script="$build/test-package/builder/tools/player-build.js"
alternate 5 4 2 "$node" "$script" --install "$build/test-package" --cache "$work/none" --json --check-package
echo "check run alone: $(round_median '$1') ms (median of 5 rounds of 4 runs)"

echo
echo "== Extraction of the five files: CHD against ISO, 5 rounds of 3 runs, taking turns"
alternate 5 3 1 \
  "$build/launcher/disc-probe" "$work/disc/harrowfield-demo.chd" --extract "$work/extract-chd" -- \
  "$build/launcher/disc-probe" "$work/disc/harrowfield-demo.iso" --extract "$work/extract-iso"
echo "chd $(round_median '$1') ms, iso $(round_median '$2') ms: the CHD takes $(round_median '$1 / $2') times as long"

echo
echo "== The builder on the same inputs, --force, by --jobs: 3 rounds of 2 runs, taking turns"
mkdir -p "$work/cache/work"
cp -a "$work/extract-chd" "$work/cache/work/extract"
builder=("$node" "$script" --cache "$work/cache" --json --force --jobs)
online=$(getconf _NPROCESSORS_ONLN)
workers=$("${builder[@]}" "$online" | sed -n 's/.* on \([0-9]*\) worker thread(s)$/\1/p')
alternate 3 2 1 "${builder[@]}" 1 -- "${builder[@]}" 2 -- "${builder[@]}" 4 -- "${builder[@]}" "$online"
echo "--jobs 1: $(round_median '$1') ms, --jobs 2: $(round_median '$2') ms (x$(round_median '$1 / $2'))," \
     "--jobs 4: $(round_median '$3') ms (x$(round_median '$1 / $3'))," \
     "--jobs $online as the launcher passes it ($workers workers): $(round_median '$4') ms (x$(round_median '$1 / $4'))"

echo
echo "== The package"
fresh_package
echo "size: $(du -sb --apparent-size "$build/test-package" | cut -f1) bytes ($(du -sh --apparent-size "$build/test-package" | cut -f1)), node $(du -sh --apparent-size -L "$build/test-package/toolchain/node/node" | cut -f1)"
(cd "$work/package" && HOME="$work/home" BRND_HIDDENWINDOW=1 ./launcher --prepare >/dev/null)
game=$(sed -n 's/.*"exe": *"\([^"]*\)".*/\1/p' "$work/package/data/game-cache/current.json")
game="$work/package/data/game-cache/$game"
cd "$work/package"
alternate 10 30 20 "$work/package/launcher" -- "$game" --data-dir "$work/package"
echo "ready start, 10 rounds of 30 runs taking turns: launcher starting the game $(round_median '$1') ms," \
     "game directly $(round_median '$2') ms, added by the launcher $(round_median '$1 - $2') ms"
echo "load afterwards: $(load)"
