#!/usr/bin/env bash
# The completion file loads in bash and completes what a user types: host
# options, drive letters and paths after --drive, and the DOS words after them.
set -u
source /usr/share/bash-completion/bash_completion
source "$1/completion/klaricom.bash"
complete -p klaricom >/dev/null || { echo "completion not registered"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/games" && touch "$scratch/games.zip" "$scratch/other"
cd "$scratch" || exit 1
failed=0
# A command line as typed, then what must come back; the words are split as
# bash splits them, at blanks and at "=" and ":".
expect() {
  local want=$1 line=$2 token
  COMP_WORDS=()
  for token in $line; do
    while [[ $token =~ ^([^=:]*)([=:])(.*)$ ]]; do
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
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  if [ "$got" != "$want" ]; then
    echo "FAILED: '$line' gave '$got', wanted '$want'"
    failed=1
  fi
}
expect "--report-only " "klaricom --re"
expect "--backup " "klaricom --ba"
expect "D= " "klaricom --drive D"
expect "games games.zip " "klaricom --drive D=ga"
expect "games " "klaricom --backup ga"
expect "other " "klaricom --log o"
expect "- games games.zip other " "klaricom --log "
expect "- games games.zip other " "klaricom --files-from "
expect "/C /H /Q C: " "klaricom --files-from other "
expect "/C /H /Q C: E: " "klaricom --drive E=games --report-only "
expect "/Q " "klaricom C: /q"
exit $failed
