# bash completion for klaricom: host options, file names after those that
# take a path, and after them the DOS words (switches and mapped drives).

_klaricom() {
  local cur prev words cword
  _init_completion -n =: 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }

  local options="--drive --report-only --no-archives --archive-depth --unpack-limit
    --backup --log --jobs --files-from --null --state --help --version --"

  case $prev in
    --backup)
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
    --log | --files-from | --state)
      COMPREPLY=($(compgen -f -- "$cur") $(compgen -W "-" -- "$cur"))
      return ;;
    --jobs | --archive-depth | --unpack-limit)
      return ;;
    --drive)
      # X=PATH: a letter first, then a file or directory after the "=".
      if [[ $cur == ?=* ]]; then
        local letter=${cur%%=*} path=${cur#?=}
        COMPREPLY=($(compgen -f -- "$path"))
        # Readline replaces only what follows the last "=" when "=" breaks words.
        [[ $COMP_WORDBREAKS == *=* ]] || COMPREPLY=("${COMPREPLY[@]/#/$letter=}")
        compopt -o filenames 2>/dev/null
      else
        COMPREPLY=($(compgen -W "$(printf '%s= ' {A..Z})" -- "${cur^^}"))
        compopt -o nospace 2>/dev/null
      fi
      return ;;
  esac

  # Host options only lead; once a DOS word or "--" is seen, DOS words follow.
  local i dos=0 letters="C"
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --) dos=1 ;;
      --drive) [[ ${words[i+1]} == [A-Za-z]=* ]] && letters+=" ${words[i+1]:0:1}" ;;
      --drive=[A-Za-z]=*) letters+=" ${words[i]:8:1}" ;;
      --backup | --log | --jobs | --archive-depth | --unpack-limit | --files-from | --state) ((i++)) ;;
      --*) ;;
      *) dos=1 ;;
    esac
  done
  local drives="" letter
  for letter in ${letters^^}; do drives+=" $letter:"; done
  if ((dos == 0)) && [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "/H /Q /C $drives" -- "${cur^^}"))
  fi
}
complete -F _klaricom klaricom
