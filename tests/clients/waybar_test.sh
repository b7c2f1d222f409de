#!/usr/bin/env bash
# The shipped waybar module in the real waybar, in a real Wayland session without a GPU or a
# display: Debian's sway on wlroots' headless backend with the pixman renderer, run as an
# unprivileged user, waybar as its client with the shipped config and style. The GPU is a
# simulated device whose runtime power management behaves as the driver's: it rests until the
# test starts its work, then a steady inference workload runs on its compute engines alone,
# and the monitor runs on the simulated PMU, busy only while the device works. Its hwmon directory is a fixture whose energy grows
# at 45 W. grim takes a screenshot of the bar and tesseract reads it: first the asleep label,
# with nothing of the driver read while the device is suspended, then, once the work starts,
# exactly the busy label. The busy picture is kept as BUILD_DIR/waybar.png (./dev picture
# puts it in doc/), and doc/waybar.png must read the same.
# Needs root, SOURCE_DIR, BUILD_DIR, VIZOZURI, SIMULATED_PMU and SIMULATED_DEVICE.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/display.sh"
source "$(dirname "$0")/lib/gpu.sh"
require_root
require_command sway waybar grim tesseract setpriv unshare ps

expected="GPU 1250 MHz, R 0%, V 0%, C 85%, 45 W, 61 °C"
waybar_session
# Inference on the compute engines alone, only while the device's timeline works.
{
  cat "$SOURCE_DIR/tests/simulated_pmu/compute.scenario"
  echo "work-file $scratch/shared/work"
} >"$scratch/bin/simulated/0000:03:00.0.scenario"
chmod 644 "$scratch/bin/simulated/0000:03:00.0.scenario"

hwmon=$(hwmon_fixture "$scratch/fixture")
grow_energy "$hwmon/energy1_input" 45
device=$scratch/fixture/sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0
start_simulated_device "$device" "$scratch/shared" \
  "$(printf 'kind discrete\nmedia-gt\nidle until %s\nwork 3600s 0 1\n' "$scratch/go")"
SECONDS=0
check "waybar starts" start_waybar "$device" SIMULATED_PMU_COUNTERS="$scratch/shared/counters"

bar=$scratch/runtime/bar.png
check "while the device rests, the bar reads \"GPU asleep\"" wait_until 60 waybar_shows "GPU asleep"
echo "waybar read the rest after ${SECONDS} s"
SECONDS=0
touch "$scratch/go"
check "once it works, the bar reads \"$expected\"" wait_until 30 waybar_shows "$expected"
echo "waybar read the work after ${SECONDS} s"
stop_simulated_device
expect_eq "xe files read while the device was suspended" "$(device_summary xe_accesses_while_suspended)" 0
expect_eq "what tesseract read" "$(read_line "$bar" 2>/dev/null || true)" "$expected"
[ -f "$bar" ] && cp "$bar" "$BUILD_DIR/waybar.png"
expect_eq "the picture in doc/ shows the same label" "$(read_line "$SOURCE_DIR/doc/waybar.png")" "$expected"
[ "$failures" -eq 0 ] || tail -n 20 "$scratch/sway.log"
finish
