#!/usr/bin/env bash
# The shipped waybar module in the real waybar (sway's headless session, as in waybar_test.sh)
# for a user who granted nothing: vizozuri-engines on the simulated GPU is refused its
# counters as the perf core refuses them, the companion is refused a counter of the whole
# system by the real kernel, and the bar, read by tesseract in grim's picture, shows exactly
# the figures of the user's own programs (a fixture /proc that the companion alone sees, sway
# and waybar keeping the machine's) and GT 0's frequency.
# Needs root, SOURCE_DIR, ENGINES, STATUSBAR and SIMULATED_PMU.
source "$(dirname "$0")/lib.sh"
require_root
require_command sway waybar grim tesseract setpriv unshare ps
paranoid=$(cat /proc/sys/kernel/perf_event_paranoid)
[ "$paranoid" -ge 1 ] ||
  skip_or_fail "perf_event_paranoid is $paranoid: every user may count the whole system here"

expected="GPU 1250 MHz, R 37%, V 15%, C 80%"
waybar_session
# Two programs of the user's on the GPU, and one on another GPU, whose work is not this one's.
"$SOURCE_DIR/tests/support/drm_clients" "$scratch/proc" \
  4242:glxgears:5:7:0000:03:00.0:rcs=37,vcs=15:245760 \
  4300:inference:9:8:0000:03:00.0:ccs=80:1024 \
  4400:other-gpu:3:9:0000:04:00.0:rcs=90:4096 &
started_by $!
wait_until 10 test -e "$scratch/proc/4300/fdinfo/9" || { echo "FAIL: no fixture /proc"; exit 1; }
companion_sees_proc "$scratch/bin" "$scratch/proc"
# The GPU's PCI device: its nodes and GT 0's frequency, and no power files, so the companion
# cannot know the rest states and runs what it runs all the time.
device=$scratch/device
mkdir -p "$device/drm/card0" "$device/drm/renderD128" "$device/tile0/gt0/freq0"
echo 1250 >"$device/tile0/gt0/freq0/act_freq"
# The steady workload, without the file capability that a user who granted nothing lacks.
grep -vx file-capability "$SOURCE_DIR/tests/simulated_pmu/constant.scenario" \
  >"$scratch/bin/simulated/0000:03:00.0.scenario"
chmod 644 "$scratch/bin/simulated/0000:03:00.0.scenario"

SECONDS=0
check "waybar starts" start_waybar "$device"
check "the bar reads \"$expected\"" wait_until 60 waybar_shows "$expected"
echo "waybar read the programs' figures after ${SECONDS} s"
expect_eq "what tesseract read" "$(read_line "$scratch/runtime/bar.png" 2>/dev/null || true)" \
  "$expected"
[ "$failures" -eq 0 ] || tail -n 20 "$scratch/sway.log"
finish
