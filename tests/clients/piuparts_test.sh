#!/usr/bin/env bash
# The Debian package through Debian's piuparts: installed into a minimal Debian 12 (the test
# run's shared base), removed and purged, with nothing of its own left behind. Files that its
# dependencies (systemd) leave on their purge are theirs, reported as warnings. Needs root,
# BUILD_DIR and the network to Debian's archive.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/debian.sh"
require_root
require_command piuparts
mirror=$("$tools/debian-mirror") || skip_or_fail "piuparts needs a Debian mirror"
package=$(debian_package) || exit 1
base=$(debian_base_tar) || exit 1

mkdir "$scratch/base"
tar -C "$scratch/base" -xf "$base"
SECONDS=0
status=0
piuparts --existing-chroot="$scratch/base" --warn-on-others --distribution=bookworm \
  --mirror="$mirror" --tmpdir="$scratch" "$package" >"$scratch/piuparts.log" 2>&1 || status=$?
echo "piuparts ran in ${SECONDS} s"
expect_eq "piuparts passes" "$status" 0
check "it installed, removed and purged the package" grep -q "PASS: Installation and purging test" \
  "$scratch/piuparts.log"
[ "$failures" -eq 0 ] || grep -E "ERROR|FAIL" -A 12 "$scratch/piuparts.log" | head -n 60
finish
