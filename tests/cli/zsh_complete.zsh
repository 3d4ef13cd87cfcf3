#!/usr/bin/zsh -f
# zsh_complete.zsh DIR LINE: the matches zsh's completion offers for LINE
# typed at an interactive prompt and a tab pressed, with the completion
# functions in DIR first on fpath; one match a line, sorted. The shell runs
# on a pseudo-terminal of its own (zpty), with no start-up files.
zmodload zsh/zpty || exit 1
dir=$1 typed=$2
zpty z zsh -f -i || exit 1
zpty -w z "PS1=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
# Every match added is printed, marked, as well as offered. The marker is
# split in the text sent, so the shell's echo of this line never shows it.
zpty -w z 'compadd () { local -a __m; builtin compadd -O __m "$@"; (( $#__m )) && print -r -l -- "<""m>"${^__m}; builtin compadd "$@" }'
zpty -w z "zstyle ':completion:*' list-prompt ''; zstyle ':completion:*' menu no"
zpty -w z "finish () { zle kill-whole-line; print; print '<''done>' }; zle -N finish; bindkey '^X' finish"
# The line, a tab, and ^X to end it once the completion ran.
zpty -n -w z "$typed"$'\t\x18'
out="" idle=0
while (( idle < 200 )) && [[ $out != *'<done>'* ]]; do
  if zpty -r -t z chunk; then out+=$chunk; else sleep 0.05; (( idle++ )); fi
done
zpty -d z
[[ $out == *'<done>'* ]] || { print -u2 "zsh did not finish completing '$typed'"; exit 1 }
print -r -- "$out" | tr -d '\r' | grep -ao '<m>.*' | sed 's/^<m>//' | LC_ALL=C sort -u
