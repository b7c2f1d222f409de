#!/usr/bin/env bash
# The companion for a menu, as GNOME's indicator runs it: it reads the programs' fdinfo only
# while the menu is open, that is between the lines "open" and "closed" on its standard
# input, and names the programs only then. strace shows every fdinfo file it opens, in order
# with what it reads of those lines. The monitor counts the simulated GPU; the programs are a
# fixture /proc of xe clients. Needs root, SOURCE_DIR, ENGINES, STATUSBAR and SIMULATED_PMU.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/display.sh"
require_root
require_pmu_fixture
require_command strace jq

"$SOURCE_DIR/tests/support/drm_clients" "$scratch/proc" 4242:glxgears:5:7:0000:03:00.0:rcs=37,vcs=15:245760 &
started_by $!
wait_until 10 test -e "$scratch/proc/4242/fdinfo/5" || { echo "FAIL: no fixture /proc"; exit 1; }
device=$scratch/device
mkdir -p "$device/drm/card0" "$device/drm/renderD128"
mkdir "$scratch/bin"
bar_commands "$scratch/bin"

# The menu stays closed 3 s, opens for 4 s, and is closed again for the last 4.
{ sleep 3; echo open; sleep 4; echo closed; sleep 4; } |
  "$pmu_fixture" "$simulated_gpu" --pci-device 0000:03:00.0 "$device" --proc "$scratch/proc" -- \
    env PATH="$scratch/bin:/usr/bin:/bin" strace -f -qq -e trace=openat,read -o "$scratch/trace" \
    timeout 12 vizozuri-statusbar menu 0000:03:00.0 >"$scratch/updates" 2>"$scratch/err" || true

# What the companion did in the menu's three times: the fdinfo files it opened in each.
opensBetween=$(awk '/read\(0, "open\\n"/ { print opened + 0; opened = 0 } /read\(0, "closed\\n"/ { print opened + 0; opened = 0 }
  /openat\(.*\/fdinfo\// { opened++ } END { print opened + 0 }' "$scratch/trace" | tr '\n' ' ')
read -r before open after <<<"$opensBetween"
expect_eq "fdinfo files opened before the menu opened" "${before:-none}" 0
check "fdinfo files opened while it was open (${open:-none})" test "${open:-0}" -gt 0
expect_eq "fdinfo files opened after it closed" "${after:-none}" 0
expect_eq "the programs are named while the menu is open alone" \
  "$(jq -r '.tooltip | contains("glxgears: Render 37%, Video 15%, 240 MiB")' "$scratch/updates" | uniq | tr '\n' ' ')" \
  "false true false "
expect_eq "standard error" "$(cat "$scratch/err")" ""
finish
