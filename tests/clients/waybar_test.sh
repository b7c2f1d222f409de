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
require_root
require_command sway waybar grim tesseract setpriv unshare ps

expected="GPU 1250 MHz, R 0%, V 0%, C 85%, 45 W, 61 °C"
chmod 755 "$scratch"
mkdir "$scratch/bin" "$scratch/runtime" "$scratch/home"
# The user is nobody: sway refuses to run as root.
chown 65534:65534 "$scratch/runtime" "$scratch/home"
chmod 700 "$scratch/runtime"
# The clone may be where the user cannot read (under /root, mode 700): waybar reads a copy of
# the shipped config, and bar_commands copies what the module runs.
install -m 644 "$SOURCE_DIR/statusbar/waybar/config.jsonc" "$scratch/config.jsonc"
bar_commands "$scratch/bin"
# Inference on the compute engines alone, only while the device's timeline works.
{
  cat "$SOURCE_DIR/tests/simulated_pmu/compute.scenario"
  echo "work-file $scratch/shared/work"
} >"$scratch/bin/simulated/0000:03:00.0.scenario"
chmod 644 "$scratch/bin/simulated/0000:03:00.0.scenario"
# The shipped style, then large dark text on white for the picture and the OCR.
{
  cat "$SOURCE_DIR/statusbar/waybar/style.css"
  echo '* { font-family: "DejaVu Sans"; font-size: 20px; }'
  echo 'window#waybar { background: #ffffff; color: #000000; }'
} >"$scratch/style.css"
# sway starts waybar in a session of its own, whose leader it does not keep; this session is
# led by waybar itself, so that the test can end it, module and monitor included.
cat >"$scratch/start-waybar" <<SCRIPT
#!/bin/sh
echo \$\$ >"$scratch/runtime/waybar.pid"
exec setsid waybar -c "$scratch/config.jsonc" -s "$scratch/style.css"
SCRIPT
cat >"$scratch/sway.config" <<CONFIG
output HEADLESS-1 resolution 1600x200 scale 2 background #ffffff solid_color
exec "$scratch/start-waybar"
CONFIG
chmod 644 "$scratch/style.css" "$scratch/sway.config"
chmod 755 "$scratch/start-waybar"

# The unprivileged user, with an environment of its own alone.
as_nobody HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" PATH="$scratch/bin:/usr/bin:/bin" \
  SIMULATED_PMU_COUNTERS="$scratch/shared/counters"
hwmon=$(hwmon_fixture "$scratch/fixture")
grow_energy "$hwmon/energy1_input" 45
device=$scratch/fixture/sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0
start_simulated_device "$device" "$scratch/shared" \
  "$(printf 'kind discrete\nmedia-gt\nidle until %s\nwork 3600s 0 1\n' "$scratch/go")"
SECONDS=0
setsid "$pmu_fixture" "$simulated_gpu" --pci-device 0000:03:00.0 "$device" -- "${as_nobody[@]}" \
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  sway -c "$scratch/sway.config" >"$scratch/sway.log" 2>&1 &
started_by $!

if wait_until 30 test -s "$scratch/runtime/waybar.pid"; then
  started_by "$(cat "$scratch/runtime/waybar.pid")"
else
  echo "FAIL: waybar did not start"
  failures=$((failures + 1))
fi

bar=$scratch/runtime/bar.png
read_bar() { read_line "$1"; }
shows_label() {
  [ -S "$scratch/runtime/wayland-1" ] &&
    "${as_nobody[@]}" WAYLAND_DISPLAY=wayland-1 grim -g "0,0 560x29" "$bar" 2>/dev/null &&
    [ "$(read_bar "$bar")" = "$1" ]
}
check "while the device rests, the bar reads \"GPU asleep\"" wait_until 60 shows_label "GPU asleep"
echo "waybar read the rest after ${SECONDS} s"
SECONDS=0
touch "$scratch/go"
check "once it works, the bar reads \"$expected\"" wait_until 30 shows_label "$expected"
echo "waybar read the work after ${SECONDS} s"
stop_simulated_device
expect_eq "xe files read while the device was suspended" "$(device_summary xe_accesses_while_suspended)" 0
expect_eq "what tesseract read" "$(read_bar "$bar" 2>/dev/null || true)" "$expected"
[ -f "$bar" ] && cp "$bar" "$BUILD_DIR/waybar.png"
expect_eq "the picture in doc/ shows the same label" "$(read_bar "$SOURCE_DIR/doc/waybar.png")" "$expected"
[ "$failures" -eq 0 ] || tail -n 20 "$scratch/sway.log"
finish
