#!/usr/bin/env bash
# tools/install-deps as an ordinary user who may not use sudo, on a machine where nothing is
# installed (an empty dpkg database, through DPKG_ADMINDIR): it names exactly the packages of
# the groups asked for and how to install them, installs nothing, and fails. Needs root (to
# become that user) and SOURCE_DIR.
source "$(dirname "$0")/lib.sh"
require_root
require_command setpriv dpkg-query
chmod 755 "$scratch"
# The user runs a copy of the tools: the clone may be where it cannot read (under /root, mode
# 700). What the copy says is what the clone's would, with the copy's directory.
cp -r "$SOURCE_DIR/tools" "$scratch/tools"
chmod -R a+rX "$scratch/tools"
tools=$scratch/tools
mkdir -p "$scratch/dpkg/updates"
: >"$scratch/dpkg/status"
as_nobody PATH=/usr/sbin:/usr/bin:/sbin:/bin DPKG_ADMINDIR="$scratch/dpkg"

for groups in "build" "build test clients"; do
  # shellcheck disable=SC2086 # one word per group
  wanted=$("$tools/install-deps" --list $groups | tr '\n' ' ')
  wanted=${wanted% }
  status=0
  # shellcheck disable=SC2086
  said=$("${as_nobody[@]}" "$tools/install-deps" $groups </dev/null 2>&1) || status=$?
  expect_eq "$groups: it fails" "$status" 1
  expect_eq "$groups: it names the packages" "$said" "These Debian packages are missing, and sudo cannot be used here to install them:
  $wanted
Install them as root, with no service started or enabled:
  $tools/install-packages $wanted"
done
expect_eq "build is a compiler, CMake and make" "$("$tools/install-deps" --list build | tr '\n' ' ')" \
  "cmake g++ make "
status=0
"$tools/install-deps" --list servers >/dev/null 2>&1 || status=$?
expect_eq "an unknown group: usage" "$status" 2
finish
