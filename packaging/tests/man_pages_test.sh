#!/usr/bin/env bash
# The man pages render without a groff warning and keep up with the programs:
# every command and every long option that a program's own help lists is in
# its page.
#   man_pages_test.sh MAN_FOLDER CVPM CVPM_SERVER CVPM_REPO [CVPM_GUI]
set -uo pipefail
man_dir=$1
declare -A program=([cvpm]=$2 [cvpm-server]=$3 [cvpm-repo]=$4 [cvpm-gui]=${5:-})
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

render() { MANWIDTH=200 man --warnings -l "$1" 2>"$scratch/warnings" | col -bx; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/man-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The long options that a CLI11 help text lists (the first word of each
# indented line that starts with a dash: "-q,--quiet", "--email TEXT"), one a line.
long_options() { grep -E '^[[:space:]]+-' | sed -E 's/^[[:space:]]+//; s/[[:space:]].*//' | tr ',' '\n' | grep '^--' | sort -u; }
# The commands of a CLI11 help text: the indented words under "Subcommands:".
commands_of() { sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'; }

check_page() {  # PROGRAM
  local page=$man_dir/$1.1.gz program=${program[$1]} text
  if [ ! -f "$page" ]; then fail "$page is missing"; return; fi
  text=$(render "$page")
  [ -s "$scratch/warnings" ] && fail "$1.1 renders with warnings: $(cat "$scratch/warnings")"
  grep -q "^NAME" <<<"$text" || fail "$1.1 renders no NAME section"
  local option command
  for option in $("$program" --help | long_options); do
    grep -qe "$option" <<<"$text" || fail "$1.1 does not describe $1's option $option"
  done
  local known
  known=$("$program" --help | long_options)
  for command in $("$program" --help | commands_of); do
    # A command is a subsection heading, indented by three blanks.
    grep -qE "^   $command( |$)" <<<"$text" || fail "$1.1 has no section for the command '$command'"
    for option in $("$program" "$command" --help | long_options); do
      grep -qe "$option" <<<"$text" || fail "$1.1 does not describe '$1 $command $option'"
      known+=$'\n'$option
    done
  done
  # And the other way: every long option the page names is one the program
  # takes. Example lines that run another program with options of its own
  # (pkg-config, or another of ours) are left out.
  local others="pkg-config" name
  for name in cvpm cvpm-server cvpm-repo cvpm-gui; do [ "$name" = "$1" ] || others+="|$name"; done
  for option in $(grep -vE -- "(^|[^[:alnum:]-])($others) " <<<"$text" | grep -oE -- '(^|[[:space:][(|])--[a-z][a-z0-9-]*' |
                  sed -E 's/^[^-]*//' | sort -u); do
    grep -qxe "$option" <<<"$known" || fail "$1.1 names $option, which $1 does not take"
  done
}

check_page cvpm
check_page cvpm-server
check_page cvpm-repo
if [ -n "${program[cvpm-gui]}" ]; then
  [ -f "$man_dir/cvpm-gui.1.gz" ] || fail "cvpm-gui.1 is missing"
  render "$man_dir/cvpm-gui.1.gz" >/dev/null
  [ -s "$scratch/warnings" ] && fail "cvpm-gui.1 renders with warnings: $(cat "$scratch/warnings")"
fi

[ "$failures" -eq 0 ] && echo "man pages: all checks passed"
exit $((failures > 0))
