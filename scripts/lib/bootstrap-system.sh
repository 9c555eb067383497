# shellcheck shell=bash
# Sourced by the scripts that keep Debian systems made with debootstrap.
# bootstrap_system ROOT LOG FINISH SUITE URI [OPTION...] makes the system at
# ROOT: debootstrap (with the options given) writes it into ROOT.new, its
# output going to LOG; then the command FINISH runs with ROOT.new as its
# argument; and only then does ROOT.new take the name ROOT, so that an
# interrupted run never leaves a half-made system there. Answers 1 when
# debootstrap failed, 2 when FINISH or the rename did.
bootstrap_system() {
  local root=$1 log=$2 finish=$3 suite=$4 uri=$5
  shift 5
  rm -rf "$root.new"
  mkdir -p "$(dirname "$root")" "$(dirname "$log")" || return 2
  debootstrap "$@" "$suite" "$root.new" "$uri" >"$log" 2>&1 || return 1
  "$finish" "$root.new" || return 2
  rm -rf "$root" || return 2
  mv "$root.new" "$root" || return 2
}
