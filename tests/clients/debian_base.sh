#!/usr/bin/env bash
# The Debian bases that the client tests share, made once per ctest run (the setup of the
# fixture debian_base) with mmdebstrap from the mirror apt uses here, as tarballs in
# $BUILD_DIR/debian-base that a test extracts into its own scratch directory (lib.sh's
# debian_base_tar names them):
#   minbase  a minimal Debian 12, for images and fresh machines;
#   systemd  that with systemd, D-Bus, cron, acl and attr, and apt's lists kept, for the
#            tests that boot a Debian and install more into it.
# Each is written under a temporary name in the same directory and renamed into place once
# whole, so a test never meets a half-made one; the fixture's cleanup removes the directory.
# Needs root, BUILD_DIR and the network to Debian's archive.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/debian.sh"
require_root
require_command mmdebstrap

base=$BUILD_DIR/debian-base
mkdir -p "$base"
partial=""
trap 'rm -f -- "$partial"; cleanup' EXIT

# make_base KIND MMDEBSTRAP_OPTION...: the tarball of KIND. The partial tarball is made in the
# same directory, not the scratch one: a rename across file systems would be a copy, and a
# copy can be seen half-made.
make_base() {
  local kind=$1 tar
  shift
  tar=$base/bookworm-$kind.tar
  partial=$(mktemp "$base/.bookworm-$kind.XXXXXX")
  debian_root bookworm "$partial" --format=tar "$@" || exit 1
  chmod 644 "$partial"
  mv -f -- "$partial" "$tar"
  echo "made $tar ($(du -m "$tar" | cut -f1) MB)"
}

make_base minbase
make_base systemd --include=systemd,systemd-sysv,dbus,cron,acl,attr --skip=cleanup/apt

for kind in minbase systemd; do
  listing=$(tar -tf "$base/bookworm-$kind.tar")
  check "$kind holds a Debian 12 root" grep -qx './etc/debian_version' <<<"$listing"
  check "$kind has apt" grep -qx './usr/bin/apt-get' <<<"$listing"
  expect_eq "$kind is of release 12" "$(tar -xOf "$base/bookworm-$kind.tar" ./etc/debian_version | cut -d. -f1)" 12
done
check "systemd's base has systemd as init" grep -qE '^\./(usr/)?sbin/init$' <<<"$listing"
check "and apt's lists" grep -q '^./var/lib/apt/lists/.*_Packages$' <<<"$listing"
finish
