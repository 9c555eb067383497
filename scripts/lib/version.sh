# shellcheck shell=bash
# Sourced by the scripts that name the release archive. brindlecast_version
# TOP prints the version that TOP/CMakeLists.txt gives the project; without
# one it says so and fails.
brindlecast_version() {
  local version
  version=$(sed -n 's/^project(Brindlecast VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt")
  if [ -z "$version" ]; then
    echo "$(basename "$0"): no version in $1/CMakeLists.txt." >&2
    return 1
  fi
  printf '%s\n' "$version"
}
