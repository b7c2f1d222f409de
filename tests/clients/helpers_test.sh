#!/usr/bin/env bash
# The shared helpers of lib.sh where a fresh machine tests them: debian_mirror finds the
# mirror in a sources file of any name before any package list has been fetched, leaves out
# the updates and security suites, and says so and fails when apt has no sources.
source "$(dirname "$0")/lib.sh"
require_command apt-get

# apt_with_sources FILE: an apt configuration whose only sources are FILE's, with no lists.
apt_with_sources() {
  mkdir -p "$scratch/parts" "$scratch/lists/partial"
  rm -f "$scratch"/parts/*
  [ -z "$1" ] || cp "$1" "$scratch/parts/"
  printf 'Dir::Etc::sourcelist "/dev/null";\nDir::Etc::sourceparts "%s";\nDir::State::lists "%s";\n' \
    "$scratch/parts" "$scratch/lists" >"$scratch/apt.conf"
}

cat >"$scratch/0000debian.sources" <<'SOURCES'
Types: deb
URIs: http://security.mirror.invalid/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://mirror.invalid/debian
Suites: bookworm bookworm-updates
Components: main
SOURCES
apt_with_sources "$scratch/0000debian.sources"
status=0
said=$(APT_CONFIG=$scratch/apt.conf debian_mirror 2>&1) || status=$?
expect_eq "a .sources file of another name, no lists: the mirror" "$said" "http://mirror.invalid/debian/"
expect_eq "and the status" "$status" 0

apt_with_sources ""
status=0
said=$(APT_CONFIG=$scratch/apt.conf debian_mirror 2>&1) || status=$?
expect_eq "no sources: it says so" "$said" \
  "no Debian mirror found in apt's sources (apt-get indextargets lists none)"
expect_eq "and fails" "$status" 1
finish
