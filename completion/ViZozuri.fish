# fish completion for ViZozuri and vizozuri-engines: the PCI addresses of the xe PMUs present,
# such as 0000:03:00.0 for /sys/bus/event_source/devices/xe_0000_03_00.0, for the one argument.
# Installed under each program's name, where fish's loader looks for it.
function __vizozuri_addresses
    for directory in /sys/bus/event_source/devices/xe_*
        set -l name (string replace -r '^.*/xe_' '' -- $directory)
        string match -qr '^[0-9a-fA-F]{4}_[0-9a-fA-F]{2}_[0-9a-fA-F]{2}\.[0-9a-fA-F]$' -- $name
        and string replace -a _ : -- $name
    end
end

for program in ViZozuri vizozuri-engines
    complete -c $program -f
    complete -c $program -n 'test (count (commandline -opc)) -eq 1' -a '(__vizozuri_addresses)' -d 'xe GPU'
end
