# shellcheck shell=bash
# Debian roots for the client tests, sourced after lib.sh: the mirror, roots made with
# mmdebstrap, the bases a run shares, the package a run builds, and a Debian booted with
# systemd-nspawn.

# boot_debian ROOT NSPAWN_OPTION...: boots the Debian root with systemd-nspawn on a private
# network, in a session of its own, and waits until its systemd runs (its process ids are in nspawn and leader); in_debian
# COMMAND... then runs in every namespace of the container, and shut_down_debian ends it.
boot_debian() {
  booted_cgroup=$(nspawn_cgroup) || exit 1
  (join_cgroup "$booted_cgroup" && exec setsid systemd-nspawn --quiet --directory="$1" --boot \
    --private-network --register=no --keep-unit --console=passive "${@:2}") \
    >"$scratch/nspawn.log" 2>&1 </dev/null &
  nspawn=$!
  started_by "$nspawn"
  wait_until 30 container_started || { echo "FAIL: the container did not start"; cat "$scratch/nspawn.log"; exit 1; }
  if ! wait_until 60 container_booted; then
    echo "FAIL: the container did not boot; its state: $(in_debian systemctl is-system-running 2>&1)"
    in_debian systemctl list-jobs --no-pager 2>&1 | head -n 20
    echo "its console's end:"
    tail -n 30 "$scratch/nspawn.log"
    exit 1
  fi
  echo "ok: the container boots"
}
# container_init: the container's systemd, the child of nspawn in a PID namespace of its own.
# nspawn's first child, still in ours, forks it and exits: taking that one would race.
container_init() {
  local child namespace
  for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
    namespace=$(readlink /proc/"$child"/ns/pid 2>/dev/null) || continue
    [ "$namespace" = "$(readlink /proc/"$nspawn"/ns/pid)" ] || { echo "$child"; return; }
  done
}
container_started() { leader=$(container_init) && [ -n "$leader" ]; }
container_booted() { [[ "$(in_debian systemctl is-system-running 2>/dev/null)" =~ ^(running|degraded)$ ]]; }
container_ended() { ! kill -0 "$nspawn" 2>/dev/null; }
in_debian() { nsenter --target "$leader" --all "$@"; }
shut_down_debian() {
  kill -TERM "$nspawn"
  check "the container shuts down" wait_until 60 container_ended
  remove_cgroup "$booted_cgroup"
}
# nspawn_cgroup: makes a cgroup for one systemd-nspawn, beneath this process's in each
# hierarchy where nspawn places its container (the unified one, systemd's named v1 one, or
# both on a hybrid machine), and prints their paths, one a line. With --keep-unit nspawn takes
# the cgroup it runs in as its container's and makes payload and supervisor beneath it: two
# nspawns in one cgroup share them, and a booted Debian's systemd then takes the other
# container's processes for its own, and ends them as it likes.
nspawn_cgroup() {
  local cgroups=/sys/fs/cgroup made name hierarchy
  local -a hierarchies=()
  if [ "$(stat -f -c %T "$cgroups")" = cgroup2fs ]; then
    hierarchies=("$cgroups:0::")
  else
    [ "$(stat -f -c %T "$cgroups/unified" 2>/dev/null)" != cgroup2fs ] ||
      hierarchies+=("$cgroups/unified:0::")
    hierarchies+=("$cgroups/systemd:[0-9]*:name=systemd:")
  fi
  for hierarchy in "${hierarchies[@]}"; do
    # The hierarchy's directory, then this process's cgroup in it.
    made=${hierarchy%%:*}$(sed -n "s/^${hierarchy#*:}//p" /proc/self/cgroup)
    made=${made%/}
    if [ -z "${name:-}" ]; then
      made=$(mktemp -d "$made/vizozuri-nspawn.XXXXXX") || return 1
      name=${made##*/}
    else
      mkdir "$made/$name" || return 1
      made=$made/$name
    fi
    echo "$made"
  done
}
# join_cgroup CGROUPS: this (sub)shell becomes a member of each of nspawn_cgroup's cgroups,
# and so does what it executes.
join_cgroup() {
  local cgroup
  for cgroup in $1; do echo "$BASHPID" >"$cgroup/cgroup.procs" || return 1; done
}
# remove_cgroup CGROUPS: nspawn_cgroup's cgroups and those made beneath them, once their
# processes have ended.
remove_cgroup() {
  local cgroup
  for cgroup in $1; do
    [ -d "$cgroup" ] && find "$cgroup" -depth -type d -exec rmdir -- {} + 2>/dev/null || true
  done
}
# debian_mirror: tools/debian-mirror, the Debian archive that apt uses here.
debian_mirror() { "$tools/debian-mirror"; }
# debian_root SUITE TARGET [MMDEBSTRAP_OPTION...]: tools/make-debian-root's root; where apt
# names no Debian mirror, the test skips (and fails under CI).
debian_root() {
  local status=0
  "$tools/make-debian-root" "$@" || status=$?
  [ "$status" -ne 3 ] || skip_or_fail "a Debian root needs a Debian mirror"
  return "$status"
}
# debian_base_tar [KIND]: the path of a Debian 12 tarball that the fixture debian_base makes
# once per ctest run (tests/clients/debian_base.sh), minbase or systemd (minbase when none is
# named), for a test to extract into its scratch directory; says so and fails when it is not
# there (the fixture's setup failed, or the test ran without it). Needs BUILD_DIR.
debian_base_tar() {
  local tar=$BUILD_DIR/debian-base/bookworm-${1:-minbase}.tar
  if [ ! -f "$tar" ]; then
    echo "FAIL: the Debian base $tar is missing: the test debian_base makes it (ctest runs it first for a test that requires the fixture debian_base)" >&2
    return 1
  fi
  echo "$tar"
}
# debian_with_systemd ROOT: the shared Debian 12 with systemd, extracted at ROOT, to boot.
debian_with_systemd() {
  local tar
  tar=$(debian_base_tar systemd) && mkdir -p "$1" && tar -xf "$tar" -C "$1"
}
# in_unbooted ROOT COMMAND...: COMMAND in the Debian at ROOT, not booted, with its own /proc,
# /sys and /dev and the host's network, as apt needs them to install. Its machine name is its
# own, not the booted container's that nspawn would derive from the same directory.
in_unbooted() {
  local status=0 cgroup
  cgroup=$(nspawn_cgroup) || return 1
  (join_cgroup "$cgroup" && exec systemd-nspawn --quiet --directory="$1" --machine="unbooted-$$" \
    --register=no --keep-unit --as-pid2 --pipe -- "${@:2}") || status=$?
  remove_cgroup "$cgroup"
  # nspawn leaves its propagation directory behind where /run is not a tmpfs.
  rm -rf --one-file-system -- "/run/systemd/nspawn/propagate/unbooted-$$"
  return "$status"
}
# debian_package: the path of the .deb that the test run's debian_package fixture built with
# ./dev package (the one recipe); fails the test when there is none.
debian_package() {
  local package
  package=$(cat "$BUILD_DIR/debian-package.path" 2>/dev/null) && [ -f "$package" ] || {
    echo "FAIL: no Debian package: the debian_package fixture did not build one" >&2
    return 1
  }
  echo "$package"
}
