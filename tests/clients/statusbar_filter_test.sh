#!/usr/bin/env bash
# vizozuri-statusbar, the filter between the monitor and a bar: the label and waybar's JSON
# for every shape of report line, the exit status, and no process started per line.
# Needs SOURCE_DIR and strace.
source "$(dirname "$0")/lib.sh"
require_command strace jq
filter=$SOURCE_DIR/statusbar/vizozuri-statusbar

# A stand-in for the monitor that prints the lines of $scratch/lines and ends with status 19,
# as when the GPU goes away.
mkdir "$scratch/bin"
printf '#!/bin/sh\ncat "%s"\nexit 19\n' "$scratch/lines" >"$scratch/bin/ViZozuri"
chmod +x "$scratch/bin/ViZozuri"

lines=(
  ""
  "|Frequency|1250|Render|37|Video|15"
  "|Render|90"
  "|Frequency|300|Video|150"
  "|Frequency|0"
  "|Render|12|Video|89"
  "|Video|18446744073709551615"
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
GPU V 18446744073709551615%"
expect_eq "the monitor's exit status" "$status" 19

run_filter waybar 0000:03:00.0
expect_eq "waybar's JSON" "$out" '{"text":"GPU","tooltip":"Waiting for the GPU'"'"'s figures","class":"waiting"}
{"text":"GPU 1250 MHz, R 37%, V 15%","tooltip":"Frequency: 1250 MHz\nRender engines busy: 37%\nVideo engines busy: 15%","class":""}
{"text":"GPU R 90%","tooltip":"Render engines busy: 90%","class":"busy"}
{"text":"GPU 300 MHz, V 150%","tooltip":"Frequency: 300 MHz\nVideo engines busy: 150%","class":"busy"}
{"text":"GPU 0 MHz","tooltip":"Frequency: 0 MHz","class":""}
{"text":"GPU R 12%, V 89%","tooltip":"Render engines busy: 12%\nVideo engines busy: 89%","class":""}
{"text":"GPU V 18446744073709551615%","tooltip":"Video engines busy: 18446744073709551615%","class":"busy"}'
valid_json() { jq -e . <<<"$out" >/dev/null; }
check "every object is valid JSON" valid_json

for args in "" "label" "json 0000:03:00.0"; do
  # shellcheck disable=SC2086 # the words are the arguments
  run_filter $args
  expect_eq "arguments '$args': status" "$status" 2
done

# Processes started: as many for 400 lines as for 200.
processes() {
  for ((i = 0; i < $1; i++)); do echo "|Frequency|1250|Render|37|Video|15"; done >"$scratch/lines"
  PATH="$scratch/bin:$PATH" strace -f -qq -e trace=execve,clone,clone3,fork,vfork -o "$scratch/trace" \
    "$filter" waybar 0000:03:00.0 >/dev/null || true
  grep -c -E '(execve|clone3?|v?fork)\(' "$scratch/trace"
}
few=$(processes 200)
many=$(processes 400)
echo "processes started: $few for 200 lines, $many for 400"
expect_eq "no process per line" "$many" "$few"
finish
