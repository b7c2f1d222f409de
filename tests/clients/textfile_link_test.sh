#!/usr/bin/env bash
# vizozuri-textfile-link, root's step of the service: the link it makes in the textfile
# directory, what it refuses to touch, what --remove removes, and a directory swapped for a
# link. Needs TEXTFILE_LINK (the built binary).
source "$(dirname "$0")/lib.sh"
link=${TEXTFILE_LINK:?}

address=0000:03:00.0
name=vizozuri_0000_03_00.0.prom
dir=$scratch/textfiles figures=/run/vizozuri-textfile/$address
mkdir "$dir"
usage="Usage: vizozuri-textfile-link [--remove] <pci_address> <textfile_directory> <figures_directory>"

# run_link ARGS...: sets status and out (stdout and stderr).
run_link() {
  status=0
  out=$("$link" "$@" 2>&1) || status=$?
}
# entries: what the textfile directory holds, a name and what a link says each.
entries() {
  local entry
  for entry in "$dir"/* "$dir"/.*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    case ${entry##*/} in . | ..) continue ;; esac
    printf '%s %s\n' "${entry##*/}" "$(readlink "$entry" || echo file)"
  done
}

echo "## Arguments"
for args in "" "$address $dir" "--remove $address $dir" "$address $dir $figures extra" \
  "$address $dir relative/figures" "$address '' $figures"; do
  eval "run_link $args"
  expect_eq "arguments '$args': status" "$status" 2
  expect_eq "arguments '$args': usage" "$out" "$usage"
done
# A unit's instance name escaped by systemd (an alias of the same GPU) is no address.
for bad in 0000:03:00 '0000\x3a03\x3a00.0'; do
  for remove in "" --remove; do
    run_link $remove "$bad" "$dir" "$figures"
    expect_eq "address '$bad' $remove: status and message" "$status $out" \
      "2 vizozuri-textfile-link: invalid PCI address \"${bad//\\/\\\\}\""
  done
done
check "no argument error touches the directory" test -z "$(entries)"

echo "## Making and removing the link"
run_link "$address" "$dir" "$figures"
expect_eq "made: status and output" "$status $out" "0 "
expect_eq "made: the one link, to the figures' file" "$(entries)" "$name $figures/$name"
run_link "$address" "$dir" "$figures"
expect_eq "the same link already there is kept" "$status $out $(entries)" "0  $name $figures/$name"
run_link --remove "$address" "$dir" "$figures"
expect_eq "removed: status and output" "$status $out" "0 "
expect_eq "removed: nothing is left" "$(entries)" ""
run_link --remove "$address" "$dir" "$figures"
expect_eq "removing again is no error" "$status $out" "0 "

echo "## A name that is not its link is left alone"
# shellcheck disable=SC2016 # expanded by the loop below
for planted in 'printf "node_load1 1\n" >"$dir/$name"' 'ln -s /etc/passwd "$dir/$name"' \
  'ln -s "$figures/other.prom" "$dir/$name"' 'mkdir "$dir/$name"'; do
  eval "$planted"
  before=$(entries)
  run_link "$address" "$dir" "$figures"
  expect_eq "planted ($planted): refused" "$status $out" \
    "1 vizozuri-textfile-link: \"$dir/$name\" is there and is not a link to \"$figures/$name\"; not touching it"
  run_link --remove "$address" "$dir" "$figures"
  expect_eq "planted ($planted): --remove leaves it" "$status $out $(entries)" "0  $before"
  rm -r "${dir:?}/$name"
done

echo "## The directory is not there, or is a link"
mkdir "$scratch/root-owned"
ln -s "$scratch/root-owned" "$scratch/swapped"
for what in "missing No such file or directory" "swapped Not a directory"; do
  for remove in "" --remove; do
    # shellcheck disable=SC2086 # no word when empty
    run_link $remove "$address" "$scratch/${what%% *}" "$figures"
    expect_eq "${what%% *} $remove: refused" "$status $out" \
      "1 vizozuri-textfile-link: cannot open \"$scratch/${what%% *}\": ${what#* }"
  done
done
check "the link's target is untouched" test -z "$(ls -A "$scratch/root-owned")"
finish
