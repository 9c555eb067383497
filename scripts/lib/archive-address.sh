# shellcheck shell=bash
# Sourced by scripts that download from Debian's archive. archive_address
# prints the address of the machine's main Debian suite, read from its own
# apt sources (deb822 files first, then sources.list), so that nothing is
# fetched from anywhere the machine's own apt would not fetch from.
archive_address() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN{RS=""; IGNORECASE=1}
         /Suites:[^\n]*(bullseye|bookworm|trixie|stable)( |\n|$)/ && !/security/ {
           if (match($0, /URIs:[ \t]*[^ \t\n]+/)) {
             s = substr($0, RSTART, RLENGTH); sub(/URIs:[ \t]*/, "", s); print s; exit
           }
         }' "$f"
  done
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list
  fi
}
