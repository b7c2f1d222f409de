#!/usr/bin/env bash
# The Debian base that the client tests share, made once per ctest run (the setup of the
# fixture debian_base): a minimal Debian 12 made with mmdebstrap from the mirror apt uses
# here, as a tarball at $BUILD_DIR/debian-base/bookworm-minbase.tar, which a test extracts
# into its own scratch directory (lib.sh's debian_base_tar names it). It is written under
# a temporary name in the same directory and renamed into place once whole, so a test
# never meets a half-made one; the fixture's cleanup removes the directory. Needs root,
# BUILD_DIR and the network to Debian's archive.
source "$(dirname "$0")/lib.sh"
require_root
require_command mmdebstrap

base=$BUILD_DIR/debian-base
tar=$base/bookworm-minbase.tar
mkdir -p "$base"
# In the scratch directory's stead for the partial tarball: a rename across file systems
# would be a copy, and a copy can be seen half-made.
partial=$(mktemp "$base/.bookworm-minbase.XXXXXX")
trap 'rm -f -- "$partial"; cleanup' EXIT

debian_root bookworm "$partial" --format=tar || exit 1
chmod 644 "$partial"
mv -f -- "$partial" "$tar"
echo "made $tar ($(du -m "$tar" | cut -f1) MB)"

listing=$(tar -tf "$tar")
check "it holds a Debian 12 root" grep -qx './etc/debian_version' <<<"$listing"
check "with apt" grep -qx './usr/bin/apt-get' <<<"$listing"
expect_eq "of release 12" "$(tar -xOf "$tar" ./etc/debian_version | cut -d. -f1)" 12
finish
