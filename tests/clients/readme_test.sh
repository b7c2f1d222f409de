#!/usr/bin/env bash
# README's commands as a new user meets them, taken from README.md itself: each block of
# lines indented by four spaces in a section (a continuation line with its trailing
# backslash is part of its command) runs as one bash script that stops at the first command
# that fails, typed by an ordinary user with sudo rights in a fresh minimal Debian 12, in a
# copy of this working tree. The user installs the program as Installing says, from the
# package and from source, and removes both as Removing says; then runs the `./dev run` of
# "Two commands" with README's address on a machine with no xe GPU there, and its
# `./dev test` as far as the install and the build (DEV_TEST_STOP_AFTER_BUILD=1: the tests
# themselves do not run inside a test). Each phase says how long it took, for README's
# figures. The root is the shared Debian base (the fixture debian_base) extracted into the
# scratch directory; every command runs in it through systemd-nspawn, which shares this
# machine's network (apt reaches Debian's archive through it, with this machine's
# resolv.conf copied in) and takes its mounts away with it. Needs root, BUILD_DIR,
# SOURCE_DIR and the network to Debian's archive.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/debian.sh"
source "$(dirname "$0")/lib/readme.sh"
require_root
require_command systemd-nspawn tar
base=$(debian_base_tar)

root=$scratch/root
# The container's name and host name; the process id keeps two runs apart.
machine=vizozuri-readme-$$
user=alice
clone=/home/$user/vizozuri

# in_root NSPAWN_OPTION... COMMAND...: COMMAND in the root (as root unless --user says
# otherwise), its input empty and its output and errors plain pipes, not a terminal, in a
# session of its own that the test ends should it end first, and in a cgroup of its own
# (lib/debian.sh's nspawn_cgroup says why); the status is COMMAND's. A run that is over is
# forgotten, so that no later process given its id is ended in its stead.
in_root() {
  local pid status=0 cgroup
  cgroup=$(nspawn_cgroup) || return 1
  (join_cgroup "$cgroup" && exec setsid systemd-nspawn --quiet --directory="$root" \
    --machine="$machine" --register=no --keep-unit --console=pipe "$@") </dev/null &
  pid=$!
  started_by "$pid"
  wait "$pid" || status=$?
  unset 'started[-1]'
  remove_cgroup "$cgroup"
  return "$status"
}
as_user() { in_root --user="$user" --chdir="$clone" "$@"; }
# succeeds_in_root, succeeds_as_user COMMAND...: whether COMMAND succeeds there, said by its
# status alone.
succeeds_in_root() { in_root "$@" >/dev/null 2>&1; }
succeeds_as_user() { as_user "$@" >/dev/null 2>&1; }

# errors_of FILE: what a command in the root wrote to its standard error, without the note
# that nspawn adds on leaving when this machine's /run is not a tmpfs.
errors_of() {
  grep -vxF "Attempted to remove disk file system under \"/run/systemd/nspawn/propagate/$machine\", and we can't allow that." \
    "$1" || true
}

indented() { sed 's/^/    /'; }

# run_block NAME BLOCK [NSPAWN_OPTION...]: README's BLOCK run by the user in the clone; its
# output in $scratch/NAME.out, its errors in $scratch/NAME.err, its status in blockStatus.
run_block() {
  local name=$1 block=$2 began=$SECONDS
  shift 2
  echo "README's block, run by $user:"
  indented <<<"$block"
  blockStatus=0
  as_user "$@" bash -euo pipefail -c "$block" >"$scratch/$name.out" 2>"$scratch/$name.err" ||
    blockStatus=$?
  echo "  status $blockStatus, in $((SECONDS - began)) s"
}

# show_block NAME: the end of what the block wrote, for a block that did not do as README says.
show_block() {
  echo "  its output ends with:"
  tail -n 15 "$scratch/$1.out" | indented
  echo "  its errors end with:"
  errors_of "$scratch/$1.err" | tail -n 40 | indented
}

# run_block_to_success NAME BLOCK [NSPAWN_OPTION...]: run_block, where a block that fails
# ends the test, since what comes after builds on it.
run_block_to_success() {
  run_block "$@"
  if [ "$blockStatus" -eq 0 ]; then
    echo "ok: the block succeeds"
    return 0
  fi
  echo "FAIL: README's block ended with status $blockStatus:"
  indented <<<"$2"
  show_block "$1"
  failures=$((failures + 1))
  finish
}

# shellcheck disable=SC2016 # dpkg-query's fields
package_status() { in_root dpkg-query -W -f='${Status}' vizozuri 2>/dev/null || true; }
# shellcheck disable=SC2016
installed_packages() { in_root dpkg-query -W -f='${db:Status-Abbrev}\n' 2>/dev/null | grep -c '^ii'; }

# phase_took NAME BEGAN: how long the phase took, and what the root then holds.
phase_took() {
  echo "== $1 took $((SECONDS - $2)) s; the root now holds $(installed_packages) packages," \
    "$(du -sm "$root" | cut -f1) MB"
}

# README's blocks, read before anything is made: a section without them fails at once.
the_readme_has_its_blocks() {
  readme_blocks Installing
  installing=("${blocks[@]}")
  readme_blocks Removing
  removing=("${blocks[@]}")
  readme_blocks "Two commands"
  runBlock=$(block_of "./dev run" "${blocks[@]}") || runBlock=""
  testBlock=$(block_of "./dev test" "${blocks[@]}") || testBlock=""
  check "README's Installing has command blocks" test ${#installing[@]} -gt 0
  check "README's Removing has command blocks" test ${#removing[@]} -gt 0
  check "README's Two commands has one block that runs ./dev run" test -n "$runBlock"
  check "README's Two commands has one block that runs ./dev test" test -n "$testBlock"
  [ "$failures" -eq 0 ] || finish
  # The address README monitors: its PMU directory, which is missing here.
  local words
  read -r -a words <<<"$runBlock"
  address=${words[2]:-}
  pmu=/sys/bus/event_source/devices/xe_${address//:/_}
  if [ -e "$pmu" ]; then
    skip_or_fail "this machine has an xe GPU at README's address $address, so ./dev run would monitor it"
  fi
}

# A fresh Debian 12 as its administrator leaves it: git and sudo installed, apt answered yes
# (a user at a terminal answers its question; the test has none), an ordinary user with a
# home and sudo rights without a password, and that user's clone of the project.
a_fresh_debian_with_a_user() {
  local began=$SECONDS ids
  mkdir "$root"
  tar -C "$root" -xf "$base"
  # Named as an installed system names itself, so that sudo finds its own host.
  echo "$machine" >"$root/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$machine" >"$root/etc/hosts"
  echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90assume-yes"
  if ! in_root bash -euo pipefail -c "apt-get -q update &&
      DEBIAN_FRONTEND=noninteractive apt-get -q install --no-install-recommends git sudo &&
      useradd --create-home --uid 1000 --shell /bin/bash $user" >"$scratch/root.log" 2>&1; then
    echo "FAIL: the root could not be made ready (apt through nspawn's resolv.conf, git, sudo, the user):"
    errors_of "$scratch/root.log" | tail -n 20
    exit 1
  fi
  echo "ok: apt in the root reaches Debian's archive and installs git and sudo"
  printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\n' "$user" >"$root/etc/sudoers.d/$user"
  chmod 440 "$root/etc/sudoers.d/$user"
  # The working tree as ./dev package copies it: no build directory, no Git data.
  mkdir "$root$clone"
  "$SOURCE_DIR/tools/copy-source" "$root$clone"
  ids=$(awk -F: -v user="$user" '$1 == user { print $3 ":" $4 }' "$root/etc/passwd")
  chown -R "$ids" "$root$clone"
  check "the user may use sudo, without a password" succeeds_as_user sudo -n true
  expect_eq "the user owns the clone" "$(as_user stat -c %U "$clone/README.md" 2>/dev/null)" "$user"
  phase_took "making the root" "$began"
}

# usage_is BINARY: the binary runs, and without an address says how to call it.
usage_is() {
  local status=0
  as_user "$1" >/dev/null 2>"$scratch/usage.err" || status=$?
  expect_eq "$1 runs: without an address, status 1" "$status" 1
  expect_eq "and its usage" "$(errors_of "$scratch/usage.err")" "Usage: $1 <pci_address>"
}

installing_gives_the_programs_and_their_manual() {
  local began=$SECONDS i
  echo "## README's Installing"
  for i in "${!installing[@]}"; do
    run_block_to_success "installing-$((i + 1))" "${installing[i]}"
  done
  expect_eq "the package is installed" "$(package_status)" "install ok installed"
  usage_is /usr/bin/ViZozuri
  usage_is /usr/local/bin/ViZozuri
  check "the package's man page is there" succeeds_in_root test -s /usr/share/man/man1/ViZozuri.1.gz
  check "the source install's man page is there" succeeds_in_root test -s /usr/local/share/man/man1/ViZozuri.1.gz
  check "the system user vizozuri was made" succeeds_in_root getent passwd vizozuri
  phase_took "Installing" "$began"
}

purged() { [ -z "$1" ] || [[ $1 == *" not-installed" ]]; }
removing_leaves_nothing_of_ours() {
  local began=$SECONDS i status
  echo "## README's Removing"
  for i in "${!removing[@]}"; do
    run_block_to_success "removing-$((i + 1))" "${removing[i]}"
  done
  status=$(package_status)
  # Purged, dpkg knows the package no more, or knows it as not installed.
  check "the package is purged (dpkg: \"$status\")" purged "$status"
  expect_eq "no file named like ours is left in /usr/local" \
    "$(in_root find /usr/local -name '*izozuri*' 2>/dev/null)" ""
  phase_took "Removing" "$began"
}

# ./dev run with README's address, where this machine has no GPU: the monitor's own message,
# then ./dev naming the xe GPUs that are here, or saying there is none and what to try.
dev_run_says_what_is_here() {
  local began=$SECONDS found=() name guidance said
  echo "## README's ./dev run, with no xe GPU at $address"
  run_block dev-run "$runBlock"
  for name in /sys/bus/event_source/devices/xe_*; do
    [ -e "$name" ] || continue
    name=${name##*/xe_}
    found+=("${name//_/:}")
  done
  if [ ${#found[@]} -gt 0 ]; then
    guidance="./dev: the xe GPUs here are at: ${found[*]}"
  else
    guidance=$(printf '%s\n' "./dev: there is no xe GPU here (no xe_* PMU in /sys/bus/event_source/devices)." \
      "./dev: to see ViZozuri at work without one, run ./dev try-simulated")
  fi
  local message="Device directory \"$pmu\" does not exist"
  expect_eq "it ends with the monitor's status 1" "$blockStatus" 1
  said=$(errors_of "$scratch/dev-run.err" | grep -m 1 -A "$(wc -l <<<"$guidance")" -xF "$message" || true)
  expect_eq "the monitor's message, then ./dev's guidance" "$said" "$message"$'\n'"$guidance"
  [ "$said" = "$message"$'\n'"$guidance" ] || show_block dev-run
  phase_took "./dev run" "$began"
}

# ./dev test installs, through sudo, everything the tests use, and builds them; it stops there.
dev_test_installs_and_builds() {
  local began=$SECONDS
  echo "## README's ./dev test, as far as its install and build"
  run_block_to_success dev-test "$testBlock" --setenv=DEV_TEST_STOP_AFTER_BUILD=1
  check "it says it stopped before the tests" grep -qxF \
    "=== installed and built; stopping before the tests (DEV_TEST_STOP_AFTER_BUILD=1)" "$scratch/dev-test.err"
  check "build/ holds the unit tests, built and runnable" \
    succeeds_as_user build/tests/unit_tests --gtest_list_tests
  check "and no test ran" succeeds_as_user test ! -e build/Testing/Temporary/LastTest.log
  phase_took "./dev test's install and build" "$began"
}

the_readme_has_its_blocks
a_fresh_debian_with_a_user
installing_gives_the_programs_and_their_manual
removing_leaves_nothing_of_ours
dev_run_says_what_is_here
dev_test_installs_and_builds
expect_eq "nothing is left mounted in the root" "$(awk -v root="$root" 'index($2, root) == 1' /proc/self/mounts)" ""
finish
