#!/usr/bin/env bash
# How vizozuri-statusbar and the real monitor (on the simulated GPU) end together: when the
# bar has gone while SIGPIPE is ignored, as bars start their modules, the filter's status is
# the monitor's 32; SIGTERM or SIGHUP sent to the filter alone reaches the monitor, and when
# the filter has ended, no process of its session is left. Without a monitor on PATH it ends
# with 127 and says so. Needs root, SOURCE_DIR, VIZOZURI, STATUSBAR and SIMULATED_PMU.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/display.sh"
require_root
require_command unshare ps
mkdir "$scratch/bin"
bar_commands "$scratch/bin"
in_session=("$pmu_fixture" "$simulated_gpu" -- env PATH="$scratch/bin:/usr/bin:/bin")

# A bar that reads two labels and goes.
status=0
"${in_session[@]}" bash -c 'trap "" PIPE; exec vizozuri-statusbar label 0000:03:00.0' 2>"$scratch/err" |
  head -n 2 >"$scratch/labels" || status=${PIPESTATUS[0]}
expect_eq "the labels the bar read" "$(cat "$scratch/labels")" "GPU
GPU 1250 MHz, R 37%, V 15%"
expect_eq "with the bar gone, the status is the monitor's" "$status" 32
expect_eq "nothing on standard error" "$(cat "$scratch/err")" ""

# No monitor on PATH: the filter ends with 127 and says why.
status=0
"$pmu_fixture" "$simulated_gpu" -- env PATH=/usr/bin:/bin "$STATUSBAR" label 0000:03:00.0 \
  >/dev/null 2>"$scratch/err" || status=$?
expect_eq "without a monitor to run, the status" "$status" 127
expect_eq "and the message" "$(cat "$scratch/err")" \
  "vizozuri-statusbar: cannot run vizozuri-engines: No such file or directory"

# The filter in a session of its own, sent SIGNAL alone once it has shown figures: the status
# is the monitor's death by it, and the filter waits for the monitor, so no member of the
# session is left at the moment it ends.
for signal in TERM HUP; do
  setsid "${in_session[@]}" vizozuri-statusbar label 0000:03:00.0 >"$scratch/out" 2>/dev/null &
  filter=$!
  started_by "$filter"
  showsFigures() { grep -q MHz "$scratch/out"; }
  check "SIG$signal: the filter shows figures" wait_until 30 showsFigures
  monitor=$(members "$filter" | grep -vx "$filter" || true)
  check "SIG$signal: the monitor runs beside it" test -n "$monitor"
  kill -"$signal" "$filter"
  status=0
  wait "$filter" || status=$?
  expect_eq "SIG$signal: the filter's status is the monitor's death by it" "$status" \
    $((128 + $(kill -l "$signal")))
  expect_eq "SIG$signal: no process of the filter's session is left" "$(members "$filter")" ""
done
finish
