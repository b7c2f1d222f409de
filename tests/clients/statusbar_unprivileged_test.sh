#!/usr/bin/env bash
# The companion for a user who granted nothing, as that user (nobody) under the machine's own
# perf_event_paranoid: vizozuri-engines on the simulated GPU is refused its counters as the
# perf core refuses them, the companion is refused a counter of the whole system by the real
# kernel, and the figures come from the user's own programs (a fixture /proc whose xe
# fdinfo grows at set shares) and GT 0's frequency in sysfs, the tooltip saying so and naming
# the programs. Then with the monitor permitted: its figures, and the programs still named.
# Needs root, SOURCE_DIR, ENGINES, STATUSBAR and SIMULATED_PMU.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/display.sh"
require_root
require_pmu_fixture
require_command setpriv jq

# The companion runs as nobody, who must reach it.
chmod 755 "$scratch"
mkdir -m 755 "$scratch/bin"
bar_commands "$scratch/bin"
unpermitted_gpu "$scratch/bin"
device=$scratch/device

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
