#!/usr/bin/env bash
# vizozuri-textfile as the service runs it: the file it keeps, line by line, what it does
# with bad input, and how it leaves when its input ends or a signal comes. Needs
# TEXTFILE_ADAPTER (the built binary), promtool and strace. Each phase is a function; the
# list at the end runs them in order, and `textfile_adapter_test.sh PHASE...` runs the ones
# named; ctest runs each as a test of its own (lib.sh's run_test).
source "$(dirname "$0")/lib.sh"
adapter=${TEXTFILE_ADAPTER:?}
require_command promtool strace setpriv

address=0000:03:00.0
dir=$scratch/textfiles
file=$dir/vizozuri_0000_03_00.0.prom
# Every phase starts and ends with it empty.
setup() { mkdir "$dir"; }
usage="Usage: vizozuri-textfile <pci_address> <directory>
       vizozuri-textfile --monitor <monitor> <directory> <pci_address>"
frequencyLine=$'|Frequency|1250\n'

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
# run_beside FIFO ARGS...: the adapter on a FIFO of its own, as a pipeline would feed it; sets
# adapterPid and opens descriptor 3 for writing its lines.
run_beside() {
  local fifo=$1
  shift
  rm -f "$fifo"
  mkfifo "$fifo"
  "$adapter" "$address" "$dir" <"$fifo" "$@" &
  adapterPid=$!
  started_by "$adapterPid"
  exec 3>"$fifo"
}
# ends_with STATUS: closes the input and waits for the adapter.
ends_with() {
  exec 3>&-
  status=0
  wait "$adapterPid" || status=$?
  expect_eq "$1: status" "$status" "$2"
}
holds() { [ -f "$file" ] && printf '%s' "$1" | cmp -s - "$file"; }
gone() { [ ! -e "$file" ]; }
send() { printf '%s\n' "$1" >&3; }

arguments_and_directory_are_checked_first() {
  local args
  echo "## Arguments and directory, before any line is read"
  for args in "" "$address" "$address $dir extra"; do
    # shellcheck disable=SC2086 # the words are the arguments
    run_adapter "$frequencyLine" "$adapter" $args
    expect_eq "arguments '$args': status" "$status" 2
    expect_eq "arguments '$args': usage" "$out" "$usage"
  done
  run_adapter "$frequencyLine" "$adapter" 0000:03:00 "$dir"
  expect_eq "invalid address: status" "$status" 2
  expect_eq "invalid address: message" "$out" $'vizozuri-textfile: invalid PCI address "0000:03:00"\n'"$usage"
  run_adapter "$frequencyLine" "$adapter" "$address" "$dir/missing"
  expect_eq "missing directory: status" "$status" 1
  expect_eq "missing directory: message" "$out" \
    "vizozuri-textfile: cannot write in \"$dir/missing\": No such file or directory"
  # A directory the adapter may not write in. Root writes anywhere, so it runs the adapter as
  # nobody, from a copy that nobody can reach wherever the build is (the clone may be under a
  # directory of mode 700); another user, who cannot become nobody, takes its own write
  # permission away.
  if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$scratch"
    install -m 755 "$adapter" "$scratch/vizozuri-textfile"
    # shellcheck disable=SC2119 # no variable for the adapter's environment
    as_nobody
    run_adapter "$frequencyLine" "${as_nobody[@]}" "$scratch/vizozuri-textfile" \
      "$address" "$dir"
  else
    chmod 555 "$dir"
    # A capability such as CAP_DAC_OVERRIDE would let it write all the same.
    [ ! -w "$dir" ] || skip_or_fail "this user writes in a directory without write permission"
    run_adapter "$frequencyLine" "$adapter" "$address" "$dir"
    chmod 755 "$dir"
  fi
  expect_eq "unwritable directory: status" "$status" 1
  expect_eq "unwritable directory: message" "$out" \
    "vizozuri-textfile: cannot write in \"$dir\": Permission denied"
  check "no file is made when the directory fails" test -z "$(ls -A "$dir")"
}

file_follows_each_line() {
  echo "## Line by line"
  run_beside "$scratch/in" 2>"$scratch/err"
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
}

every_ending_signal_removes_the_file() {
  local signal
  echo "## Signals: every catchable one that ends a process removes the file"
  for signal in TERM INT HUP QUIT USR1 USR2 ALRM VTALRM PROF XCPU PWR RTMIN+3 RTMAX; do
    run_beside "$scratch/in" 2>/dev/null
    send "|Frequency|1250|Render|37|Video|15"
    wait_until 10 holds "$full" || true
    kill "-$signal" "$adapterPid"
    status=0
    wait "$adapterPid" || status=$?
    exec 3>&-
    expect_eq "SIG$signal: status" "$status" $((128 + $(kill -l "$signal")))
    check "SIG$signal leaves nothing in the directory" test -z "$(ls -A "$dir")"
  done
}

gone_error_reader_ends_nothing() {
  echo "## A reader of standard error that has gone ends nothing"
  mkfifo "$scratch/err-pipe"
  exec 4<>"$scratch/err-pipe" # a reader for as long as the adapter opens its standard error
  run_beside "$scratch/in" 2>"$scratch/err-pipe"
  exec 4>&-
  send "not a report line"
  send "|Frequency|1250|Render|37|Video|15"
  check "the next line is exported" wait_until 10 holds "$full"
  ends_with "after SIGPIPE" 0
  check "and the end of input removes the file" test -z "$(ls -A "$dir")"
}

silence_removes_the_file_until_the_next_line() {
  echo "## Silence: figures that stop coming are removed, and come back with the next line"
  run_beside "$scratch/in" 2>/dev/null
  send "|Frequency|1250|Render|37|Video|15"
  check "a line makes the file" wait_until 10 holds "$full"
  check "five seconds without a line remove it" wait_until 30 gone
  send "|Frequency|1250|Render|37|Video|15"
  check "the next line brings it back" wait_until 10 holds "$full"
  ends_with "after the silence" 0
}

planted_links_are_never_followed() {
  local target=$scratch/target name
  echo "## Links planted at the adapter's names are never followed"
  printf 'not yours\n' >"$target"
  for name in vizozuri_0000_03_00.0.prom vizozuri_0000_03_00.0.prom.tmp; do
    ln -s "$target" "$dir/$name"
    ln -s "$scratch/dangling" "$dir/$name.other"
    run_beside "$scratch/in" 2>/dev/null
    send "|Frequency|1250|Render|37|Video|15"
    check "a link at $name: the file is written in the directory" wait_until 10 holds "$full"
    ends_with "a link at $name" 0
    expect_eq "a link at $name: its target is untouched" "$(cat "$target")" "not yours"
    check "a dangling link beside it makes no file where it points" test ! -e "$scratch/dangling"
    rm -f "$dir/$name.other"
    check "nothing of ours is left" test -z "$(ls -A "$dir")"
  done
  ln -s "$target" "$dir/vizozuri_0000_03_00.0.prom.lock"
  run_adapter "$frequencyLine" "$adapter" "$address" "$dir"
  expect_eq "a link at the lock: refused" "$out" \
    "vizozuri-textfile: cannot write in \"$dir\": Too many levels of symbolic links"
  expect_eq "a link at the lock: its target is untouched" "$(cat "$target")" "not yours"
  rm "$dir/vizozuri_0000_03_00.0.prom.lock"
  ln -s "$dir" "$scratch/linked"
  run_adapter "$frequencyLine" "$adapter" "$address" "$scratch/linked"
  expect_eq "a link in place of the directory: refused" "$out" \
    "vizozuri-textfile: cannot write in \"$scratch/linked\": Not a directory"
}

one_adapter_per_address_and_directory() {
  echo "## One adapter per address and directory"
  run_beside "$scratch/in" 2>/dev/null
  send "|Frequency|1250|Render|37|Video|15"
  check "the first adapter writes" wait_until 10 holds "$full"
  run_adapter $'|Video|99\n' "$adapter" "$address" "$dir"
  expect_eq "a second adapter: status" "$status" 1
  expect_eq "a second adapter: message" "$out" \
    "vizozuri-textfile: 0000:03:00.0 is already exported in \"$dir\" by another vizozuri-textfile"
  check "and the first one's file is untouched" holds "$full"
  # Another user who could open the lock could hold it and keep the adapter out.
  expect_eq "the lock is the adapter's alone" "$(stat -c %a "$dir/vizozuri_0000_03_00.0.prom.lock")" 600
  run_adapter $'|Video|99\n' "$adapter" 0000:04:00.0 "$dir"
  expect_eq "another address beside it: status" "$status" 0
  ends_with "the first adapter" 0
  check "nothing of ours is left" test -z "$(ls -A "$dir")"
}

failed_write_leaves_nothing() {
  local userns=() fullDisk
  echo "## A write that fails leaves nothing behind"
  mkdir "$file"
  run_adapter "$frequencyLine" "$adapter" "$address" "$dir"
  expect_eq "the file's name is a directory: status" "$status" 1
  expect_eq "the file's name is a directory: message" "$out" \
    "vizozuri-textfile: could not write \"$file\": Is a directory"
  expect_eq "only that directory is left" "$(ls -A "$dir")" "vizozuri_0000_03_00.0.prom"
  rmdir "$file"
  # A file system with no room: a tmpfs of one page, filled, in a mount namespace of its own.
  [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
  # shellcheck disable=SC2016 # expanded by the namespace's own shell
  fullDisk=$(unshare "${userns[@]}" --mount bash -c '
    mount -t tmpfs -o size=4k full "$1" && head -c 4096 /dev/zero >"$1/filler" 2>/dev/null
    printf "|Frequency|1250\n" | "$2" 0000:03:00.0 "$1" 2>&1
    echo "status $?"; ls -A "$1"' full-disk "$dir" "$adapter") ||
    skip_or_fail "cannot mount a tmpfs in a mount namespace"
  expect_eq "a full disk: the message, the status, only the filler left" "$fullDisk" \
    "vizozuri-textfile: could not write \"$file\": No space left on device
status 1
filler"
}

adapter_runs_the_monitor_and_ends_with_it() {
  local case pair
  echo "## With --monitor, the adapter runs the monitor itself, and ends with its status"
  # A stand-in for the monitor: it checks its one argument, writes a line, and once the file
  # is there ends with the status asked for, or with a signal.
  cat >"$scratch/monitor" <<MONITOR
#!/bin/sh
[ "\$*" = "$address" ] || exit 3
printf '|Frequency|1250|Render|37\n'
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -f "$file" ] && break; sleep 0.1; done
[ -f "$file" ] || exit 4
[ "\$END" = signal ] && kill -TERM \$\$
exit "\${END:-0}"
MONITOR
  chmod 755 "$scratch/monitor"
  for case in "0 0" "19 19" "255 255" "signal 143"; do
    END=${case% *} run_adapter "" "$adapter" --monitor "$scratch/monitor" "$dir" "$address"
    expect_eq "a monitor that ends with ${case% *}: the status" "$status" "${case#* }"
    expect_eq "and no file is left" "$(ls -A "$dir")" ""
  done
  # The monitor inherits the adapter's file size limit: a subverted one cannot fill a disk.
  printf '#!/bin/sh\nhead -c 100000 /dev/zero >"%s"\nprintf "|Frequency|1250\\n"\n' "$scratch/large" \
    >"$scratch/filler"
  chmod 755 "$scratch/filler"
  run_adapter "" "$adapter" --monitor "$scratch/filler" "$dir" "$address"
  expect_eq "a monitor's 100000-byte file stops at 64 KiB, and the run goes on" \
    "$(stat -c %s "$scratch/large") $status" "65536 0"
  # A monitor that cannot be executed, told with the reason that exec gave.
  printf '#!/bin/sh\n' >"$scratch/unexecutable"
  for case in "missing:No such file or directory" "unexecutable:Permission denied"; do
    run_adapter "" "$adapter" --monitor "$scratch/${case%%:*}" "$dir" "$address"
    expect_eq "a monitor that is ${case%%:*}: status and message" "$status $out" \
      "127 vizozuri-textfile: cannot run \"$scratch/${case%%:*}\": ${case#*:}"
    expect_eq "and no file is left" "$(ls -A "$dir")" ""
  done
  run_adapter "" "$adapter" --monitor monitor "$dir" "$address"
  expect_eq "a monitor named without its path: the usage" "$status $out" "2 $usage"
  # Stopped by a signal, the adapter removes the file and ends, whatever the monitor does.
  printf '#!/bin/sh\nwhile printf "|Frequency|1250\\n" 2>/dev/null; do sleep 0.2; done\n' >"$scratch/endless"
  chmod 755 "$scratch/endless"
  "$adapter" --monitor "$scratch/endless" "$dir" "$address" &
  pair=$!
  check "an endless monitor's figures arrive" wait_until 10 test -f "$file"
  kill -TERM "$pair"
  status=0
  wait "$pair" || status=$?
  expect_eq "SIGTERM: the adapter's status" "$status" 143
  expect_eq "and no file is left" "$(ls -A "$dir")" ""
}

each_line_costs_a_wait_a_read_and_a_rename() {
  local lines=5 i perLine expected
  echo "## Cost: a wait and a read, then the temporary file written and renamed over the target"
  # Each line once the adapter has put the one before in place, so that every read holds one
  # line however slowly the traced adapter starts.
  (for ((i = 0; i < lines; i++)); do
    echo "|Frequency|1250|Render|37"
    wait_until 10 replaced "${placed:-}" || exit
    placed=$(stat -c '%i %z' "$dir/vizozuri_0000_03_00.0.prom")
  done) | strace -f -qq -o "$scratch/trace" "$adapter" "$address" "$dir"
  # The names of the calls from the first wait for standard input on.
  perLine=$(awk '/^[0-9]+ +poll\(/ { reading = 1 }
    reading && /^[0-9]+ +[a-z_0-9]+\(/ { sub(/^[0-9]+ +/, ""); sub(/\(.*/, ""); printf "%s ", $0 }' \
    "$scratch/trace")
  expected="$(for ((i = 0; i < lines; i++)); do printf 'poll read openat write close renameat '; done)"
  expected+="poll read unlinkat unlinkat unlinkat exit_group "
  expect_eq "system calls from the first wait on" "$perLine" "$expected"
  check "no process is started" test "$(grep -c -E '^[0-9]+ +(clone|clone3|fork|vfork|execve)\(' "$scratch/trace")" -eq 1
  check "the temporary file is created exclusively, without following a link" \
    grep -q 'openat([0-9]*, "vizozuri_0000_03_00.0.prom.tmp", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0644)' "$scratch/trace"
  check "and renamed over the target within the directory opened once" \
    grep -q 'renameat([0-9]*, "vizozuri_0000_03_00.0.prom.tmp", [0-9]*, "vizozuri_0000_03_00.0.prom")' "$scratch/trace"
  check "the directory is opened without following a link" \
    grep -q "openat(AT_FDCWD, \"$dir\", O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_DIRECTORY)" "$scratch/trace"
}

# replaced BEFORE: the adapter's file is there, another than the one stat described as BEFORE.
replaced() {
  local now
  now=$(stat -c '%i %z' "$dir/vizozuri_0000_03_00.0.prom" 2>/dev/null) && [ "$now" != "$1" ]
}

phases=(
  arguments_and_directory_are_checked_first
  file_follows_each_line
  every_ending_signal_removes_the_file
  gone_error_reader_ends_nothing
  silence_removes_the_file_until_the_next_line
  planted_links_are_never_followed
  one_adapter_per_address_and_directory
  failed_write_leaves_nothing
  adapter_runs_the_monitor_and_ends_with_it
  each_line_costs_a_wait_a_read_and_a_rename
)
run_test "$@"
