#!/usr/bin/env bash
# Completion of the one argument of ViZozuri and vizozuri-engines in bash, zsh and fish,
# installed where each shell's loader looks, in a private mount namespace whose PMU directory
# holds xe PMUs at two addresses, an i915 PMU and a cpu PMU. bash is called directly (its words
# split at ':', as bash splits them) and through a real terminal in tmux with a real Tab; zsh
# through tmux; fish with complete -C. Then each shell's list of addresses in a PMU directory
# holding an xe_ PMU for each case of tests/cases/pci_addresses.txt: the valid ones alone.
# Needs root and SOURCE_DIR, VIZOZURI (the monitor, and vizozuri-engines beside it, must be on
# PATH for fish to load their completion).
source "$(dirname "$0")/lib.sh"
require_root
require_command bash zsh fish tmux unshare ps
[ -f /usr/share/bash-completion/bash_completion ] || skip_or_fail "bash-completion is not installed"

pmus="xe_0000_03_00.0 xe_0000_0a_1f.7 i915 cpu"
fixture=()
for pmu in $pmus; do fixture+=("$pmu=$simulated_pmu_type"); done
in_fixture() { "$pmu_fixture" "${fixture[@]}" -- "$@"; }

# The completions where the packages put them, under an XDG data directory of the test's.
share=$scratch/share
mkdir -p "$share/bash-completion/completions" "$share/zsh/vendor-completions" \
  "$share/fish/vendor_completions.d" "$scratch/home"
for program in ViZozuri vizozuri-engines; do
  cp "$SOURCE_DIR/completion/ViZozuri.bash" "$share/bash-completion/completions/$program"
  cp "$SOURCE_DIR/completion/ViZozuri.fish" "$share/fish/vendor_completions.d/$program.fish"
done
cp "$SOURCE_DIR/completion/_ViZozuri" "$share/zsh/vendor-completions/_ViZozuri"
environment=(env -i HOME="$scratch/home" TERM=xterm PATH="$(dirname "$VIZOZURI"):/usr/bin:/bin"
  XDG_DATA_DIRS="$share:/usr/share")

echo "## bash, the completion function"
# complete LINE WORDS...: the candidates for the last word, as bash splits it at ':', from
# the function that the loader finds for the command (the first word).
complete_bash() {
  in_fixture "${environment[@]}" bash -c '
    source /usr/share/bash-completion/bash_completion
    _completion_loader "$2"
    function=$(complete -p "$2" | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
    COMP_LINE=$1 COMP_POINT=${#1}
    shift
    COMP_WORDS=("$@") COMP_CWORD=$(($# - 1))
    "${function:-no_completion_loaded}"
    printf "%s\n" "${COMPREPLY[@]}" | sort' bash "$@"
}
expect_eq "no word yet" "$(complete_bash "ViZozuri " ViZozuri "")" $'0000:03:00.0\n0000:0a:1f.7'
expect_eq "a word with a colon, completed after it" \
  "$(complete_bash "ViZozuri 0000:0a" ViZozuri 0000 : 0a)" "0a:1f.7"
expect_eq "a word ending in a colon" "$(complete_bash "ViZozuri 0000:" ViZozuri 0000 :)" \
  $'03:00.0\n0a:1f.7'
expect_eq "nothing for a second argument" \
  "$(complete_bash "ViZozuri 0000:03:00.0 " ViZozuri 0000 : 03 : 00.0 "")" ""
expect_eq "vizozuri-engines, its own file loaded" \
  "$(complete_bash "vizozuri-engines 0000:0a" vizozuri-engines 0000 : 0a)" "0a:1f.7"

# In tmux: type TEXT and a Tab in a fresh shell, and read the screen.
socket=$scratch/tmux.sock
tmux_shell() {
  in_fixture "${environment[@]}" tmux -S "$socket" new-session -d -x 100 -y 12 "$@"
  started_by "$(tmux -S "$socket" display-message -p '#{pid}')"
}
screen() { tmux -S "$socket" capture-pane -p | sed -e 's/ *$//' -e '/^$/d'; }
prompt_shown() { screen | grep -q '^\$'; }
shows() { [ "$(screen)" = "$1" ]; }
type_and_tab() {
  wait_until 10 prompt_shown || true
  tmux -S "$socket" send-keys "$1" Tab
}

echo "## bash, through a terminal"
printf '%s\n' 'source /usr/share/bash-completion/bash_completion' "PS1='\$ '" >"$scratch/bashrc"
tmux_shell bash --noprofile --rcfile "$scratch/bashrc" -i
type_and_tab "ViZozuri 0000:0a"
check "Tab completes the address" wait_until 10 shows '$ ViZozuri 0000:0a:1f.7'
echo "screen: $(screen)"
tmux -S "$socket" kill-server

echo "## zsh, through a terminal"
mkdir "$scratch/zsh"
printf '%s\n' "fpath=($share/zsh/vendor-completions \$fpath)" 'autoload -Uz compinit' \
  'compinit -u -D' "PS1='\$ '" >"$scratch/zsh/.zshrc"
tmux_shell env ZDOTDIR="$scratch/zsh" zsh -i
type_and_tab "ViZozuri 0000:0a"
check "Tab completes the address" wait_until 10 shows '$ ViZozuri 0000:0a:1f.7'
echo "screen: $(screen)"
# The first Tab inserts the common prefix, the second lists the candidates.
tmux -S "$socket" send-keys C-u "ViZozuri 0" Tab
wait_until 10 shows '$ ViZozuri 0000:0' || true
tmux -S "$socket" send-keys Tab
both() { screen | grep -q '^0000:03:00.0 *0000:0a:1f.7$'; }
check "an ambiguous prefix lists both addresses and nothing else" wait_until 10 both
echo "screen: $(screen)"
tmux -S "$socket" send-keys C-u "ViZozuri 0000:03:00.0 " Tab
check "nothing for a second argument" wait_until 10 shows '$ ViZozuri 0000:03:00.0'
tmux -S "$socket" send-keys C-u "vizozuri-engines 0000:0a" Tab
check "Tab completes vizozuri-engines' address" wait_until 10 shows '$ vizozuri-engines 0000:0a:1f.7'
tmux -S "$socket" kill-server

echo "## fish"
complete_fish() { in_fixture "${environment[@]}" fish -c "complete -C'$1'" | cut -f1 | sort; }
expect_eq "no word yet" "$(complete_fish "ViZozuri ")" $'0000:03:00.0\n0000:0a:1f.7'
expect_eq "a prefix with a colon" "$(complete_fish "ViZozuri 0000:0a")" "0000:0a:1f.7"
expect_eq "nothing for a second argument" "$(complete_fish "ViZozuri 0000:03:00.0 ")" ""
expect_eq "vizozuri-engines, its own file loaded" "$(complete_fish "vizozuri-engines 0000:0a")" \
  "0000:0a:1f.7"

echo "## the shared address table"
# A PMU for each case that can name a directory; the valid ones are what each shell offers.
fixture=() offered=()
while IFS= read -r line; do
  [[ -z $line || $line == '#'* ]] && continue
  verdict=${line%% *} text=${line#"${line%% *}"}
  text=${text# }
  [[ $text == */* ]] && continue
  fixture+=("xe_${text//:/_}=$simulated_pmu_type")
  [ "$verdict" = valid ] && offered+=("$text")
done <"$SOURCE_DIR/tests/cases/pci_addresses.txt"
expected=$(printf '%s\n' "${offered[@]}" | LC_ALL=C sort)
check "the table has valid addresses and PMUs that are not" \
  test "${#offered[@]}" -gt 0 -a "${#fixture[@]}" -gt "${#offered[@]}"
expect_eq "bash offers the valid addresses alone" \
  "$(complete_bash "ViZozuri " ViZozuri "" | LC_ALL=C sort)" "$expected"
expect_eq "fish offers the valid addresses alone" \
  "$(complete_fish "ViZozuri " | LC_ALL=C sort)" "$expected"
# zsh's list from the script's own function, with the completion system's two calls stood in
# for: _wanted prints the array that compadd would be given, _arguments does nothing.
zsh_addresses() {
  in_fixture "${environment[@]}" zsh -f -c '
    _arguments() { :; }
    _wanted() { print -rl -- "${(@P)${@[-1]}}"; }
    source "$1"
    _ViZozuri_addresses' zsh "$share/zsh/vendor-completions/_ViZozuri"
}
expect_eq "zsh offers the valid addresses alone" "$(zsh_addresses | LC_ALL=C sort)" "$expected"
finish
