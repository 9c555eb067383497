#!/usr/bin/env bash
# Two figures of a first start, with the scripted test builder in place of
# the real one (tests/prepare/scripted_builder.js):
#
# 1. Time from the launcher's start to the start of the build run, the disc
#    image found by the search in ~/Downloads among 20,000 other entries,
#    beside a 4 GiB sparse decoy .iso whose name ranks it first. Split into
#    start-up, package check, folders and search, identification, and
#    free space plus extraction (the builder stamps its start and end, the
#    launcher's log lines are stamped as they arrive). Goal: under 0.5 s.
# 2. Launcher CPU, in % of one core, while the builder emits 100 progress
#    events a second into a window shown under Xvfb, and while it is quiet.
#    Goal: under 5 %.
#
# Usage: bench/prepare.sh [build folder, default build/normal] [runs, default 5]
# Prints figures only; it checks nothing.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/normal}" && pwd)
runs=${2:-5}
game_source="$build/tests/core/core_fake_game"
for f in "$build/test-package/launcher" "$game_source"; do
  [ -x "$f" ] || { echo "prepare.sh: $f is missing; build the normal preset first." >&2; exit 1; }
done
for tool in node genisoimage Xvfb; do
  command -v "$tool" >/dev/null || { echo "prepare.sh: $tool is not installed (scripts/setup installs it)." >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=
launcher_pid=
cleanup() {
  if [ -n "$launcher_pid" ]; then kill -KILL "$launcher_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The package, with the scripted builder run by this machine's node.
package="$work/package"
mkdir -p "$package/lib" "$package/builder/tools" "$package/toolchain/node"
cp "$build/test-package/launcher" "$package/"
cp "$build/test-package/lib/libchdr.so.0" "$package/lib/"
cp "$build/test-package/builder/contract.json" "$package/builder/"
cp "$top/tests/prepare/scripted_builder.js" "$package/builder/tools/player-build.js"
ln -s "$(readlink -f "$(command -v node)")" "$package/toolchain/node/node"
record="$work/builder.txt"
plan() { # check actions, build actions
  printf '{"record":"%s","check":[%s],"build":[%s]}\n' "$record" "$1" "$2" > "$package/builder/plan.json"
}
install_game="{\"install\":{\"from\":\"$game_source\"}}"

# The disc: a few hundred KB of game files, padded sparse to a findable size.
tree="$work/tree"
mkdir -p "$tree"
printf 'BOOT2 = cdrom0:\\SCUS_913.70;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n' > "$tree/SYSTEM.CNF"
head -c 204800 /dev/urandom > "$tree/SCUS_913.70"
for module in KERNEL MANAGER GAMECORE; do head -c 65536 /dev/urandom > "$tree/$module.RMX"; done
home="$work/home"
downloads="$home/Downloads"
mkdir -p "$downloads"
genisoimage -quiet -V HARROWFIELD -o "$downloads/game.iso" "$tree"
truncate -s 500000000 "$downloads/game.iso"
truncate -s 4G "$downloads/Harrowfield (backup).iso"
# 20,000 other entries: 100 folders of 199 files.
for a in $(seq -w 0 99); do
  mkdir "$downloads/set-$a"
  (cd "$downloads/set-$a" && touch $(seq -f "file-%03g.txt" 0 198))
done

# Milliseconds since the epoch, without starting a process, into the
# variable named $1.
now_ms() {
  local t=${EPOCHREALTIME/./}
  printf -v "$1" '%s.%s' "${t:0:-3}" "${t: -3}"
}
# The builder's stamp or the start of a run, in ms since the epoch.
stamp() { sed -n "s/^stamp=$1 //p" "$record"; }
run_start() {
  awk -v mode="$1" '/^run=/ { current = substr($0, 5) } /^start=/ && current == mode { print substr($0, 7) }' "$record"
}

echo "First start, image in ~/Downloads among 20,000 other entries and a 4 GiB decoy ($runs runs):"
printf '  %-9s %-10s %-10s %-13s %-16s %-12s %s\n' run start-up "check run" "folders and" identification "free space," total
printf '  %-9s %-10s %-10s %-13s %-16s %-12s %s\n' "" "" "" search "" extraction ""
plan '{"checked":true},{"stamp":"checked"}' "$install_game"
totals=()
# shellcheck disable=SC2154 # now_ms assigns start and at
for run in $(seq 1 "$runs"); do
  rm -rf "$package/data" "$package/update" "$record"
  log="$work/log.txt"
  cd "$package"
  now_ms start
  env -u DISPLAY -u WAYLAND_DISPLAY -u BRND_DISCSEARCH_ONLY HOME="$home" BRND_HIDDENWINDOW=1 BRND_LAUNCHER_LOG=1 \
    "$package/launcher" --prepare 2>&1 >/dev/null |
    while IFS= read -r line; do now_ms at; printf '%s %s\n' "$at" "$line"; done > "$log"
  searched=$(sed -n 's/^\([0-9.]*\) \[main\] disc search:.*/\1/p' "$log")
  found=$(sed -n 's/^\([0-9.]*\) \[main\] disc found: .*/\1/p' "$log")
  if [ -z "$found" ]; then
    echo "prepare.sh: the search did not find the image; its log:" >&2
    cat "$log" >&2
    exit 1
  fi
  check=$(run_start check) checked=$(stamp checked) built=$(run_start build)
  awk -v r="$run" -v s="$start" -v c="$check" -v k="$checked" -v q="$searched" -v f="$found" -v b="$built" 'BEGIN {
    printf "  %-9s %7.1f ms %7.1f ms %10.1f ms %13.1f ms %9.1f ms %7.1f ms\n", r, c - s, k - c, q - k, f - q, b - f, b - s
  }'
  totals+=("$(awk -v s="$start" -v b="$built" 'BEGIN { printf "%.1f", b - s }')")
done
median=$(printf '%s\n' "${totals[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "  median total: $median ms (goal: under 500 ms)"
echo "  the search's own account$(sed -n 's/^[0-9.]* \[main\] disc search//p' "$log")"
echo "  (the check run is node starting and exiting; \"free space, extraction\" ends when the build run's node starts)"

# CPU with a window: 100 progress events a second for 6 s, then 6 s quiet.
echo
fifo="$work/display"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -dpi 96 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display_number < "$fifo"
rm -rf "$package/data" "$record"
busy="$work/busy" quiet="$work/quiet"
plan '{"checked":true}' "{\"touch\":\"$busy\"},{\"progress\":{\"perSecond\":100,\"seconds\":6}},
  {\"touch\":\"$quiet\"},{\"sleep\":6000},$install_game"
cd "$package"
env -u WAYLAND_DISPLAY -u BRND_HIDDENWINDOW -u BRND_LAUNCHER_LOG -u BRND_DISCSEARCH_ONLY HOME="$home" \
  DISPLAY=":$display_number" SDL_VIDEODRIVER=x11 "$package/launcher" --data-dir "$work/data" >/dev/null 2>&1 &
launcher_pid=$!
# utime + stime of the whole launcher, and of its main thread alone (the
# rest is Mesa's software renderer, which draws for it under Xvfb).
ticks() { awk '{ s = $0; sub(/.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' "$1"; }
hz=$(getconf CLK_TCK)
measure() { # file that marks the phase, label
  while [ ! -e "$1" ]; do sleep 0.05; done
  sleep 0.5
  local all=/proc/$launcher_pid/stat main=/proc/$launcher_pid/task/$launcher_pid/stat
  local before_all before_main after_all after_main
  before_all=$(ticks "$all") before_main=$(ticks "$main")
  sleep 4
  after_all=$(ticks "$all") after_main=$(ticks "$main")
  awk -v a="$before_all" -v b="$after_all" -v c="$before_main" -v d="$after_main" -v hz="$hz" -v label="$2" 'BEGIN {
    printf "  %s: %.1f %% of one core (main thread %.1f %%)\n", label, (b - a) / hz / 4 * 100, (d - c) / hz / 4 * 100
  }'
}
echo "Launcher CPU with the progress screen shown (Xvfb, 4 s each; goal: under 5 %):"
measure "$busy" "100 progress events a second"
measure "$quiet" "builder quiet, bar at a fraction"
wait "$launcher_pid" || true
launcher_pid=
