#!/usr/bin/env bash
# Start-up overhead of the ready path. Five commands start the same trivial
# prepared game: the launcher, a wrapper that only calls execv
# (bench_exec_wrapper), a program that makes only the ready start's own
# processor queries and system calls before its execv (bench_start_floor),
# the same program linked statically (bench_start_floor_static), and nobody
# (the game directly). What the launcher adds is compared with what the
# floor adds and with what the bare wrapper adds, as ratios; the floor's
# own ratio to the wrapper shows how much of that the
# start-up sequence's own calls take on this machine, and the static floor's
# how much of the floor is the dynamic loader's (the launcher, like the
# dynamic floor, is linked dynamically against the C library).
#
# The commands take turns run by run (bench_start_timer), so a machine whose
# speed drifts during the run slows all five alike; each round's medians give
# one ratio, and the median of the rounds is the figure. Then
# figures that do not depend on the load: user-space instructions
# (callgrind, when valgrind is installed) up to the hand-over, page faults,
# and the dynamic loader's own statistics. Last, the file-system and socket
# calls of one ready start (strace): the launcher touches only what its
# sequence needs and never brings up SDL, libchdr or libm; and where its
# calls differ from the floor's (the C library's memory, brk and getrandom,
# is the launcher's alone).
#
# Usage: bench/startup.sh [build folder, default build/normal]
# Environment: BENCH_ROUNDS (default 20), BENCH_RUNS per command and round
# (default 200). Prints figures only; it checks nothing.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/normal}" && pwd)
rounds=${BENCH_ROUNDS:-20}
runs=${BENCH_RUNS:-200}
game_source="$build/tests/core/core_fake_game"
timer="$build/bench/bench_start_timer"
wrapper="$build/bench/bench_exec_wrapper"
floor="$build/bench/bench_start_floor"
floor_static="$build/bench/bench_start_floor_static"
for f in "$build/test-package/launcher" "$game_source" "$timer" "$wrapper" "$floor" "$floor_static"; do
  [ -x "$f" ] || { echo "startup.sh: $f is missing; build the normal preset first." >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
package="$work/package"
mkdir -p "$package/lib" "$package/builder" "$package/data/game-cache/builds/b1"
cp "$build/test-package/launcher" "$package/"
cp "$build/test-package/lib/libchdr.so.0" "$package/lib/"
cp "$build/test-package/builder/contract.json" "$package/builder/"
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

# The five commands, by name, into the array command.
command_for() {
  case $1 in
    launcher) command=("$package/launcher") ;;
    wrapper) command=("$wrapper" "$game" --data-dir "$package") ;;
    floor) command=("$floor" "$package" "$game") ;;
    floor-static) command=("$floor_static" "$package" "$game") ;;
    game) command=("$game" --data-dir "$package") ;;
  esac
}
timer_args=()
for name in launcher wrapper floor floor-static game; do
  command_for "$name"
  [ ${#timer_args[@]} -eq 0 ] || timer_args+=(--)
  timer_args+=("${command[@]}")
done

echo "machine: $(nproc) cores; load before:$(uptime | sed 's/.*load average://')"
echo "launcher: $(stat -c %s "$package/launcher") bytes"
echo
echo "wall time: $rounds rounds of $runs runs per command (medians of each round, in ms)"
"$timer" "$rounds" "$runs" "${timer_args[@]}" > "$work/rounds"
# Per round: launcher, wrapper, floor, static floor, game; what each adds,
# the ratios to the wrapper and the launcher's to the floor (none in a round
# so disturbed that the wrapper or the floor seemed to add nothing).
awk '{ l = $1; w = $2; f = $3; s = $4; g = $5; r = w - g > 0; q = f - g > 0
       printf "%.3f %.3f %.3f %.3f %.3f %.3f %s %s %.3f %s %s\n", l, w, g, l - g, w - g, f - g,
              (r ? (l - g) / (w - g) : "-"), (r ? (f - g) / (w - g) : "-"), s - g, (r ? (s - g) / (w - g) : "-"),
              (q ? (l - g) / (f - g) : "-") }' \
  "$work/rounds" > "$work/figures"
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$1" '$c != "-" { print $c }' "$work/figures" | median; }
echo "  launcher starting the game:  $(column_median 1)"
echo "  exec wrapper starting it:    $(column_median 2)"
echo "  game started directly:       $(column_median 3)"
echo "  added by the launcher:       $(column_median 4)"
echo "  added by the exec wrapper:   $(column_median 5)"
echo "  added by the start floor:    $(column_median 6)"
echo "  added by it, linked static:  $(column_median 9)"
quartiles() { awk -v c="$1" '$c != "-" { print $c }' "$work/figures" | sort -g |
  awk '{ v[NR] = $1 } END { printf "%.2f to %.2f", v[int((NR + 3) / 4)], v[int((3 * NR + 3) / 4)] }'; }
echo "  ratio, launcher / floor:     $(column_median 11) (median of the rounds; their quartiles: $(quartiles 11))"
echo "  ratio, launcher / wrapper:   $(column_median 7) (to the bare execv; quartiles: $(quartiles 7))"
echo "  ratio, floor / wrapper:      $(column_median 8) (quartiles: $(quartiles 8))"
echo "  ratio, static floor / wrapper: $(column_median 10) (quartiles: $(quartiles 10))"
echo "machine load after:$(uptime | sed 's/.*load average://')"

if command -v valgrind >/dev/null; then
  echo
  echo "user-space instructions up to the game's start (callgrind, loader included):"
  # The count is written on entering execve; the game then runs natively.
  for name in launcher floor floor-static wrapper; do
    command_for "$name"
    valgrind --tool=callgrind --dump-before=execve --callgrind-out-file="$work/callgrind.$name" \
      "${command[@]}" >/dev/null 2>&1
    printf "  %-12s %s\n" "$name" "$(sed -n 's/^summary: *//p' "$work/callgrind.$name.1")"
  done
else
  echo
  echo "(valgrind is not installed: no instruction counts)"
fi

if command -v perf >/dev/null && perf stat -e page-faults true >/dev/null 2>&1; then
  echo
  echo "page faults per start, the game's own included (perf stat, 200 runs each):"
  for name in launcher floor floor-static wrapper game; do
    command_for "$name"
    perf stat -x, -e page-faults -r 200 "${command[@]}" 2>"$work/perf.$name" >/dev/null
    printf '  %-12s %s\n' "$name" "$(cut -d, -f1 "$work/perf.$name" | tail -1)"
  done
fi

echo
echo "dynamic loader statistics of the launcher (LD_DEBUG=statistics):"
# The game keeps the process and LD_DEBUG, and appends its own statistics
# to the same file: only the first block is the launcher's.
LD_DEBUG=statistics LD_DEBUG_OUTPUT="$work/ld" "$package/launcher" >/dev/null
cat "$work"/ld.* | sed 's/^ *[0-9]*:[[:space:]]*//' |
  awk '/^runtime linker statistics:/ { if (++block > 1) exit; next } NF { print "  " $0 }'

if command -v strace >/dev/null; then
  strace -f -qq -o "$work/trace" \
    -e trace=%file,connect,socket,flock,chdir,getcwd,readlink "$package/launcher" >/dev/null
  echo
  echo "file and socket calls of one ready start (loader lookups included):"
  sed -e "s|$work|<tmp>|g" "$work/trace"
  echo
  echo "display connections: $(grep -c 'connect(' "$work/trace" || true)," \
       "device and sysfs opens: $(grep -cE '"/(dev|sys)/' "$work/trace" || true)," \
       "libchdr opens: $(grep -c 'libchdr' "$work/trace" || true)," \
       "libm opens: $(grep -c 'libm\.so' "$work/trace" || true)"

  # Every call after the loader's (its last is the munmap of ld.so.cache) up
  # to the game's execve, by name and first path, the two programs' own
  # names made alike.
  own_calls() {
    strace -qq -o "$work/calls" "$@" >/dev/null
    awk '/^execve/ { if (++n == 2) { print; exit } } n >= 1 { print }' "$work/calls" | sed -n '/^munmap/,$p' |
      sed -n '2,$p' | grep -oE '^[a-z0-9_]+\(([A-Z_]+, |[0-9]+, )?("[^"]*")?' |
      sed -e "s|$work|<tmp>|g" -e 's|"<tmp>/package/launcher"|"<self>"|' -e "s|\"$floor\"|\"<self>\"|" \
        -e 's/^write(\([0-9]*\), ".*/write(\1, <a log line>/' -e 's/^getrandom(.*/getrandom(/'
  }
  command_for launcher
  own_calls "${command[@]}" > "$work/calls.launcher"
  command_for floor
  own_calls "${command[@]}" > "$work/calls.floor"
  echo
  echo "the launcher's calls against the start floor's, after the loader's (< launcher only, > floor only):"
  if diff "$work/calls.launcher" "$work/calls.floor" > "$work/calls.diff"; then
    echo "  the same $(wc -l < "$work/calls.floor") calls in the same order"
  else
    echo "  $(wc -l < "$work/calls.launcher") calls against $(wc -l < "$work/calls.floor"); where they differ:"
    grep '^[<>]' "$work/calls.diff" | sed 's/^/  /'
  fi
fi
