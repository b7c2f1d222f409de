#!/usr/bin/env bash
# The Prometheus service unit as systemd reads it: it verifies without a word, and its
# exposure rating stays at 1.0 or below. Needs SOURCE_DIR.
source "$(dirname "$0")/lib.sh"
require_command systemd-analyze setfacl

# The unit file as installed, under its own name: systemd checks it as an instance.
unit="$scratch/vizozuri-prometheus@.service"
cp "$SOURCE_DIR/systemd/vizozuri-prometheus@.service" "$unit"

# Manual pages are checked with the package; the commands it runs must exist here.
status=0
said=$(systemd-analyze verify --man=no "$unit" 2>&1) || status=$?
expect_eq "systemd-analyze verify: status" "$status" 0
expect_eq "systemd-analyze verify: nothing to say" "$said" ""

rating=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "exposure rating: ${rating:-none}"
check "the exposure rating is 1.0 or less" awk -v r="$rating" 'BEGIN { exit !(r != "" && r <= 1.0) }'
finish
