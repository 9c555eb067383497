#!/usr/bin/env bash
# Figures of the whole road on the demo disc with the real package:
#   - the first start on the demo CHD with the window shown (under Xvfb),
#     split into start-up, check run, search, extraction and build;
#   - extraction of the five files from the CHD against the ISO;
#   - the builder on the same inputs with --jobs 1, 2 and 4, as ratios;
#   - the package's size, and the ready start of the real game through the
#     launcher against the game started directly.
#
# Usage: bench/first-start.sh [build folder, default build/normal]
# Prints figures only; it checks nothing.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/normal}" && pwd)
for f in "$build/package/launcher" "$build/launcher/disc-probe"; do
  [ -x "$f" ] || { echo "first-start.sh: $f is missing; build the normal preset first." >&2; exit 1; }
done
for tool in hyperfine Xvfb; do
  command -v "$tool" >/dev/null || { echo "first-start.sh: $tool is missing; run scripts/setup." >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$top/scripts/make-demo-disc" "$work/disc" >/dev/null
unset BRND_DISCSEARCH_ONLY BRND_INSTALL_DIR BRND_LAUNCHER_EXE BRND_LAUNCHER_LOG BRND_BUILD_JOBS BRND_HIDDENWINDOW XDG_DATA_HOME

# A fresh copy of the package with the demo CHD in HOME/Downloads.
fresh_package() {
  rm -rf "$work/package" "$work/home"
  cp -a "$build/package" "$work/package"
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
check="$build/package/toolchain/node/node $build/package/builder/tools/player-build.js --install $build/package --cache $work/none --json --check-package"
hyperfine -N --warmup 2 --runs 20 --style basic -n "check run alone" "$check" 2>&1 | grep -E "^Benchmark|Time \(mean"

echo
echo "== Extraction of the five files: CHD against ISO"
hyperfine -N --warmup 1 --runs 10 --style basic \
  -n chd "$build/launcher/disc-probe $work/disc/harrowfield-demo.chd --extract $work/extract-chd" \
  -n iso "$build/launcher/disc-probe $work/disc/harrowfield-demo.iso --extract $work/extract-iso" 2>&1 |
  grep -E "^Benchmark|Time \(mean|times faster"

echo
echo "== The builder on the same inputs, --force, by --jobs"
mkdir -p "$work/cache/work"
cp -a "$work/extract-chd" "$work/cache/work/extract"
node="$build/package/toolchain/node/node"
script="$build/package/builder/tools/player-build.js"
hyperfine -N --warmup 1 --runs 5 --style basic --export-json "$work/jobs.json" -L jobs 1,2,4 \
  "$node $script --cache $work/cache --json --force --jobs {jobs}" >/dev/null
means=($(sed -n 's/.*"mean": *\([0-9.e-]*\).*/\1/p' "$work/jobs.json"))
awk -v a="${means[0]}" -v b="${means[1]}" -v c="${means[2]}" 'BEGIN {
  printf "--jobs 1: %.2f s, --jobs 2: %.2f s (x%.2f), --jobs 4: %.2f s (x%.2f)\n", a, b, a / b, c, a / c
}'

echo
echo "== The package"
fresh_package
echo "size: $(du -sb --apparent-size "$build/package" | cut -f1) bytes ($(du -sh --apparent-size "$build/package" | cut -f1)), node $(du -sh --apparent-size -L "$build/package/toolchain/node/node" | cut -f1)"
(cd "$work/package" && HOME="$work/home" BRND_HIDDENWINDOW=1 ./launcher --prepare >/dev/null)
game=$(sed -n 's/.*"exe": *"\([^"]*\)".*/\1/p' "$work/package/data/game-cache/current.json")
game="$work/package/data/game-cache/$game"
cd "$work/package"
hyperfine -N --warmup 20 --runs 300 --style basic --export-json "$work/ready.json" \
  -n launcher "$work/package/launcher" \
  -n "game directly" "$game --data-dir $work/package" >/dev/null
medians=($(sed -n 's/.*"median": *\([0-9.e-]*\).*/\1/p' "$work/ready.json"))
awk -v a="${medians[0]}" -v b="${medians[1]}" 'BEGIN {
  printf "ready start, median: launcher starting the game %.2f ms, game directly %.2f ms, added by the launcher %.2f ms\n",
    a * 1000, b * 1000, (a - b) * 1000
}'
