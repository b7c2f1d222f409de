#!/usr/bin/env bash
# vizozuri-textfile as the service runs it: the file it keeps, line by line, what it does
# with bad input, and how it leaves when its input ends or a signal comes. Needs
# TEXTFILE_ADAPTER (the built binary), promtool and strace.
source "$(dirname "$0")/lib.sh"
adapter=${TEXTFILE_ADAPTER:?}
require_command promtool strace setpriv

address=0000:03:00.0
dir=$scratch/textfiles
file=$dir/vizozuri_0000_03_00.0.prom
mkdir "$dir"
usage="Usage: vizozuri-textfile <pci_address> <directory>"

full=$'# HELP vizozuri_gpu_frequency_hertz Frequency of the GPU\'s primary GT, as the xe driver reads it.
# TYPE vizozuri_gpu_frequency_hertz gauge
vizozuri_gpu_frequency_hertz{pci_address="0000:03:00.0"} 1250000000
# HELP vizozuri_gpu_engine_busy_ratio Share of the last second in which the GPU\'s engines of a class were busy; can exceed 1 in rare counter states.
# TYPE vizozuri_gpu_engine_busy_ratio gauge
vizozuri_gpu_engine_busy_ratio{pci_address="0000:03:00.0",engine_class="render"} 0.37
vizozuri_gpu_engine_busy_ratio{pci_address="0000:03:00.0",engine_class="video"} 0.15
'
videoOnly=$'# HELP vizozuri_gpu_engine_busy_ratio Share of the last second in which the GPU\'s engines of a class were busy; can exceed 1 in rare counter states.
# TYPE vizozuri_gpu_engine_busy_ratio gauge
vizozuri_gpu_engine_busy_ratio{pci_address="0000:03:00.0",engine_class="video"} 1.5
'

# run_adapter STDIN ARGS...: sets status, out (stdout and stderr).
run_adapter() {
  local input=$1
  shift
  status=0
  out=$(printf '%s' "$input" | "$@" 2>&1) || status=$?
}

echo "## Arguments and directory, before any line is read"
line=$'|Frequency|1250\n'
for args in "" "$address" "$address $dir extra"; do
  # shellcheck disable=SC2086 # the words are the arguments
  run_adapter "$line" "$adapter" $args
  expect_eq "arguments '$args': status" "$status" 2
  expect_eq "arguments '$args': usage" "$out" "$usage"
done
run_adapter "$line" "$adapter" 0000:03:00 "$dir"
expect_eq "invalid address: status" "$status" 2
expect_eq "invalid address: message" "$out" $'vizozuri-textfile: invalid PCI address "0000:03:00"\n'"$usage"
run_adapter "$line" "$adapter" "$address" "$dir/missing"
expect_eq "missing directory: status" "$status" 1
expect_eq "missing directory: message" "$out" \
  "vizozuri-textfile: cannot write in \"$dir/missing\": No such file or directory"
chmod 755 "$scratch"
run_adapter "$line" setpriv --reuid=65534 --regid=65534 --clear-groups "$adapter" "$address" "$dir"
expect_eq "unwritable directory: status" "$status" 1
expect_eq "unwritable directory: message" "$out" \
  "vizozuri-textfile: cannot write in \"$dir\": Permission denied"
check "no file is made when the directory fails" test -z "$(ls -A "$dir")"

echo "## Line by line"
mkfifo "$scratch/in"
"$adapter" "$address" "$dir" <"$scratch/in" 2>"$scratch/err" &
adapterPid=$!
started_by "$adapterPid"
exec 3>"$scratch/in"
holds() { [ -f "$file" ] && printf '%s' "$1" | cmp -s - "$file"; }
send() { printf '%s\n' "$1" >&3; }

send ""
check "the first, empty line makes an empty file" wait_until 10 holds ""
send "|Frequency|1250|Render|37|Video|15"
check "a whole line makes every sample" wait_until 10 holds "$full"
promtool check metrics <"$file" >"$scratch/promtool" 2>&1
check "promtool accepts the whole file" test ! -s "$scratch/promtool"
send "|Frequency|12x5"
check "a line that is not a report line is told once" \
  wait_until 10 grep -qx 'vizozuri-textfile: skipped a line that is not a report line: "|Frequency|12x5"' "$scratch/err"
check "and the file keeps its last good content" holds "$full"
send "|Video|150"
check "a missing field gives no sample" wait_until 10 holds "$videoOnly"
promtool check metrics <"$file" >"$scratch/promtool" 2>&1
check "promtool accepts the partial file" test ! -s "$scratch/promtool"
exec 3>&-
status=0
wait "$adapterPid" || status=$?
expect_eq "the end of input: status" "$status" 0
check "the end of input removes the file" test ! -e "$file"
expect_eq "one message in all" "$(wc -l <"$scratch/err")" 1
check "no temporary file is left" test -z "$(ls -A "$dir")"

echo "## Signals"
for signal in TERM INT HUP; do
  "$adapter" "$address" "$dir" <"$scratch/in" 2>/dev/null &
  adapterPid=$!
  started_by "$adapterPid"
  exec 3>"$scratch/in"
  send "|Frequency|1250|Render|37|Video|15"
  wait_until 10 holds "$full" || true
  kill "-$signal" "$adapterPid"
  status=0
  wait "$adapterPid" || status=$?
  exec 3>&-
  expect_eq "SIG$signal: status" "$status" $((128 + $(kill -l "$signal")))
  check "SIG$signal removes the file" test -z "$(ls -A "$dir")"
done

echo "## Cost: one read, then the temporary file written and renamed over the target"
lines=5
(for ((i = 0; i < lines; i++)); do echo "|Frequency|1250|Render|37"; sleep 0.2; done) |
  strace -f -qq -o "$scratch/trace" "$adapter" "$address" "$dir"
# The names of the calls from the first read of standard input on.
perLine=$(awk '/^[0-9]+ +read\(0,/ { reading = 1 }
  reading && /^[0-9]+ +[a-z_0-9]+\(/ { sub(/^[0-9]+ +/, ""); sub(/\(.*/, ""); printf "%s ", $0 }' \
  "$scratch/trace")
expected="$(for ((i = 0; i < lines; i++)); do printf 'read openat write close rename '; done)read unlink exit_group "
expect_eq "system calls from the first read on" "$perLine" "$expected"
check "no process is started" test "$(grep -c -E '^[0-9]+ +(clone|clone3|fork|vfork|execve)\(' "$scratch/trace")" -eq 1
check "the temporary file is renamed over the target" \
  grep -q "rename(\"$file.tmp\", \"$file\")" "$scratch/trace"

finish
