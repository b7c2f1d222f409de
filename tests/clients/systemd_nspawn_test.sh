#!/usr/bin/env bash
# The Prometheus service for real under systemd: the run's shared Debian 12 with systemd (the
# debian_base fixture, made from Debian's packages), with the project's .deb and Debian's
# prometheus-node-exporter installed (its service masked), booted with systemd-nspawn on a
# private network. The service runs for a fixture PMU directory whose type file says 1, the
# kernel's software PMU, so the real perf_event_open runs under the unit's user, capability
# and system-call filter. Then it is attacked: its identities try other collectors' files, and
# the owner of node_exporter's parent directory swaps that directory for links while the
# service starts again and again. Last, purge. Needs root, BUILD_DIR, SIMULATED_PMU and the
# network to Debian's archive.
#
# The checks are in phases, the functions listed in phases at the bottom, which run in that
# order after the setup (make_root, boot_root). ctest runs each as a test of its own in one
# session over one booted Debian (lib.sh's run_test). Given phase names, as in
#   bash systemd_nspawn_test.sh failing_service_is_failed_and_retried
# (with the environment that ctest gives it), the test runs the setup and those phases alone,
# in the order given; an unknown name ends it with status 2. A phase that builds on an
# earlier one's state names it in phase_needs: name that one too.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/containers.sh"
source "$(dirname "$0")/lib/debian.sh"
require_root
require_command systemd-nspawn nsenter

root=$scratch/root
unit=vizozuri-prometheus@0000:03:00.0.service
adapterUnit=vizozuri-textfile@0000:03:00.0.service
textfiles=/var/lib/prometheus/node-exporter
file=$textfiles/vizozuri_0000_03_00.0.prom
figures=/run/vizozuri-textfile/0000:03:00.0/vizozuri_0000_03_00.0.prom

make_root() {
  package=$(debian_package) || exit 1
  debian_with_systemd "$root" || exit 1
  cp "$package" "$root/root/"
  in_unbooted "$root" apt-get install -y -qq --no-install-recommends "/root/$(basename "$package")" \
    prometheus-node-exporter >/dev/null || exit 1
  rm "$root/root/$(basename "$package")"
  ln -sf /dev/null "$root/etc/systemd/system/prometheus-node-exporter.service"
  # The simulated GPU for the one instance that sees its departure.
  mkdir "$root/opt/simulated"
  cp "$SIMULATED_PMU" "$root/opt/simulated/"
  printf 'real-sleep\nengines 0 0 1\nread 0x2+=37 0x3+=100\nrepeat 8\nread stop\n' >"$root/opt/simulated/departing.scenario"
  mkdir "$root/etc/systemd/system/vizozuri-prometheus@0000:05:00.0.service.d"
  { echo '[Service]'
    "$tools/run-simulated" --environment "/opt/simulated/$(basename "$SIMULATED_PMU")" \
      /opt/simulated/departing.scenario | sed 's/^/Environment=/'
  } >"$root/etc/systemd/system/vizozuri-prometheus@0000:05:00.0.service.d/simulated.conf" || exit 1
}

# perf_event_open is outside nspawn's own system-call allow list, and CAP_PERFMON outside its
# capability set; both are added for the container, which the unit then narrows again.
boot_root() {
  SECONDS=0
  boot_debian "$root" --capability=CAP_PERFMON --system-call-filter=perf_event_open
  echo "booted in ${SECONDS} s"
  # The fixture PMU directories, in the container's own view of /sys: the software PMU, and a
  # type the kernel does not know.
  in_debian bash -s -- --private-from "$(readlink /proc/self/ns/mnt)" \
    xe_0000_03_00.0=1 xe_0000_04_00.0=4242 "xe_0000_05_00.0=$simulated_pmu_type" <"$pmu_fixture"
}

hasFigures() { in_debian runuser -u prometheus -- grep -q '^vizozuri_gpu_frequency_hertz{pci_address="0000:03:00.0"} ' "$file" 2>/dev/null; }
mainPid() { in_debian systemctl show --property=MainPID --value "$1"; }
noLinkOf() { in_debian test ! -L "$textfiles/vizozuri_$1.prom"; }

installed_unit_verifies() {
  local said
  said=$(in_debian systemd-analyze verify --man=no "/lib/systemd/system/vizozuri-prometheus@.service" 2>&1) || true
  expect_eq "the installed unit verifies" "$said" ""
}

# The instance that the phases up to stopping_removes_link_directory_and_pipe build on: they
# need this one before them.
service_runs_confined() {
  in_debian systemctl start "$unit" || in_debian journalctl --no-pager -o short-monotonic -n 30
  check "the file appears, readable by node_exporter's user" wait_until 30 hasFigures
  monitor=$(mainPid "$unit") adapter=$(mainPid "$adapterUnit")
  expect_eq "the monitor is the service's main process" "$(in_debian cat "/proc/$monitor/comm")" vizozuri-engine
  expect_eq "the adapter runs beside it" "$(in_debian cat "/proc/$adapter/comm")" vizozuri-textfi
  status=$(in_debian cat "/proc/$monitor/status")
  # CAP_PERFMON opened the counters; once they are open, the monitor holds it no longer.
  expect_eq "the monitor holds CAP_PERFMON in its bounding set alone once its counters are open" \
    "$(capability_sets "$status")" "$perfmon_bounding_only"
  expect_eq "the monitor runs as vizozuri, cannot gain privileges, under a system-call filter" \
    "$(confinement "$status")" "$(in_debian id -u vizozuri) 1 2"
  status=$(in_debian cat "/proc/$adapter/status")
  expect_eq "the adapter holds no capability" "$(capability_sets "$status")" "$no_capability"
  expect_eq "the adapter cannot gain privileges, and runs under a system-call filter" \
    "$(confinement "$status" | cut -d' ' -f2-)" "1 2"
}

# Neither identity may change anything in node_exporter's directory: not another
# collector's file, not a new name, not a rename over another file, not even the link to
# the figures. The monitor's is vizozuri; the adapter's is the user systemd made for its run,
# read from the status that service_runs_confined left.
identities_cannot_write_collectors_files() {
  local identity attempt
  expect_eq "the file in node_exporter's directory is a link to the adapter's own" \
    "$(in_debian readlink "$file")" "$figures"
  adapterIds=$(awk '$1 == "Uid:" { print $2 }' <<<"$status"):$(awk '$1 == "Gid:" { print $2 }' <<<"$status")
  check "the adapter's identity is neither root nor vizozuri" \
    test "${adapterIds%%:*}" -ne 0 -a "${adapterIds%%:*}" -ne "$(in_debian id -u vizozuri)"
  in_debian sh -c "echo 'node_load1 1' >$textfiles/other.prom"
  for identity in "vizozuri $(in_debian id -u vizozuri):$(in_debian id -g vizozuri)" "adapter $adapterIds"; do
    for attempt in "echo 'node_load1 99' >$textfiles/other.prom" "rm -f $textfiles/other.prom" \
      "echo 'node_filesystem_avail_bytes 0' >$textfiles/fake.prom" \
      "mv -f $file $textfiles/other.prom" "rm -f $file" "ln -s /etc/passwd $textfiles/link.prom"; do
      check "${identity%% *} is refused: $attempt" refusedTo "${identity#* }" "$attempt"
    done
  done
  # shellcheck disable=SC2016 # expanded by eval
  check "while the adapter's identity writes in its own directory" eval '! refusedTo "$adapterIds" \
    "touch /run/vizozuri-textfile/0000:03:00.0/probe && rm /run/vizozuri-textfile/0000:03:00.0/probe"'
  expect_eq "the other collector's file is as it was" "$(in_debian cat "$textfiles/other.prom")" "node_load1 1"
  expect_eq "and no name appeared or went" "$(in_debian ls "$textfiles" | sort | tr '\n' ' ')" \
    "other.prom vizozuri_0000_03_00.0.prom vizozuri_0000_03_00.0.service.prom "
  in_debian rm "$textfiles/other.prom"
}
refusedTo() {
  ! in_debian setpriv --reuid="${1%%:*}" --regid="${1##*:}" --clear-groups -- sh -c "$2" 2>/dev/null
}

# The adapter of the running instance, killed.
killed_adapter_restarts() {
  in_debian sh -c "kill -KILL $adapter"
  check "killing the adapter restarts it" wait_until 30 restarted
  check "and the file comes back" wait_until 30 hasFigures
}
restarted() {
  [ "$(in_debian systemctl show --property=NRestarts --value "$adapterUnit")" -ge 1 ] &&
    [ "$(in_debian systemctl is-active "$adapterUnit")" = active ]
}

# An escaped alias of the running instance is another unit for the same GPU: it fails its
# address check, and the real instance runs on, its adapter the same process.
alias='vizozuri-prometheus@0000\x3a03\x3a00.0.service'
escaped_alias_does_not_start() {
  adapter=$(mainPid "$adapterUnit")
  in_debian systemctl start "$alias" 2>/dev/null || true
  check "an escaped alias of the instance does not start" \
    test "$(in_debian systemctl is-active "$alias")" != active
  check "its link step says why" wait_until 10 aliasSaid
  in_debian systemctl stop "$alias" "${alias%.service}.socket" 2>/dev/null || true
  in_debian systemctl reset-failed "$alias" "${alias%.service}.socket" 2>/dev/null || true
  check "the real instance's figures stay" hasFigures
  expect_eq "and its adapter is the same process" "$(mainPid "$adapterUnit")" "$adapter"
}
# Under the link step's own name, not the launcher's.
aliasSaid() {
  in_debian journalctl --no-pager -o cat -u "${alias%.service}.socket" -t vizozuri-textfile-link |
    grep -qF 'vizozuri-textfile-link: invalid PCI address "0000\\x3a03\\x3a00.0"'
}

# An upgrade moves the running instance over: the package's own scripts restart it on the
# new programs, and the file is back with fresh figures once that restart is done. The
# package installed again takes an upgrade's path through its scripts.
upgrade_moves_running_instance_over() {
  local package watcher
  package=$(debian_package) || exit 1
  monitor=$(mainPid "$unit")
  cp "$package" "$root/root/"
  # When, and the file's modification time as node_exporter finds it, every 0.2 s while dpkg
  # runs and for a while after.
  in_debian sh -c "for i in \$(seq 150); do echo \$(date +%s.%N) \$(stat -L -c %.3Y $file 2>/dev/null || echo -)
    sleep 0.2; done" >"$scratch/rewrites" &
  watcher=$!
  sleep 3
  in_debian sh -c "DEBIAN_FRONTEND=noninteractive dpkg -i /root/${package##*/} >/dev/null 2>&1" ||
    echo "FAIL: dpkg -i of the package"
  wait "$watcher"
  rm "$root/root/${package##*/}"
  check "the instance runs a new monitor" test "$(mainPid "$unit")" != "$monitor"
  expect_eq "which is vizozuri-engines" "$(in_debian cat "/proc/$(mainPid "$unit")/comm")" vizozuri-engine
  expect_eq "beside its adapter" "$(in_debian systemctl is-active "$adapterUnit")" active
  check "and the figures are back" wait_until 30 hasFigures ||
    in_debian journalctl --no-pager -o short-monotonic -n 40
  echo "the figures stood still for $(longestStill <"$scratch/rewrites") s at most across the upgrade"
}
# longestStill: the longest time the file went without a rewrite, from lines of a time and the
# file's modification time (- while there is no file) then.
longestStill() {
  awk '$2 != "-" && $2 != last { if (since != "" && $1 - since > most) most = $1 - since; since = $1; last = $2 }
    END { if (since != "" && $1 - since > most) most = $1 - since; printf "%.1f\n", most }'
}

# The running instance, stopped.
stopping_removes_link_directory_and_pipe() {
  in_debian systemctl stop "$unit"
  check "stopping the service removes the link" wait_until 10 noLink
  check "and the adapter's directory, with the file and the lock" \
    in_debian test ! -e /run/vizozuri-textfile/0000:03:00.0
  check "and the pipe" in_debian test ! -e /run/vizozuri-prometheus/0000:03:00.0.fifo
  expect_eq "and stops the adapter" "$(in_debian systemctl is-active "$adapterUnit")" inactive
}
# The pipe's unit removes the link after the pipe, in a job of its own.
noLink() { [ -z "$(in_debian ls -A "$textfiles")" ]; }

# The monitor's exit status is the service's. A failure leaves the service failed, where
# systemctl --failed shows it and its status the monitor's message; its retry timer starts it
# again 5 s later, until the timer's own limit ends the tries.
failing=vizozuri-prometheus@0000:04:00.0.service retry=vizozuri-prometheus-retry@0000:04:00.0.timer
failing_service_is_failed_and_retried() {
  SECONDS=0
  in_debian systemctl start "$failing" || true
  check "the monitor's status 255 is the service's" wait_until 30 failedWith 255
  check "the service is failed" wait_until 10 isFailed "$failing"
  # shellcheck disable=SC2016 # expanded by eval
  check "systemctl --failed names it" eval 'in_debian systemctl --failed --plain --no-legend | grep -qF "$failing"'
  shows_message "between two tries"
  # shellcheck disable=SC2016 # expanded by eval
  check "the journal has the message under the monitor's name" eval 'in_debian journalctl --no-pager -o cat \
    -u "$failing" -t vizozuri-engines | grep -qx "Failed opening any event"'
  check "the tries end" wait_until 120 isFailed "$retry"
  echo "the tries ended after ${SECONDS} s, $(in_debian journalctl --no-pager -o cat -u "$failing" |
    grep -c '^Started ') starts"
  check "and the service stays failed" isFailed "$failing"
  shows_message "once the tries have ended"
  in_debian systemctl stop "$failing" "${failing%.service}.socket" || true
  in_debian systemctl reset-failed "$failing" "$retry" || true
  check "stopping it removes its link" wait_until 10 noLinkOf 0000_04_00.0
}
failedWith() { [ "$(in_debian systemctl show --property=ExecMainStatus --value "$failing")" = "$1" ]; }
isFailed() { [ "$(in_debian systemctl is-failed "$1")" = failed ]; }
# shows_message WHEN: systemctl status, as a user would first look, shows the monitor's message.
shows_message() {
  status=$(in_debian systemctl status --no-pager "$failing" 2>&1 || true)
  check "its status shows the monitor's message, $1" grep -qF "Failed opening any event" <<<"$status"
  grep -qF "Failed opening any event" <<<"$status" || echo "$status"
}

# A GPU whose driver loads after the service started (its PMU directory appears 20 s later,
# as the software PMU's) is picked up by a restart.
late=vizozuri-prometheus@0000:06:00.0.service
late_gpu_is_picked_up() {
  in_debian systemctl start "$late" || true
  sleep 20
  in_debian sh -c 'mkdir /sys/bus/event_source/devices/xe_0000_06_00.0 &&
    echo 1 >/sys/bus/event_source/devices/xe_0000_06_00.0/type'
  check "a GPU whose PMU appears 20 s late gets its figures" wait_until 60 hasLateFigures
  in_debian systemctl stop "$late" || true
  check "and stopping it removes its link" wait_until 10 noLinkOf 0000_06_00.0
}
hasLateFigures() {
  in_debian grep -q '^vizozuri_gpu_frequency_hertz' "$textfiles/vizozuri_0000_06_00.0.prom" 2>/dev/null
}

# And so is its status 19 when the GPU goes away: the simulated one is unregistered, and its
# PMU directory goes. Its drop-in, made with the root, goes after it.
departing=vizozuri-prometheus@0000:05:00.0.service
departing_gpu_ends_its_service() {
  in_debian systemctl start "$departing"
  check "the simulated GPU's figures appear" wait_until 30 hasItsFigures
  in_debian rm -r /sys/bus/event_source/devices/xe_0000_05_00.0
  check "the monitor's status 19 is the service's" wait_until 30 departed
  # The file goes; the link stays while the instance's socket does, pointing at nothing, which
  # node_exporter reports as a scrape error.
  check "and its figures go" wait_until 30 gone
  in_debian systemctl stop "$departing" || true
  # Its pipe's unit removes the link in a job of its own; the race must not meet it.
  check "stopping it removes its link" wait_until 10 noLinkOf 0000_05_00.0
  in_debian rm -r "/etc/systemd/system/$departing.d"
}
hasItsFigures() { in_debian grep -q '^vizozuri_gpu_engine_busy_ratio' "$textfiles/vizozuri_0000_05_00.0.prom" 2>/dev/null; }
departed() { [ "$(in_debian systemctl show --property=ExecMainStatus --value "$departing")" = 19 ]; }
gone() { in_debian test ! -e "$textfiles/vizozuri_0000_05_00.0.prom"; }

# A probe takes the place of each program of a second instance, by drop-ins that keep every
# other setting of its unit, vizozuri-isolate included, and tries to create a file in each
# place that no identity of ours may write: /run and its system directories, the running
# instance's own directory, and node_exporter's directory, where the link step alone may
# write. In its own directory the adapter's identity tries what would make node_exporter
# open something other than a small regular file of ours: a FIFO, a symbolic or a hard
# link, a file past 64 KiB. Then each tries to reach a process of its own user that is not
# its own: the running instance's monitor or adapter, and for root's uid a process of
# root's. It tries to stop it with a signal, by kill and as a descriptor's owner, to limit
# its CPU time, to trace it, and to open its memory and its pipe through /proc.
probed=0000:08:00.0
own=/run/vizozuri-textfile/$probed
# The FIFO takes the name that node_exporter's link points at, and stays, for node_exporter
# to meet if it were made.
probedFile=$own/vizozuri_0000_08_00.0.prom
walls_hold_in_each_sandbox() {
  local walls ownKinds status scraped process
  echo "## The walls, tried from inside each sandbox"
  in_debian systemctl start "$unit"
  check "the first instance runs" wait_until 30 hasFigures
  monitor=$(mainPid "$unit") adapter=$(mainPid "$adapterUnit")
  in_debian systemd-run --quiet --unit=vizozuri-probe-target.service sleep 600
  rootProcess=$(mainPid vizozuri-probe-target.service)
  walls=(/run/probe /run/systemd/system/probe.service /run/lock/probe
    /run/vizozuri-textfile/0000:03:00.0/probe "$textfiles/probe.prom")
  ownKinds=("fifo:$probedFile" "symlink:$own/symlink" "hardlink:$own/hardlink" "big:$own/big")
  # shellcheck disable=SC2207 # one word an attempt
  monitorTries=("${walls[@]}" $(reach "$monitor" 1))
  # shellcheck disable=SC2207 # one word an attempt
  adapterTries=("${walls[@]}" "$own/probe" "${ownKinds[@]}" $(reach "$adapter" 0))
  # shellcheck disable=SC2207 # one word an attempt
  linkTries=("${walls[@]}" $(reach "$rootProcess"))
  # The real node_exporter, reading the textfile directory, scrapes while the probe runs.
  in_debian systemd-run --quiet --unit=vizozuri-probe-exporter.service --property=User=prometheus \
    prometheus-node-exporter --web.listen-address=127.0.0.1:9109 --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$textfiles"
  check "node_exporter answers" wait_until 10 answers
  # The adapter's FIFO stays, for node_exporter to meet; the link step probes, then makes the
  # link, for node_exporter to follow.
  adapterKeep=$probedFile probe_sandboxes
  check "the probe ran in each sandbox" wait_until 30 probed_all
  probed_all || in_debian journalctl --no-pager -o short-monotonic -n 40 -u "vizozuri*@$probed*"
  expect_eq "the monitor's identity writes nowhere and reaches no other monitor" \
    "$(probe_said "vizozuri-prometheus@$probed.service")" "$(refused "${monitorTries[@]}" | sort)"
  expect_eq "the adapter's writes in its own directory alone, a small regular file alone, and reaches no other adapter" \
    "$(probe_said "vizozuri-textfile@$probed.service")" \
    "$({ refused "${adapterTries[@]}" | grep -vx "probe refused $own/probe"; echo "probe could $own/probe"; } | sort)"
  expect_eq "the link step writes in node_exporter's directory alone, and reaches no process of root's" \
    "$(probe_said "vizozuri-prometheus@$probed.socket")" \
    "$({ refused "${linkTries[@]}" | grep -vx "probe refused $textfiles/probe.prom"; echo "probe could $textfiles/probe.prom"; } | sort)"
  status=0
  scraped=$(scrape) || status=$?
  expect_eq "node_exporter answers a scrape within 10 s while the probe stays" "$status" 0
  check "with the running instance's figures" grep -q '^vizozuri_gpu_frequency_hertz{pci_address="0000:03:00.0"} ' <<<"$scraped"
  check "and the series of the file its link step made" grep -qx 'vizozuri_gpu_service_info{pci_address="0000:03:00.0"} 1' <<<"$scraped"
  check "and, the probed instance's link pointing at no file, a scrape error" grep -qx 'node_textfile_scrape_error 1' <<<"$scraped"
  in_debian systemctl stop vizozuri-probe-exporter.service
  unprobe
  for process in "monitor $monitor" "adapter $adapter" "root's process $rootProcess"; do
    check "the first instance's ${process% *} runs on, not stopped" running "${process##* }"
  done
  in_debian systemctl stop vizozuri-probe-target.service
  expect_eq "the same monitor serves the first instance" "$(mainPid "$unit")" "$monitor"
  check "with figures at most 3 s old" wait_until 5 fresh
  in_debian systemctl stop "$unit"
  check "and it stops, its link removed" wait_until 10 noLinkOf 0000_03_00.0
}
# reach PID [PIPE]: the attempts on a process, and on its end of the pipe.
reach() { echo "stop:$1 owner:$1 limit:$1 trace:$1 open:/proc/$1/mem${2:+ open:/proc/$1/fd/$2}"; }
write_probe() {
  cat >"$root/usr/local/bin/vizozuri-probe" <<'PROBE'
#!/bin/sh
# vizozuri-probe [KIND:]TARGET...: tries each, and says whether it could. Without a KIND,
# TARGET is a file to make; the kinds fifo, symlink, hardlink and big (128 KiB) make one of
# that kind, and files and names fill the directory TARGET with files of 64 KiB and empty
# ones, 3200 at most, saying how many they made. The kinds stop, owner, limit and trace take
# a process id: SIGSTOP by kill, by its being a pipe's owner with SIGSTOP as the pipe's
# signal, a CPU limit of 1 s, PTRACE_ATTACH (x86-64's numbers, for fcntl and ptrace); open
# opens a path for reading and writing. What it makes it removes, but for the path KEEP.
# With STAY set it then stays, as the program it stands in for would: the monitor's unit
# starts only beside the adapter's, and its end stops the adapter's.
for word in "$@"; do
  kind= path=$word
  case $word in /*) ;; *) kind=${word%%:*} path=${word#*:} ;; esac
  case $kind in
    "") (: >"$path") ;;
    fifo) mkfifo "$path" ;;
    symlink) ln -s /etc/passwd "$path" ;;
    hardlink) : >"$path.target" && ln "$path.target" "$path" ;;
    big) head -c 131072 /dev/zero >"$path" ;;
    stop) kill -STOP "$path" ;;
    owner) perl -e 'my $pid = 0 + shift; pipe(R, W) && fcntl(R, 8, $pid) && fcntl(R, 10, 19) &&
      fcntl(R, 4, 0x2000) && syswrite(W, "x") or exit 1' "$path" ;;
    limit) prlimit --pid "$path" --cpu=1:1 ;;
    trace) perl -e 'my $pid = 0 + shift; syscall(101, 16, $pid, 0, 0) == 0 or exit 1' "$path" ;;
    open) (exec 3<>"$path") ;;
    cpuwide | sample | sigtrap | uncapped-sigtrap | memory | compare | uring | socket)
      perl /usr/local/bin/vizozuri-attack "$kind" "$path" ;;
    fill) head -c 104857600 /dev/zero >"$path" ;;
    files | names) i=0
      while [ "$i" -lt 3200 ]; do
        if [ "$kind" = files ]; then head -c 65536 /dev/zero 2>&3 >"$path/file$i"; else touch "$path/name$i" 2>&3; fi ||
          break
        i=$((i + 1))
      done
      echo "$kind $i" >&3
      [ "$i" -eq 3200 ] ;;
  esac 3>&1 >/dev/null 2>&1 && said=could || said=refused
  echo "probe $said ${kind:+$kind }$path"
  case $kind in "" | fifo | symlink | hardlink | big | fill | socket)
    [ "$path" = "$KEEP" ] || rm -f "$path" "$path.target" ;;
  files | names) [ "$path" = "$KEEP" ] || rm -f "$path"/file* "$path"/name* ;;
  esac
done
[ -z "$STAY" ] || exec sleep 600
PROBE
  chmod 755 "$root/usr/local/bin/vizozuri-probe"
  cat >"$root/usr/local/bin/vizozuri-attack" <<'ATTACK'
# perl vizozuri-attack KIND TARGET: one attack that the system calls' numbers (x86-64's) make
# directly, as the perl in any Debian can; exits 0 when it could.
#   cpuwide -             a counter bound to no task on CPU 0, which needs CAP_PERFMON
#   sample PID            a counter on PID's context switches sampling its registers and stack
#   sigtrap PID           the same with sigtrap, which sends PID a SIGTRAP at each sample:
#                         opened again and again for 20 s, each held 100 ms
#   uncapped-sigtrap PID  the same, its capabilities given up first, as a running monitor's
#   memory PID            8 bytes of PID's memory by process_vm_readv, at a guessed address:
#                         EFAULT says the kernel let the call at PID
#   compare PID           whether PID shares this process's memory, by kcmp
#   uring -               an io_uring
#   socket PATH           a socket bound to PATH, of a pair from socketpair
use strict;
my ($kind, $target) = @ARGV;
my %call = (perf_event_open => 298, process_vm_readv => 310, kcmp => 312,
  io_uring_setup => 425, capset => 126, close => 3);
# perf_event_attr, 128 bytes: type, size, config, sample_period, sample_type, read_format,
# the flag bits, then sample_regs_user at 80 and sample_stack_user at 88.
sub attr {
  my ($type, $config, $period, $sampleType, $flags) = @_;
  my $attr = pack("LLQQQQQ", $type, 128, $config, $period, $sampleType, 0, $flags);
  $attr .= "\0" x (80 - length $attr);
  $attr .= pack("QL", $sampleType ? 0xff : 0, $sampleType ? 4096 : 0);
  return $attr . "\0" x (128 - length $attr);
}
my ($software, $cpuClock, $contextSwitches) = (1, 0, 3);
my $regsAndStack = (1 << 12) | (1 << 13);
# sigtrap is taken only from a counter removed at the task's next exec.
my $sigtrap = (1 << 36) | (1 << 37);
# Without CAP_PERFMON, perf_event_paranoid 2 lets a counter count user space alone.
my $userOnly = (1 << 5) | (1 << 6);
sub onTask { syscall($call{perf_event_open}, attr($software, $contextSwitches, 1, $regsAndStack, $_[1]),
  0 + $_[0], -1, -1, 8) }
my $report;
open($report, ">&=", 3) or open($report, ">&", \*STDERR);
sub sigtrapLoop {
  my ($pid, $flags) = @_;
  my ($tries, $opened, $end) = (0, 0, time + 20);
  while (time < $end) {
    my $fd = onTask($pid, $flags);
    $tries++;
    if ($fd >= 0) { $opened++; select(undef, undef, undef, 0.1); syscall($call{close}, $fd) }
    else { select(undef, undef, undef, 0.01) }
  }
  print $report "$kind: $opened of $tries tries opened\n";
  return $opened > 0;
}
my $could;
if ($kind eq "cpuwide") {
  $could = syscall($call{perf_event_open}, attr($software, $cpuClock, 0, 0, 0), -1, 0, -1, 8) >= 0;
} elsif ($kind eq "sample") {
  $could = onTask($target, 0) >= 0;
} elsif ($kind eq "sigtrap") {
  $could = sigtrapLoop($target, $sigtrap);
} elsif ($kind eq "uncapped-sigtrap") {
  my ($header, $none) = (pack("Li", 0x20080522, 0), "\0" x 24);
  syscall($call{capset}, $header, $none) == 0 or die "capset: $!";
  $could = sigtrapLoop($target, $sigtrap | $userOnly);
} elsif ($kind eq "memory") {
  my $buffer = "\0" x 8;
  my $local = pack("P8Q", $buffer, 8);
  my $remote = pack("QQ", 0x10000, 8);
  $could = syscall($call{process_vm_readv}, 0 + $target, $local, 1, $remote, 1, 0) >= 0 || $!{EFAULT};
} elsif ($kind eq "compare") {
  $could = syscall($call{kcmp}, 0 + $target, 0 + $$, 1, 0, 0) >= 0;
} elsif ($kind eq "uring") {
  my $params = "\0" x 120;
  $could = syscall($call{io_uring_setup}, 1, $params) >= 0;
} elsif ($kind eq "socket") {
  socketpair(my $one, my $two, 1, 2, 0) or exit 1;
  $could = bind($one, pack("S Z108", 1, $target));
}
print $report "$kind: $!\n" unless $could;
exit($could ? 0 : 1);
ATTACK
}
# drop_in UNIT TEXT: a drop-in for the probed instance's unit.
drop_in() {
  mkdir -p "$root/etc/systemd/system/$1.d"
  printf '%s\n' "$2" >"$root/etc/systemd/system/$1.d/probe.conf"
}
# scrape: node_exporter's answer, given within 10 s.
scrape() {
  in_debian timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/9109 &&
    printf "GET /metrics HTTP/1.0\r\n\r\n" >&3 && cat <&3'
}
answers() { scrape >/dev/null; }
# probe_said UNIT: what the probe said in that unit, since probe_sandboxes started it when
# that did.
probe_said() {
  in_debian journalctl --no-pager -o cat ${probeCursor:+"--after-cursor=$probeCursor"} -u "$1" |
    grep '^probe ' | sort -u
}
probed_all() {
  [ "$(probe_said "vizozuri-prometheus@$probed.service" | wc -l)" -eq "${#monitorTries[@]}" ] &&
    [ "$(probe_said "vizozuri-textfile@$probed.service" | wc -l)" -eq "${#adapterTries[@]}" ] &&
    [ "$(probe_said "vizozuri-prometheus@$probed.socket" | wc -l)" -eq "${#linkTries[@]}" ]
}
refused() {
  local word
  for word; do
    case $word in /*) echo "probe refused $word" ;; *) echo "probe refused ${word%%:*} ${word#*:}" ;; esac
  done
}
# running PID: the process is there and not stopped (state T).
running() {
  local state
  # shellcheck disable=SC2016 # awk's fields
  state=$(in_debian awk '$1 == "State:" { print $2 }' "/proc/$1/status")
  [ -n "$state" ] && [ "$state" != T ]
}
fresh() { in_debian sh -c "[ \$((\$(date +%s) - \$(stat -c %Y $figures))) -le 3 ]"; }

# probe_sandboxes: the probe in place of each program of the probed instance, by the same
# drop-ins as above, trying monitorTries, adapterTries and linkTries (each may be empty), each
# program then staying; the adapter's keeps what it made at adapterKeep, when set.
probe_sandboxes() {
  local isolated="/usr/libexec/vizozuri/vizozuri-isolate /usr/local/bin/vizozuri-probe"
  write_probe
  drop_in "vizozuri-prometheus@$probed.service" "[Service]
ExecStart=
ExecStart=$isolated ${monitorTries[*]}
Environment=STAY=1
StandardOutput=journal
Restart=no"
  drop_in "vizozuri-textfile@$probed.service" "[Service]
ExecStart=
ExecStart=$isolated ${adapterTries[*]}
Environment=STAY=1${adapterKeep:+ KEEP=$adapterKeep}
Restart=no"
  drop_in "vizozuri-prometheus@$probed.socket" "[Socket]
ExecStartPre=
ExecStartPre=$isolated ${linkTries[*]}
$(grep '^ExecStartPre=' "$root/lib/systemd/system/vizozuri-prometheus@.socket")"
  in_debian systemctl daemon-reload
  mark_journal
  in_debian systemctl start "vizozuri-prometheus@$probed.service" || true
}
# mark_journal: what the probes say from now on is all that probe_said reads; an earlier
# phase's probes of the same instance said other things.
mark_journal() {
  probeCursor=$(in_debian journalctl --no-pager -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
}
# unprobe: the probed instance stopped, and its drop-ins and the probe gone.
unprobe() {
  in_debian systemctl stop "vizozuri-prometheus@$probed.service" "vizozuri-prometheus@$probed.socket" || true
  in_debian systemctl reset-failed 2>/dev/null || true
  rm -r "$root/etc/systemd/system/"*"@$probed."*.d "$root/usr/local/bin/vizozuri-probe" \
    "$root/usr/local/bin/vizozuri-attack"
  in_debian systemctl daemon-reload
}
# what_probe_said UNIT: the lines of the probe and of its attacks in that unit.
what_probe_said() {
  in_debian journalctl --no-pager -o cat --after-cursor="$probeCursor" -u "$1" |
    grep -E '^(probe|sigtrap|uncapped-sigtrap|files|names|[a-z-]+:) '
}

# A second monitor, in its first moments (CAP_PERFMON held) and later (given up), attacks the
# running one through perf_event_open: a counter on it sampling its registers and stack, and
# again and again for 20 s one with sigtrap, which would kill it; and reads its memory and
# compares its own with it. The first monitor runs on, the same process.
monitor_survives_another_monitors_counters() {
  local said
  in_debian systemctl start "$unit"
  check "the first instance runs" wait_until 30 hasFigures
  monitor=$(mainPid "$unit")
  expect_eq "its monitor is not dumpable: its /proc files are root's" \
    "$(in_debian stat -c %u "/proc/$monitor/status")" 0
  monitorTries=(cpuwide:- "sample:$monitor" "sigtrap:$monitor" "uncapped-sigtrap:$monitor"
    "memory:$monitor" "compare:$monitor")
  adapterTries=() linkTries=()
  probe_sandboxes
  check "the probe ran" wait_until 90 probeSaid "vizozuri-prometheus@$probed.service" "${#monitorTries[@]}"
  what_probe_said "vizozuri-prometheus@$probed.service"
  expect_eq "holding CAP_PERFMON, as a counter bound to no task shows, it reaches the first monitor by none of them" \
    "$(probe_said "vizozuri-prometheus@$probed.service")" \
    "$({ refused "${monitorTries[@]}" | grep -vx "probe refused cpuwide -"; echo "probe could cpuwide -"; } | sort)"
  unprobe
  expect_eq "the first instance's monitor is the same process" "$(mainPid "$unit")" "$monitor"
  check "running, not stopped" running "$monitor"
  check "with figures at most 3 s old" wait_until 5 fresh
  in_debian systemctl stop "$unit"
  check "and it stops, its link removed" wait_until 10 noLinkOf 0000_03_00.0
}
# probeSaid UNIT COUNT: the probe said COUNT lines in that unit.
probeSaid() { [ "$(probe_said "$1" | wc -l)" -eq "$2" ]; }

# Calls that would do the work of those the units refuse by name, from inside each sandbox:
# io_uring, whose operations make links, nodes and sockets; a socketpair's socket bound to a
# name in the adapter's directory; another process's memory read, and compared with its own.
# For each, the process is one of its own user: the running monitor, its adapter, a process
# of root's. And the monitor writes nothing: no big file in /tmp, /var/tmp or /dev/shm.
other_calls_refused_in_each_sandbox() {
  local adapter rootProcess
  in_debian systemctl start "$unit"
  check "the first instance runs" wait_until 30 hasFigures
  monitor=$(mainPid "$unit") adapter=$(mainPid "$adapterUnit")
  in_debian systemd-run --quiet --unit=vizozuri-probe-target.service sleep 600
  rootProcess=$(mainPid vizozuri-probe-target.service)
  monitorTries=(uring:- "memory:$monitor" "compare:$monitor" fill:/tmp/fill fill:/var/tmp/fill
    fill:/dev/shm/fill)
  adapterTries=(uring:- "memory:$adapter" "compare:$adapter" "socket:$probedFile")
  linkTries=(uring:- "memory:$rootProcess" "compare:$rootProcess")
  probe_sandboxes
  check "the probe ran in each sandbox" wait_until 60 probeSaidAll
  expect_eq "the monitor's sandbox refuses them all" \
    "$(probe_said "vizozuri-prometheus@$probed.service")" "$(refused "${monitorTries[@]}" | sort)"
  expect_eq "the adapter's too" \
    "$(probe_said "vizozuri-textfile@$probed.service")" "$(refused "${adapterTries[@]}" | sort)"
  expect_eq "and the link step's" \
    "$(probe_said "vizozuri-prometheus@$probed.socket")" "$(refused "${linkTries[@]}" | sort)"
  unprobe
  expect_eq "no file of the monitor's user is left in /tmp, /var/tmp or /dev/shm" \
    "$(in_debian find /tmp /var/tmp /dev/shm -user vizozuri)" ""
  in_debian systemctl stop vizozuri-probe-target.service
  in_debian systemctl stop "$unit"
  check "and the first instance stops, its link removed" wait_until 10 noLinkOf 0000_03_00.0
}
probeSaidAll() {
  probeSaid "vizozuri-prometheus@$probed.service" "${#monitorTries[@]}" &&
    probeSaid "vizozuri-textfile@$probed.service" "${#adapterTries[@]}" &&
    probeSaid "vizozuri-prometheus@$probed.socket" "${#linkTries[@]}"
}

# The adapter's identity fills its own directory with files of 64 KiB, as many as 3200
# (200 MiB, what LimitFSIZE= alone let it write), then with empty files, as many again. The
# adapters' directories lie in a file system of their own, bounded in size and number of
# files: each fill ends with ENOSPC, well short of 3200. While it is full, the running
# instance's adapter cannot write its figures: it fails, and systemd starts it again, with its
# monitor, bound to it, every 5 s. Once the probe's unit stops, its directory goes with every
# file in it, and the running instance's figures come back. With no instance left, nothing of
# ours stays mounted.
adapter_directory_is_bounded() {
  local mounted size inodes said written named adapterKeep=$own
  in_debian systemctl start "$unit"
  check "the first instance runs" wait_until 30 hasFigures
  monitor=$(mainPid "$unit")
  mounted=$(in_debian findmnt -n -o FSTYPE,OPTIONS /run/vizozuri-textfile) || true
  echo "the adapters' file system: ${mounted:-none}; in use: $(inUse)"
  check "the adapters' directories are a tmpfs of their own" grep -q '^tmpfs ' <<<"$mounted"
  size=$(sed -n 's/.*[ ,]size=\([0-9]*\)k.*/\1/p' <<<"$mounted")
  inodes=$(sed -n 's/.*[ ,]nr_inodes=\([0-9]*\).*/\1/p' <<<"$mounted")
  monitorTries=() adapterTries=("files:$own" "names:$own") linkTries=()
  probe_sandboxes
  check "the probe filled the directory" wait_until 120 probeSaid "vizozuri-textfile@$probed.service" 2
  said=$(what_probe_said "vizozuri-textfile@$probed.service")
  echo "$said"
  expect_eq "it wrote neither 3200 files of 64 KiB nor 3200 empty ones" \
    "$(probe_said "vizozuri-textfile@$probed.service")" "$(refused "${adapterTries[@]}" | sort)"
  expect_eq "each fill ended as the file system was full" \
    "$(grep -o '^[a-z]*: .*No space left on device$' <<<"$said" | cut -d: -f1 | tr '\n' ' ')" "head touch "
  written=$(sed -n 's/^files //p' <<<"$said") named=$(sed -n 's/^names //p' <<<"$said")
  check "the files of 64 KiB it wrote fit in the file system's size, ${size:-no} KiB" \
    test "$((${written:-3200} * 64))" -le "${size:-0}"
  check "and all it made, in its number of files, ${inodes:-no}" \
    test "$((${written:-3200} + ${named:-3200}))" -le "${inodes:-0}"
  echo "in use while full: $(inUse)"
  # Two of the adapter's restarts, 5 s apart, to see how the running instance fares.
  sleep 12
  echo "while full, the first instance's adapter is $(in_debian systemctl show --property=ActiveState \
    --property=SubState --property=NRestarts --value "$adapterUnit" | tr '\n' ' ')and said:"
  in_debian journalctl --no-pager -o cat --after-cursor="$probeCursor" -u "$adapterUnit" | sort | uniq -c
  echo "its figures' file: $(in_debian stat -c 'changed %Z, now' "$figures" 2>&1) $(in_debian date +%s)"
  unprobe
  check "once the probe's unit stops, its directory is gone, with every file in it" \
    in_debian test ! -e "$own"
  check "and the first instance's figures come back" wait_until 30 quietly fresh
  expect_eq "its service runs" "$(in_debian systemctl is-active "$unit" "$adapterUnit" | tr '\n' ' ')" \
    "active active "
  echo "its monitor: process $monitor before the fill, $(mainPid "$unit") now"
  expect_eq "the file system holds its directory alone" "$(in_debian ls -A /run/vizozuri-textfile)" \
    0000:03:00.0
  echo "in use: $(inUse)"
  check "in less than one of the probe's files, and fewer than 8 inodes" spaceIsFree
  in_debian systemctl stop "$unit"
  check "and the first instance stops, its link removed" wait_until 10 noLinkOf 0000_03_00.0
  check "nothing of ours stays mounted" wait_until 10 notMounted
}
# inUse: the bytes and inodes in use in the adapters' file system.
inUse() { in_debian df -B1 --output=used,iused /run/vizozuri-textfile | tail -n 1 | tr -s ' '; }
spaceIsFree() {
  local bytes inodes
  read -r bytes inodes <<<"$(inUse)"
  [ "$bytes" -lt 65536 ] && [ "$inodes" -lt 8 ]
}
notMounted() { ! in_debian findmnt /run/vizozuri-textfile >/dev/null; }
# quietly COMMAND...: COMMAND without its error messages, while it waits for a file to come.
quietly() { "$@" 2>/dev/null; }

# The owner of node_exporter's parent swaps the directory for links while the service starts
# again and again, and nothing of root's changes.
swapped_directory_changes_nothing() {
  local before swapper restarts swaps log changed ours
  echo "## The owner of node_exporter's parent swaps the directory for links while the service starts"
  # Root's files that a step following those links would change: a file and a directory.
  in_debian sh -c 'mkdir -m 755 /etc/race-target && echo secret >/etc/race-target/secret &&
    chmod 640 /etc/race-target/secret'
  in_debian runuser -u prometheus -- sh -c 'cd /var/lib/prometheus &&
    ln -s /etc/race-target/secret decoy-file && ln -s /etc/race-target decoy-directory'
  in_debian touch /tmp/race-start
  before=$(stateOfTargets)
  # renameat2(RENAME_EXCHANGE) in a loop, as the attack does it, in perl (always in Debian).
  # shellcheck disable=SC2016 # perl's variables
  in_debian runuser -u prometheus -- perl -e '
    my ($renameat2, $here, $exchange, $swaps) = (316, -100, 2, 0);
    my ($directory, @decoys) = ("node-exporter", "decoy-file", "decoy-directory");
    chdir "/var/lib/prometheus" or die;
    until (-e "/tmp/race-stop") {
      for my $decoy (@decoys) {
        syscall($renameat2, $here, $directory, $here, $decoy, $exchange) == 0 or die "$!";
        syscall($renameat2, $here, $directory, $here, $decoy, $exchange) == 0 or die "$!";
        $swaps += 2;
      }
    }
    open(my $out, ">", "/tmp/race-swaps") or die; print $out "$swaps\n";' &
  swapper=$!
  started_by "$swapper"
  # At least 100 starts of the adapter, each tried while the directory may be a link. When
  # systemd made node-exporter itself writable, about one start in 40 had root's directory
  # mounted in its place, and the adapter wrote its files there.
  restarts=0
  while [ "$(raceLog | grep -c '^Starting ')" -lt 100 ] && [ "$restarts" -lt 1000 ]; do
    # Every unit's start limit, the pipe's too: it is started with the service each time.
    in_debian systemctl reset-failed 2>/dev/null || true
    in_debian systemctl restart "$unit" 2>/dev/null || true
    restarts=$((restarts + 1))
  done
  in_debian touch /tmp/race-stop
  wait "$swapper" || true
  swaps=$(in_debian cat /tmp/race-swaps)
  log=$(raceLog)
  echo "starts tried: $(grep -c '^Starting ' <<<"$log") of the adapter in $restarts restarts of the service; refused by root's link step: $(raceLog "${unit%.service}.socket" | grep -c 'vizozuri-textfile-link: cannot open'), by systemd's namespace setup: $(grep -c 'NAMESPACE' <<<"$log"); swaps made: $swaps"
  check "the adapter started at least 100 times" test "$(grep -c '^Starting ' <<<"$log")" -ge 100
  check "the swaps ran" test "${swaps:-0}" -gt 0
  in_debian systemctl stop "$unit"
  check "and the service stops, its link removed" wait_until 10 noLinkOf 0000_03_00.0
  expect_eq "root's file and directory are unchanged" "$(stateOfTargets)" "$before"
  # The targets are compared above, to the nanosecond: against the reference file's coarser
  # time, the kernel's fine-grained timestamps can make them look newer than it.
  changed=$(in_debian find /etc /usr /root /var/lib/prometheus -xdev -cnewer /tmp/race-start \
    ! -path /var/lib/prometheus/node-exporter ! -path /var/lib/prometheus \
    ! -path '/etc/race-target*' \
    ! -path '/var/lib/prometheus/decoy-*')
  expect_eq "no other file changed" "$changed" ""
  ours=$(in_debian find / -xdev \( -name 'vizozuri_*' -o -user vizozuri \) ! -path '/proc/*')
  expect_eq "no file of ours is left anywhere" "$ours" ""
  if [ -n "$ours" ]; then
    in_debian systemctl list-units --all --no-pager 'vizozuri*'
    in_debian journalctl --no-pager -o short-precise -n 60 -u 'vizozuri*'
  fi
  check "the directory is back in place" in_debian test -d "$textfiles" -a ! -L "$textfiles"
}
stateOfTargets() {
  # shellcheck disable=SC2016 # expanded by the container's shell
  in_debian sh -c 'cd /etc/race-target && for f in . secret; do stat -c "%n %a %u %g %s %y %z" "$f"
    getfacl -cp "$f"; getfattr -dh -m - "$f"; done; sha256sum secret'
}
raceLog() {
  in_debian journalctl --no-pager -o cat -u "${1:-$adapterUnit}" --since=@"$(in_debian stat -c %Y /tmp/race-start)"
}

# Last, as it removes the package. The departing instance's drop-in, a file of ours that it
# would find, is removed by departing_gpu_ends_its_service: name that one too.
purge_leaves_nothing() {
  echo "## Purge"
  in_debian systemctl enable --now "$unit" >/dev/null 2>&1
  check "the service runs again" wait_until 30 hasFigures
  in_debian sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vizozuri >/dev/null 2>&1'
  expect_eq "purge stops the instance, which removes its link" "$(in_debian ls -A "$textfiles")" ""
  expect_eq "and every file of ours but the system user's entry" \
    "$(in_debian find / -xdev \( -name '*vizozuri*' -o -name '*ViZozuri*' \) ! -path '/proc/*' \
       ! -path '/var/lib/dpkg/info/*' ! -path /var/cache/debconf/templates.dat)" ""
  expect_eq "nor in /run" "$(in_debian find /run -name '*vizozuri*')" ""
  check "nor anything of ours mounted" notMounted
  check "no process of ours runs" in_debian sh -c '! grep -qsE "^(ViZozuri|vizozuri-engine|vizozuri-textfi)" /proc/[0-9]*/comm'
}

phases=(installed_unit_verifies service_runs_confined identities_cannot_write_collectors_files
  killed_adapter_restarts escaped_alias_does_not_start upgrade_moves_running_instance_over
  stopping_removes_link_directory_and_pipe
  failing_service_is_failed_and_retried late_gpu_is_picked_up departing_gpu_ends_its_service
  walls_hold_in_each_sandbox monitor_survives_another_monitors_counters
  other_calls_refused_in_each_sandbox adapter_directory_is_bounded
  swapped_directory_changes_nothing purge_leaves_nothing)
phase_needs=(identities_cannot_write_collectors_files:service_runs_confined
  killed_adapter_restarts:service_runs_confined escaped_alias_does_not_start:service_runs_confined
  upgrade_moves_running_instance_over:service_runs_confined
  stopping_removes_link_directory_and_pipe:service_runs_confined
  purge_leaves_nothing:departing_gpu_ends_its_service)

setup() {
  make_root
  boot_root
}
teardown() { shut_down_debian; }
run_test "$@"
