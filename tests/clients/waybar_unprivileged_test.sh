#!/usr/bin/env bash
# The shipped waybar module in the real waybar (sway's headless session, as in waybar_test.sh)
# for a user who granted nothing: vizozuri-engines on the simulated GPU is refused its
# counters as the perf core refuses them, the companion is refused a counter of the whole
# system by the real kernel, and the bar, read by tesseract in grim's picture, shows exactly
# the figures of the user's own programs (a fixture /proc that the companion alone sees, sway
# and waybar keeping the machine's) and GT 0's frequency.
# Needs root, SOURCE_DIR, ENGINES, STATUSBAR and SIMULATED_PMU.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/display.sh"
require_root
require_command sway waybar grim tesseract setpriv unshare ps

expected="GPU 1250 MHz, R 37%, V 15%, C 80%"
waybar_session
unpermitted_gpu "$scratch/bin"
companion_sees_proc "$scratch/bin" "$scratch/proc"
device=$scratch/device

SECONDS=0
check "waybar starts" start_waybar "$device"
check "the bar reads \"$expected\"" wait_until 60 waybar_shows "$expected"
echo "waybar read the programs' figures after ${SECONDS} s"
expect_eq "what tesseract read" "$(read_line "$scratch/runtime/bar.png" 2>/dev/null || true)" \
  "$expected"
[ "$failures" -eq 0 ] || tail -n 20 "$scratch/sway.log"
finish
