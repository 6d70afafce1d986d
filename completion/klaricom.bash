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

  local options="--drive --jobs --report-only --infected-only --exclude --exclude-dir --include
    --no-archives --by-name --archive-depth --unpack-limit --backup --log --log-append --shard --progress
    --no-progress --files-from --null --state --help --version --"
  # One name a line, so that a name with blanks stays one reply; readline
  # quotes it where -o filenames is on.
  _klaricom_names() { mapfile -t COMPREPLY < <(compgen "$1" -- "$2"); }

  case $prev in
    --backup)
      _klaricom_names -d "$cur"
      compopt -o filenames 2>/dev/null
      return ;;
    --log | --log-append | --files-from | --state)
      _klaricom_names -f "$cur"
      [[ - == "$cur"* ]] && COMPREPLY+=(-)
      compopt -o filenames 2>/dev/null
      return ;;
    --jobs | --archive-depth | --unpack-limit | --shard | --exclude | --exclude-dir | --include)
      return ;;
    --drive)
      # X=PATH or X:=PATH: a letter first, then a file or directory after the "=".
      if [[ $cur == ?=* || $cur == ?:=* ]]; then
        local lead=${cur%%=*}= path=${cur#*=}
        _klaricom_names -f "$path"
        # Readline replaces only what follows the last "=" when "=" breaks words.
        if [[ $COMP_WORDBREAKS != *=* ]]; then
          local i
          for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$lead${COMPREPLY[i]}; done
        fi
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
      --) dos=1; break ;;
      --drive) [[ ${words[i+1]} == [A-Za-z]=* || ${words[i+1]} == [A-Za-z]:=* ]] &&
        letters+=" ${words[i+1]:0:1}"; ((i++)) ;;
      --drive=[A-Za-z]=* | --drive=[A-Za-z]:=*) letters+=" ${words[i]:8:1}" ;;
      # The options that take the next word as their value.
      --jobs | --exclude | --exclude-dir | --include | --archive-depth | --unpack-limit | \
        --backup | --log | --log-append | --shard | --files-from | --state) ((i++)) ;;
      --*) ;;
      *) dos=1; break ;;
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
