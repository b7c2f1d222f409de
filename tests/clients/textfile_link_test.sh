#!/usr/bin/env bash
# vizozuri-textfile-link, root's step of the service: the link and the instance's file it
# makes in the textfile directory, what it refuses to touch, what --remove removes, and a
# directory swapped for a link. Needs TEXTFILE_LINK (the built binary).
source "$(dirname "$0")/lib.sh"
link=${TEXTFILE_LINK:?}

address=0000:03:00.0
name=vizozuri_0000_03_00.0.prom service=vizozuri_0000_03_00.0.service.prom
serviceText='# HELP vizozuri_gpu_service_info An instance of vizozuri-prometheus@.service is there for the GPU; its figures belong in the file named for its address.
# TYPE vizozuri_gpu_service_info gauge
vizozuri_gpu_service_info{pci_address="0000:03:00.0"} 1'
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

echo "## Making and removing the link and the instance's file"
made="$name $figures/$name
$service file"
# The unit's umask is 077; node_exporter reads as a user of its own.
status=0
out=$(umask 077 && "$link" "$address" "$dir" "$figures" 2>&1) || status=$?
expect_eq "made: status and output" "$status $out" "0 "
expect_eq "made: the link to the figures' file, and the instance's file" "$(entries)" "$made"
expect_eq "the instance's file: one series naming the GPU" "$(cat "$dir/$service")" "$serviceText"
expect_eq "the instance's file: readable by all, whatever the umask" "$(stat -c %a "$dir/$service")" 644
run_link "$address" "$dir" "$figures"
expect_eq "the same link and file already there are kept" "$status $out $(entries)" "0  $made"
run_link --remove "$address" "$dir" "$figures"
expect_eq "removed: status and output" "$status $out" "0 "
expect_eq "removed: nothing is left" "$(entries)" ""
run_link --remove "$address" "$dir" "$figures"
expect_eq "removing again is no error" "$status $out" "0 "

echo "## A name that is not ours is left alone, and nothing of ours is left beside it"
# NAME @ WHAT IS PLANTED THERE, each refused with its message; a FIFO must not block the step.
# shellcheck disable=SC2016 # expanded by the loop below
while IFS=@ read -r at planted; do
  eval "at=$at"
  eval "$planted"
  before=$(entries)
  run_link "$address" "$dir" "$figures"
  if [ "$at" = "$name" ]; then
    said="is not a link to \"$figures/$name\"; not touching it"
  else
    said="is not ours; not touching it"
  fi
  expect_eq "planted ($planted): refused" "$status $out" \
    "1 vizozuri-textfile-link: \"$dir/$at\" is there and $said"
  expect_eq "planted ($planted): nothing else is left" "$(entries)" "$before"
  run_link --remove "$address" "$dir" "$figures"
  expect_eq "planted ($planted): --remove leaves it" "$status $out $(entries)" "0  $before"
  rm -r "${dir:?}/$at"
done <<'PLANTED'
$name@printf "node_load1 1\n" >"$dir/$name"
$name@ln -s /etc/passwd "$dir/$name"
$name@ln -s "$figures/other.prom" "$dir/$name"
$name@mkdir "$dir/$name"
$service@printf "node_load1 1\n" >"$dir/$service"
$service@printf "%s\nnode_load1 1\n" "$serviceText" >"$dir/$service"
$service@printf "%s\n" "$serviceText" >"$scratch/ours" && ln -s "$scratch/ours" "$dir/$service"
$service@mkfifo "$dir/$service"
$service@mkdir "$dir/$service"
PLANTED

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
