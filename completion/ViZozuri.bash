# bash completion for ViZozuri and vizozuri-engines: the PCI addresses of the xe PMUs
# present, such as 0000:03:00.0 for /sys/bus/event_source/devices/xe_0000_03_00.0, for the one
# argument. Installed under each program's name, where bash-completion's loader looks for it.
_ViZozuri() {
    local cur prev words cword
    # bash splits words at ':'; complete the whole address all the same.
    _init_completion -n : || return
    [[ $cword -eq 1 ]] || return
    local directory name addresses=()
    for directory in /sys/bus/event_source/devices/xe_*; do
        name=${directory##*/xe_}
        [[ $name =~ ^[0-9a-fA-F]{4}_[0-9a-fA-F]{2}_[0-9a-fA-F]{2}\.[0-9a-fA-F]$ ]] &&
            addresses+=("${name//_/:}")
    done
    mapfile -t COMPREPLY < <(compgen -W "${addresses[*]}" -- "$cur")
    __ltrim_colon_completions "$cur"
} &&
    complete -F _ViZozuri ViZozuri vizozuri-engines
