#!/usr/bin/env bash
# The shipped i3blocks block in the real i3blocks, which runs without X and writes the i3bar
# protocol on standard output: with the monitor on the simulated GPU, the block's first
# texts are the neutral label, then the figures. i3blocks ignores a lone SIGTERM while a
# persist block runs, so its whole session is ended. Needs root, SOURCE_DIR, VIZOZURI and
# SIMULATED_PMU.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/display.sh"
require_root
require_command i3blocks jq unshare ps

mkdir "$scratch/bin"
bar_commands "$scratch/bin"

setsid "$pmu_fixture" "$simulated_gpu" -- env PATH="$scratch/bin:/usr/bin:/bin" \
  i3blocks -c "$SOURCE_DIR/statusbar/i3blocks/i3blocks.conf" >"$scratch/bar" 2>"$scratch/err" &
started_by $!

# The texts of the block, one per update of the bar.
texts() {
  sed -n '3,$ s/^,//p' "$scratch/bar" | jq -r '.[] | select(.name == "gpu") | .full_text' 2>/dev/null
}
threeUpdates() { [ "$(texts | wc -l)" -ge 3 ]; }
check "the block updates three times" wait_until 30 threeUpdates
expect_eq "the protocol header" "$(head -n 1 "$scratch/bar")" '{"version":1,"click_events":true}'
expect_eq "the first texts" "$(texts | head -n 3)" "GPU
GPU 1250 MHz, R 37%, V 15%
GPU 1250 MHz, R 37%, V 15%"
expect_eq "nothing on standard error" "$(cat "$scratch/err")" ""
finish
