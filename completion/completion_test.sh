#!/usr/bin/env bash
# The completion file loads in bash and completes what a user types: host
# options, drive letters and paths after --drive, and the DOS words after them.
set -u
source /usr/share/bash-completion/bash_completion
source "$1/completion/klaricom.bash"
complete -p klaricom >/dev/null || { echo "completion not registered"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/games" "$scratch/my dos" && touch "$scratch/games.zip" "$scratch/other" "$scratch/my file"
cd "$scratch" || exit 1
failed=0
# What must come back, each reply followed by ";", then a command line as
# typed; the words are split as bash splits them, at blanks and at "=" and ":"
# (a name with a blank is typed in the line as the start of that name).
expect() {
  local want=$1 line=$2 token
  local -
  set -f  # a glob typed in the line stays as typed
  COMP_WORDS=()
  for token in $line; do
    # A run of breaking characters (":=") is one word, as bash makes it.
    while [[ $token =~ ^([^=:]*)([=:]+)(.*)$ ]]; do
      [ -n "${BASH_REMATCH[1]}" ] && COMP_WORDS+=("${BASH_REMATCH[1]}")
      COMP_WORDS+=("${BASH_REMATCH[2]}")
      token=${BASH_REMATCH[3]}
    done
    [ -n "$token" ] && COMP_WORDS+=("$token")
  done
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMP_LINE=$line; COMP_POINT=${#line}
  COMPREPLY=()
  _klaricom
  local got
  got=$( ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | sed 's/$/;/' | tr -d '\n')
  if [ "$got" != "$want" ]; then
    echo "FAILED: '$line' gave '$got', wanted '$want'"
    failed=1
  fi
}
expect "--report-only;" "klaricom --re"
expect "--backup;" "klaricom --ba"
expect "D=;" "klaricom --drive D"
expect "games;games.zip;" "klaricom --drive D=ga"
expect "games;games.zip;" "klaricom --drive d:=ga"
expect "games;" "klaricom --backup ga"
expect "other;" "klaricom --log o"
expect "-;games;games.zip;my dos;my file;other;" "klaricom --log "
expect "other;" "klaricom --log-append o"
expect "-;games;games.zip;my dos;my file;other;" "klaricom --files-from "
expect "/C;/H;/Q;C:;" "klaricom --files-from other "
expect "--report-only;" "klaricom --state x --re"
# A name with a blank is one reply, after every option that takes a path.
expect "my dos;my file;" "klaricom --drive D=my"
expect "my dos;" "klaricom --backup my"
# Every option is offered, and options go on after those that take a value.
expect "--shard;" "klaricom --sh"
expect "--no-archives;--no-progress;" "klaricom --no-"
expect "--progress;" "klaricom --pro"
expect "--exclude;--exclude-dir;" "klaricom --exc"
expect "--include;--infected-only;" "klaricom --in"
expect "--log;--log-append;" "klaricom --lo"
expect "--report-only;" "klaricom --shard 1/2 --re"
expect "--report-only;" "klaricom --drive E=games --exclude *.COM --re"
expect "--report-only;" "klaricom --drive=E=games --log-append x --re"
expect "" "klaricom --exclude "
expect "" "klaricom --shard "
expect "/C;/H;/Q;C:;E:;" "klaricom --drive E=games --report-only "
expect "/C;/H;/Q;C:;E:;" "klaricom --drive E:=games --jobs 2 "
expect "/Q;" "klaricom C: /q"
expect "/C;/H;/Q;C:;" "klaricom --progress -- "
exit $failed
