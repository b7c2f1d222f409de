#!/usr/bin/env bash
# The shipped polybar module in the real polybar on a real X server without a display
# (Xvfb), the monitor on the simulated GPU with a steady workload: xwd takes a screenshot
# of the bar and tesseract reads it, which must be exactly the label. Needs root,
# SOURCE_DIR, VIZOZURI and SIMULATED_PMU.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/display.sh"
require_root
require_command polybar Xvfb xwd xwdtopnm pnmtopng tesseract unshare ps

expected="GPU 1250 MHz, R 37%, V 15%"
mkdir "$scratch/bin" "$scratch/home"
bar_commands "$scratch/bin"
# A bar of the test's, large dark text on white for the OCR, with the module as shipped.
cat >"$scratch/config.ini" <<CONFIG
include-file = $SOURCE_DIR/statusbar/polybar/config.ini

[bar/test]
width = 100%
height = 40
background = #ffffff
foreground = #000000
font-0 = DejaVu Sans:size=20;4
modules-left = gpu
CONFIG

setsid Xvfb -displayfd 3 -screen 0 800x100x24 -nolisten tcp 3>"$scratch/display" \
  >"$scratch/xvfb.log" 2>&1 &
started_by $!
wait_until 30 test -s "$scratch/display" || skip_or_fail "Xvfb did not start"
display=:$(cat "$scratch/display")

setsid "$pmu_fixture" "$simulated_gpu" -- env -i DISPLAY="$display" \
  HOME="$scratch/home" PATH="$scratch/bin:/usr/bin:/bin" polybar -c "$scratch/config.ini" test \
  >"$scratch/polybar.log" 2>&1 &
started_by $!

read_bar() {
  xwd -root -display "$display" 2>/dev/null | xwdtopnm 2>/dev/null | pnmtopng >"$scratch/bar.png" &&
    read_line "$scratch/bar.png"
}
shows_label() { [ "$(read_bar)" = "$expected" ]; }
check "the bar reads \"$expected\"" wait_until 30 shows_label
expect_eq "what tesseract read" "$(read_line "$scratch/bar.png")" "$expected"
[ "$failures" -eq 0 ] || tail -n 20 "$scratch/polybar.log"
finish
