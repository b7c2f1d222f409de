#!/usr/bin/env bash
# The Prometheus units as systemd reads them: they verify without a word, and each service's
# exposure rating, and that of the socket unit's link step, stays at 1.0 or below. Needs SOURCE_DIR, ENGINES,
# TEXTFILE_ADAPTER, TEXTFILE_LINK and ISOLATE.
source "$(dirname "$0")/lib.sh"
require_command systemd-analyze

# The units as installed, under their own names, with the programs where they run them.
units=(vizozuri-prometheus@.socket vizozuri-prometheus@.service vizozuri-prometheus-retry@.timer
  vizozuri-textfile@.service 'run-vizozuri\x2dtextfile.mount')
for unit in "${units[@]}"; do
  sed -e "s|/usr/bin/vizozuri-engines|$ENGINES|" -e "s|/usr/bin/vizozuri-textfile|$TEXTFILE_ADAPTER|" \
    -e "s|/usr/libexec/vizozuri/vizozuri-textfile-link|$TEXTFILE_LINK|" \
    -e "s|/usr/libexec/vizozuri/vizozuri-isolate|$ISOLATE|" \
    "$SOURCE_DIR/systemd/$unit" >"$scratch/$unit"
done

# Manual pages are checked with the package.
status=0
said=$(cd "$scratch" && systemd-analyze verify --man=no "${units[@]}" 2>&1) || status=$?
expect_eq "systemd-analyze verify: status" "$status" 0
expect_eq "systemd-analyze verify: nothing to say" "$said" ""

# systemd-analyze rates services alone: the socket unit's link step is rated as a service
# that runs it with the socket unit's own settings for its commands.
{
  echo "[Service]"
  echo "Type=oneshot"
  sed -n 's/^ExecStartPre=/ExecStart=/p' "$scratch/vizozuri-prometheus@.socket"
  sed -n '/^ExecStopPost=/,$p' "$scratch/vizozuri-prometheus@.socket" | grep -E '^[A-Za-z]+=' |
    grep -v '^ExecStopPost='
} >"$scratch/vizozuri-textfile-link@.service"
for unit in vizozuri-prometheus@.service vizozuri-textfile@.service vizozuri-textfile-link@.service; do
  rating=$(systemd-analyze security --offline=true --no-pager "$scratch/$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "$unit exposure rating: ${rating:-none}"
  check "$unit: the exposure rating is 1.0 or less" \
    awk -v r="$rating" 'BEGIN { exit !(r != "" && r <= 1.0) }'
done
finish
