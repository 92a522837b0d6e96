#!/usr/bin/env bash
# The bash, zsh and fish completions of cvpm, run by the shells themselves
# against a real catalogue: the demo repository served by cvpm-server, with
# one package installed. A shell that is not installed is left out and said.
#   completion_test.sh COMPLETION_FOLDER CVPM_FOLDER CVPM_SERVER CVPM_REPO DEMO_REPOSITORY
set -uo pipefail
completions=$(realpath "$1") bin=$(realpath "$2") server=$(realpath "$3") repo_tool=$(realpath "$4") repo=$(realpath "$5")
export PATH="$bin:$PATH"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

home=$(mktemp -d "${TMPDIR:-/tmp}/completion-test.XXXXXX")
export XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$home/cwd"
# Where a name that the shell expanded would leave its mark.
cd "$home/cwd"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" && wait "$server_pid"; fi
  rm -rf "$home"
}
trap cleanup EXIT

# ---- One completion, in each shell: candidates one a line, sorted ---------
# WORDS is the command line; a trailing blank starts a new, empty word.
complete_bash() {
  bash --norc --noprofile -c '
    source "$1"
    read -r -a COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    _cvpm
    printf "%s\n" "${COMPREPLY[@]}"' bash "$completions/cvpm.bash" "$1" | sed '/^$/d' | sort
}
complete_fish() {
  fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$completions/cvpm.fish" "$1" | cut -f1 | sort
}
# zsh completes only inside its line editor; compadd is replaced by a
# function that prints what it is given, filtered by the word's prefix as
# zsh would.
complete_zsh() {
  zsh -f -c '
    compadd() { [[ $1 == -- ]] && shift; local c; for c; do [[ $c == ${PREFIX}* ]] && print -r -- $c; done }
    _files() { }
    words=(${=2})
    [[ $2 == *" " ]] && words+=("")
    CURRENT=${#words}
    PREFIX=$words[CURRENT]
    source $1' zsh "$completions/_cvpm" "$1" | sort
}

shells=()
for shell in bash zsh fish; do
  if command -v "$shell" >/dev/null; then shells+=("$shell"); else echo "$shell is not installed: not tested"; fi
done

expect() {  # WORDS EXPECTED...
  local words=$1 shell got want
  shift
  want=$(printf "%s\n" "$@" | sed '/^$/d' | sort)
  for shell in "${shells[@]}"; do
    got=$(complete_"$shell" "$words" 2>&1)
    [ "$got" == "$want" ] || fail "$shell: '$words' completes to [$(echo $got)], not [$(echo $want)]"
  done
}

# The commands that cvpm itself lists, so that a new command is not forgotten.
all_commands=$(cvpm --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
all_commands="$all_commands help"
[ -n "$all_commands" ] || fail "no commands found in cvpm --help"

# ---- Without a catalogue: commands, and no package names nor errors --------
expect "cvpm ins" install
expect "cvpm " $all_commands
expect "cvpm -q up" update upgrade
expect "cvpm install " ""
expect "cvpm config " get set
expect "cvpm config get " server directory email
expect "cvpm config set " server directory
expect "cvpm help inf" info
expect "cvpm install --" --dry-run --reinstall --force --quiet --help
expect "cvpm flags matrixkit --l" --link
expect "cvpm list --" --installed --upgradable --json --quiet --help

# ---- With the demo catalogue and matrixkit (with vecmath) installed --------
serve() {  # REPOSITORY: serves it, points cvpm at it and refreshes the catalogue
  if [ -n "$server_pid" ]; then kill "$server_pid" && wait "$server_pid"; fi
  rm -f "$home/server.out"
  "$server" --root "$1" --port 0 >"$home/server.out" 2>"$home/server.err" &
  server_pid=$!
  local port=""
  for _ in $(seq 100); do
    port=$(head -n 1 "$home/server.out" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { fail "the server did not start: $(cat "$home/server.err")"; exit 1; }
  cvpm -q config set server "http://127.0.0.1:$port/" 2>>"$home/setup.err" && cvpm -q update ||
    { fail "could not refresh the catalogue"; exit 1; }
}
serve "$repo"
cvpm -q install matrixkit >/dev/null || { fail "could not install matrixkit"; exit 1; }
installed=$(cvpm -q list --installed | sed -n 's/^ i \([^ ]*\) - .*/\1/p')
[ "$(echo $installed)" == "fortbase matrixkit vecmath" ] || [ "$(echo $installed)" == "matrixkit vecmath" ] ||
  fail "unexpected installed set: $installed"

expect "cvpm install mat" matrixkit
expect "cvpm install plotline" plotline plotline-classic
expect "cvpm info cs" csvio
expect "cvpm remove " $installed
expect "cvpm upgrade v" vecmath
expect "cvpm flags " $installed
expect "cvpm install --dry-run sp" sparsesolve-pro

# ---- A name from the server is a name, never shell code ----------------------
hostile='ev$(touch pwned)il'
mkdir -p "$home/hostile/evil/files/evil"
echo "read me" >"$home/hostile/evil/files/evil/readme"
cat >"$home/hostile/evil/package.json" <<END
{"_id": 1, "name": "$hostile", "version": "1.0", "description": "A name with shell code in it.",
 "homepage": "https://example.org/", "date": [2024, 1, 1], "license": 0}
END
"$repo_tool" build "$home/hostile" "$home/hostile-repo" >/dev/null || fail "could not build the hostile repository"
serve "$home/hostile-repo"
for shell in "${shells[@]}"; do
  got=$(complete_"$shell" "cvpm install ev" 2>&1)
  case $shell in
    # bash inserts a reply as it stands: it comes quoted.
    bash) want=$(printf %q "$hostile") ;;
    # zsh's compadd and fish quote what they insert themselves.
    *) want=$hostile ;;
  esac
  [ "$got" == "$want" ] || fail "$shell: 'cvpm install ev' completes to [$got], not [$want]"
  [ -e pwned ] && fail "$shell ran the shell code in a package name" && rm -f pwned
done

[ "$failures" -eq 0 ] && echo "completions (${shells[*]}): all checks passed"
exit $((failures > 0))
