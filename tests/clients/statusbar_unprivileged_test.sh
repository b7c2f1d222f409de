#!/usr/bin/env bash
# The companion for a user who granted nothing, as that user (nobody) under the machine's own
# perf_event_paranoid: vizozuri-engines on the simulated GPU is refused its counters as the
# perf core refuses them, the companion is refused a counter of the whole system by the real
# kernel, and the figures come from the user's own programs (a fixture /proc whose xe
# fdinfo grows at set shares) and GT 0's frequency in sysfs, the tooltip saying so and naming
# the programs. Then with the monitor permitted: its figures, and the programs still named.
# Needs root, SOURCE_DIR, ENGINES, STATUSBAR and SIMULATED_PMU.
source "$(dirname "$0")/lib.sh"
require_root
require_pmu_fixture
require_command setpriv jq
paranoid=$(cat /proc/sys/kernel/perf_event_paranoid)
[ "$paranoid" -ge 1 ] ||
  skip_or_fail "perf_event_paranoid is $paranoid: every user may count the whole system here"

# Two programs of the user's on the GPU, and one on another GPU, whose work is not this one's.
"$SOURCE_DIR/tests/support/drm_clients" "$scratch/proc" \
  4242:glxgears:5:7:0000:03:00.0:rcs=37,vcs=15:245760 \
  4300:inference:9:8:0000:03:00.0:ccs=80:1024 \
  4400:other-gpu:3:9:0000:04:00.0:rcs=90:4096 &
started_by $!
wait_until 10 test -e "$scratch/proc/4300/fdinfo/9" || { echo "FAIL: no fixture /proc"; exit 1; }
# The GPU's PCI device: its nodes and GT 0's frequency, and no power files, so the companion
# cannot know the rest states and runs what it runs all the time.
device=$scratch/device
mkdir -p "$device/drm/card0" "$device/drm/renderD128" "$device/tile0/gt0/freq0"
echo 1250 >"$device/tile0/gt0/freq0/act_freq"

# The companion runs as nobody, who must reach it.
chmod 755 "$scratch"
mkdir -m 755 "$scratch/bin"
bar_commands "$scratch/bin"
# The steady workload, without the file capability that a user who granted nothing lacks.
grep -vx file-capability "$SOURCE_DIR/tests/simulated_pmu/constant.scenario" \
  >"$scratch/bin/simulated/0000:03:00.0.scenario"

# updatesAs USER...: the companion's waybar updates for four seconds, run as USER (setpriv's
# words, or none for root).
updatesAs() {
  timeout 4 "$pmu_fixture" "$simulated_gpu" --pci-device 0000:03:00.0 "$device" \
    --proc "$scratch/proc" -- "$@" env PATH="$scratch/bin:/usr/bin:/bin" \
    vizozuri-statusbar waybar 0000:03:00.0 2>"$scratch/err" || true
}
# lastTooltip FILE: the last update's tooltip, but the figures and why the rest is unknown.
lastTooltip() { tail -n 1 "$1" | jq -r .tooltip | grep -v 'engines busy: \|^Frequency: \|power management'; }
as_nobody
updatesAs "${as_nobody[@]}" >"$scratch/unprivileged"
expect_eq "without permission, the label shows the user's programs' busyness and GT 0's frequency" \
  "$(jq -r .text "$scratch/unprivileged" | sort -u | grep -v '^GPU$')" "GPU 1250 MHz, R 37%, V 15%, C 80%"
# shellcheck disable=SC2016 # the program's own words
expect_eq "the tooltip says whose figures they are, and names the programs, busiest first" \
  "$(lastTooltip "$scratch/unprivileged")" \
  'Your programs only: grant CAP_PERFMON for the whole GPU (sudo setcap cap_perfmon=ep /usr/bin/vizozuri-engines)
inference: Compute 80%, 1 MiB
glxgears: Render 37%, Video 15%, 240 MiB'
expect_eq "standard error has the monitor's message alone" "$(cat "$scratch/err")" "Failed opening any event"

# Permitted (root here), the figures are the monitor's, and the programs are still named.
rm "$scratch/bin/simulated/0000:03:00.0.scenario"
updatesAs >"$scratch/permitted"
expect_eq "with the monitor permitted, the label is the monitor's" \
  "$(jq -r .text "$scratch/permitted" | sort -u | grep -v '^GPU$')" "GPU 1250 MHz, R 37%, V 15%"
expect_eq "and the tooltip names the programs, with no word on permission" \
  "$(lastTooltip "$scratch/permitted")" \
  'inference: Compute 80%, 1 MiB
glxgears: Render 37%, Video 15%, 240 MiB'
finish
