#!/usr/bin/env bash
# vizozuri-statusbar, the filter between the monitor (vizozuri-engines) and a bar: the label
# and waybar's JSON for every shape of line, the power, temperatures and fans of a GPU whose xe driver
# gives them (a fixture hwmon directory in a private mount namespace, its energy growing at
# a known rate), the exit status, and no process started per line. Needs STATUSBAR (the
# built companion), strace and a private mount namespace. The arithmetic of power and degrees
# is the unit tests'.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/gpu.sh"
require_command strace jq python3
require_pmu_fixture
filter=${STATUSBAR:?the built vizozuri-statusbar}

# A stand-in for the monitor that prints the lines of $scratch/lines and ends with status 19,
# as when the GPU goes away.
mkdir "$scratch/bin"
printf '#!/bin/sh\ncat "%s"\nexit 19\n' "$scratch/lines" >"$scratch/bin/vizozuri-engines"
chmod +x "$scratch/bin/vizozuri-engines"

lines=(
  ""
  "render_busy_percent=37 video_busy_percent=15 gt0_actual_mhz=1250 gt0_requested_mhz=1300"
  "render_busy_percent=90"
  "video_busy_percent=150 gt0_actual_mhz=300"
  "gt0_actual_mhz=0"
  "render_busy_percent=12 video_busy_percent=89"
  "video_busy_percent=18446744073709551615"
  "render_busy_percent=0 copy_busy_percent=0 compute_busy_percent=95 gt0_actual_mhz=2400"
)
printf '%s\n' "${lines[@]}" >"$scratch/lines"
run_filter() {
  status=0
  out=$(PATH="$scratch/bin:$PATH" "$filter" "$@" 2>&1) || status=$?
}

run_filter label 0000:03:00.0
expect_eq "labels" "$out" "GPU
GPU 1250 MHz, R 37%, V 15%
GPU R 90%
GPU 300 MHz, V 150%
GPU 0 MHz
GPU R 12%, V 89%
GPU V 18446744073709551615%
GPU 2400 MHz, R 0%, C 95%"
expect_eq "the monitor's exit status" "$status" 19

# Without the device's power files (nor its gtidle) the rest states cannot be known: the
# monitor runs all the time, as ever, and the tooltip says why.
why="The kernel shows no runtime power management for this GPU, so ViZozuri runs all the time"
run_filter waybar 0000:03:00.0
expect_eq "waybar's JSON" "$out" '{"text":"GPU","tooltip":"Waiting for the GPU'"'"'s figures\n'"$why"'","class":"waiting"}
{"text":"GPU 1250 MHz, R 37%, V 15%","tooltip":"Frequency: 1250 MHz\nRender engines busy: 37%\nVideo engines busy: 15%\n'"$why"'","class":""}
{"text":"GPU R 90%","tooltip":"Render engines busy: 90%\n'"$why"'","class":"busy"}
{"text":"GPU 300 MHz, V 150%","tooltip":"Frequency: 300 MHz\nVideo engines busy: 150%\n'"$why"'","class":"busy"}
{"text":"GPU 0 MHz","tooltip":"Frequency: 0 MHz\n'"$why"'","class":""}
{"text":"GPU R 12%, V 89%","tooltip":"Render engines busy: 12%\nVideo engines busy: 89%\n'"$why"'","class":""}
{"text":"GPU V 18446744073709551615%","tooltip":"Video engines busy: 18446744073709551615%\n'"$why"'","class":"busy"}
{"text":"GPU 2400 MHz, R 0%, C 95%","tooltip":"Frequency: 2400 MHz\nRender engines busy: 0%\nCopy engines busy: 0%\nCompute engines busy: 95%\n'"$why"'","class":"busy"}'
valid_json() { jq -e . <<<"$out" >/dev/null; }
check "every object is valid JSON" valid_json

for args in "" "label" "json 0000:03:00.0"; do
  # shellcheck disable=SC2086 # the words are the arguments
  run_filter $args
  expect_eq "arguments '$args': status" "$status" 2
done

echo "## Power, temperatures and fans of the GPU's hwmon directory"
# The monitor stands in as cat, reading lines that the test writes into a FIFO when it
# chooses; the filter runs in a private mount namespace where the fixture's device directory
# is the GPU's at 0000:03:00.0.
hwmon=$(hwmon_fixture "$scratch/fixture")
device=$scratch/fixture/sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0
mkdir "$scratch/fed"
printf '#!/bin/sh\nexec cat "%s"\n' "$scratch/feed" >"$scratch/fed/vizozuri-engines"
chmod +x "$scratch/fed/vizozuri-engines"
# feed FORMAT STEP...: the filter's output for lines written one a step: "line" writes the
# full report line now, "wait" waits a second, anything else is a command run there.
feed() {
  local format=$1 step
  shift
  rm -f "$scratch/feed" && mkfifo "$scratch/feed"
  PATH="$scratch/fed:$PATH" "$pmu_fixture" --pci-device 0000:03:00.0 "$device" -- \
    "$filter" "$format" 0000:03:00.0 >"$scratch/out" 2>&1 &
  local run=$!
  exec 7>"$scratch/feed"
  for step in "$@"; do
    case $step in
      line) echo "render_busy_percent=37 video_busy_percent=15 gt0_actual_mhz=1250" >&7 ;;
      wait) sleep 1 ;;
      # Without the FIFO's end, which a process left running would keep open.
      *) $step 7>&- ;;
    esac
  done
  exec 7>&-
  wait "$run" || true
}
# The watts near the 45 W written, then the label exactly. Near, not equal: the filter times
# the energy's growth by its own clock and the grower writes it by another, and on a loaded
# machine either may lag a read by a tenth of a second or more; the arithmetic itself is
# tested exactly on recorded readings.
near45() { sed -E 's/, (3[6-9]|4[0-9]|5[0-4]) W/, ~45 W/; s/Power: (3[6-9]|4[0-9]|5[0-4]) W/Power: ~45 W/' "$scratch/out"; }
grow_energy "$hwmon/energy1_input" 45
feed label line wait line line wait line
expect_eq "the label: no power for the first line nor after a tenth of a second" "$(near45)" \
  "GPU 1250 MHz, R 37%, V 15%, 61 °C
GPU 1250 MHz, R 37%, V 15%, ~45 W, 61 °C
GPU 1250 MHz, R 37%, V 15%, 61 °C
GPU 1250 MHz, R 37%, V 15%, ~45 W, 61 °C"
feed waybar line wait line
tooltip='Frequency: 1250 MHz\nRender engines busy: 37%\nVideo engines busy: 15%'
sensors='Package temperature: 61 °C\nVRAM temperature: 48 °C\nFan 1: 1200 RPM\nFan 2: 1180 RPM'
expect_eq "waybar's tooltip names each figure" "$(near45)" \
  "{\"text\":\"GPU 1250 MHz, R 37%, V 15%, 61 °C\",\"tooltip\":\"$tooltip\\n$sensors\\n$why\",\"class\":\"\"}
{\"text\":\"GPU 1250 MHz, R 37%, V 15%, ~45 W, 61 °C\",\"tooltip\":\"$tooltip\\nPower: ~45 W\\n$sensors\\n$why\",\"class\":\"\"}"
out=$(cat "$scratch/out")
check "and is valid JSON" valid_json

# The driver loaded again: its count restarts near 0. Later the files go.
stopGrowing() { kill "$grower" && wait "$grower" 2>/dev/null || true; }
restart() { stopGrowing && hwmon_set "$hwmon/energy1_input" 1000 && grow_energy "$hwmon/energy1_input" 45; }
removeSensors() { stopGrowing && rm -f "$hwmon/energy1_input" "$hwmon/temp2_input" "$hwmon/temp3_input" "$hwmon"/fan*_input; }
feed label line wait restart line wait line removeSensors wait line
expect_eq "a count that went back, then the files gone: those fields are left out" "$(near45)" \
  "GPU 1250 MHz, R 37%, V 15%, 61 °C
GPU 1250 MHz, R 37%, V 15%, 61 °C
GPU 1250 MHz, R 37%, V 15%, ~45 W, 61 °C
GPU 1250 MHz, R 37%, V 15%"
# The package's energy where the card has none (DG2); a GPU without the xe hwmon directory
# (an integrated one) has no such field.
rm -rf "$hwmon"
hwmon=$(hwmon_fixture "$scratch/dg2")
rm "$hwmon/energy1_input" "$hwmon/energy1_label"
device=$scratch/dg2/sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0
grow_energy "$hwmon/energy2_input" 45
feed label line wait line
expect_eq "the package's energy where the card has none" "$(near45 | tail -n 1)" \
  "GPU 1250 MHz, R 37%, V 15%, ~45 W, 61 °C"
stopGrowing
mkdir "$scratch/integrated"
device=$scratch/integrated
feed label line wait line
expect_eq "no hwmon directory, no such field" "$(cat "$scratch/out")" "GPU 1250 MHz, R 37%, V 15%
GPU 1250 MHz, R 37%, V 15%"

# Processes started: as many for 400 lines as for 200, with the GPU's sensors read each line.
hwmon=$(hwmon_fixture "$scratch/counted")
device=$scratch/counted/sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0
processes() {
  for ((i = 0; i < $1; i++)); do echo "|Frequency|1250|Render|37|Video|15"; done >"$scratch/lines"
  PATH="$scratch/bin:$PATH" "$pmu_fixture" --pci-device 0000:03:00.0 "$device" -- \
    strace -f -qq -e trace=execve,clone,clone3,fork,vfork -o "$scratch/trace" \
    "$filter" waybar 0000:03:00.0 >"$scratch/out" || true
  grep -c -E '(execve|clone3?|v?fork)\(' "$scratch/trace"
}
few=$(processes 200)
many=$(processes 400)
echo "processes started: $few for 200 lines, $many for 400"
expect_eq "no process per line" "$many" "$few"
check "the sensors were read" grep -q 'VRAM temperature: 48 °C' "$scratch/out"
finish
