# Shared by the client tests: each is a bash script that ctest runs, and that exits 0 when
# every check passed, 1 when one failed, and 77 (skipped) when it cannot run here. Under CI
# (CI=true) nothing may skip: what would skip fails instead.
# Every process a test starts is recorded by its process id and ended by it at exit.
set -euo pipefail

tools=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools" && pwd)
# pmu_fixture ENTRY... -- COMMAND...: COMMAND in a private mount namespace whose PMU directory
# holds the entries alone (tools/with-pmu-fixture says how to write them).
pmu_fixture=$tools/with-pmu-fixture
# The PMU directory of the simulated GPU at 0000:03:00.0, whose type is the simulated PMU's.
simulated_gpu=xe_0000_03_00.0=17

# The test's own scratch directory, fresh from mktemp; a test that cannot have one fails.
scratch=$(mktemp -d) || { echo "FAIL: mktemp -d could not make a scratch directory"; exit 1; }
started=()
failures=0

# start_time PID: when the process started, in clock ticks since boot; nothing once it is gone.
start_time() { awk '{ sub(/.*\) /, ""); print $20 }' "/proc/$1/stat" 2>/dev/null; }

# members PID[:START]: the live processes of the session that PID leads (setsid), whatever
# process group each made for itself, and PID itself while it lives. Process ids come round
# again (every 32768 here): a process now at PID that did not start at START is another's,
# and so is its session. While the leader is gone, its id stays taken by the session's
# members, so those are the ones it led.
members() {
  local pid=${1%%:*} now
  now=$(start_time "$pid")
  [[ $1 != *:* || -z $now || $now == "${1#*:}" ]] || return 0
  { [ -n "$now" ] && echo "$pid"; ps -o pid=,stat= -s "$pid" | awk '$2 !~ /^Z/ { print $1 }'; } |
    sort -u
}

# end_session PID: SIGTERM to every member, then SIGKILL to whatever is left after 5 s,
# again until none is left (a member may fork while it is being ended).
end_session() {
  local pid round
  for pid in $(members "$1"); do kill -TERM "$pid" 2>/dev/null || true; done
  for ((round = 0; round < 50; round++)); do
    [ -n "$(members "$1")" ] || return 0
    sleep 0.1
  done
  for ((round = 0; round < 50; round++)); do
    pid=$(members "$1")
    [ -n "$pid" ] || return 0
    # shellcheck disable=SC2086 # one word per process id
    kill -KILL $pid 2>/dev/null || true
    sleep 0.1
  done
}

# Ends what the test started, newest first, by process id, start time and session.
cleanup() {
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    end_session "${started[i]}"
  done
  # Only the scratch directory, and nothing mounted below it (a container's root may be).
  rm -rf --one-file-system -- "$scratch"
}
trap cleanup EXIT

# started_by PID: remember a process (a session or group leader, when started with setsid), with
# its start time.
started_by() { started+=("$1:$(start_time "$1")"); }

skip_or_fail() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $*"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

require_root() { [ "$(id -u)" -eq 0 ] || skip_or_fail "needs root"; }

# require_pmu_fixture: what pmu_fixture needs, a private mount namespace; a user other than
# root gets one inside a user namespace, which a machine may refuse or leave without the
# right to mount.
require_pmu_fixture() {
  local why
  why=$("$pmu_fixture" "$simulated_gpu" -- true 2>&1) ||
    skip_or_fail "needs a private mount namespace for the PMU fixture: ${why%%$'\n'*}"
}

require_command() {
  local command
  for command in "$@"; do
    command -v "$command" >/dev/null || skip_or_fail "$command is not installed"
  done
}

check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

# not COMMAND...: COMMAND failed, for check.
not() { ! "$@"; }

# expect_eq WHAT ACTUAL EXPECTED
expect_eq() {
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    printf 'FAIL: %s\n  got:      %q\n  expected: %q\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# wait_until SECONDS COMMAND...: polls until the command succeeds; a deadline, not a timing.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# boot_debian ROOT NSPAWN_OPTION...: boots the Debian root with systemd-nspawn on a private
# network, in a session of its own, and waits until its systemd runs (its process ids are in nspawn and leader); in_debian
# COMMAND... then runs in every namespace of the container, and shut_down_debian ends it.
boot_debian() {
  setsid systemd-nspawn --quiet --directory="$1" --boot --private-network --register=no \
    --keep-unit --console=passive "${@:2}" >"$scratch/nspawn.log" 2>&1 </dev/null &
  nspawn=$!
  started_by "$nspawn"
  wait_until 30 container_started || { echo "FAIL: the container did not start"; cat "$scratch/nspawn.log"; exit 1; }
  if ! wait_until 60 container_booted; then
    echo "FAIL: the container did not boot; its state: $(in_debian systemctl is-system-running 2>&1)"
    in_debian systemctl list-jobs --no-pager 2>&1 | head -n 20
    echo "its console's end:"
    tail -n 30 "$scratch/nspawn.log"
    exit 1
  fi
  echo "ok: the container boots"
}
# container_init: the container's systemd, the child of nspawn in a PID namespace of its own.
# nspawn's first child, still in ours, forks it and exits: taking that one would race.
container_init() {
  local child namespace
  for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
    namespace=$(readlink /proc/"$child"/ns/pid 2>/dev/null) || continue
    [ "$namespace" = "$(readlink /proc/"$nspawn"/ns/pid)" ] || { echo "$child"; return; }
  done
}
container_started() { leader=$(container_init) && [ -n "$leader" ]; }
container_booted() { [[ "$(in_debian systemctl is-system-running 2>/dev/null)" =~ ^(running|degraded)$ ]]; }
container_ended() { ! kill -0 "$nspawn" 2>/dev/null; }
in_debian() { nsenter --target "$leader" --all "$@"; }
shut_down_debian() {
  kill -TERM "$nspawn"
  check "the container shuts down" wait_until 60 container_ended
}

# start_prometheus PORT: Prometheus on 127.0.0.1:PORT, its configuration read from standard
# input (relative paths in it are the scratch directory's), its data in the scratch directory.
start_prometheus() {
  prometheus_port=$1
  cat >"$scratch/prometheus.yml"
  setsid prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/tsdb" \
    --web.listen-address="127.0.0.1:$prometheus_port" >"$scratch/prometheus.log" 2>&1 &
  started_by $!
}

# as_nobody [NAME=VALUE...]: sets as_nobody, the words that run a command as user and group
# 65534 (nobody), without other groups, in an environment of the NAME=VALUE pairs given alone.
as_nobody() { as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env -i "$@"); }

# read_line IMAGE: the one line of text tesseract reads in the picture (- for standard input).
read_line() { tesseract "$1" - --psm 7 2>/dev/null; }

# capability_sets STATUS: the effective, permitted, inheritable, bounding and ambient sets of
# a process, from its /proc/PID/status text, in that order.
capability_sets() {
  awk '$1 ~ /^Cap(Eff|Prm|Inh|Bnd|Amb):$/ { set[$1] = $2 }
    END { print set["CapEff:"], set["CapPrm:"], set["CapInh:"], set["CapBnd:"], set["CapAmb:"] }' <<<"$1"
}
# confinement STATUS: a process's real user id, whether it may gain privileges (NoNewPrivs 0)
# and its system-call filter mode (Seccomp 2: a filter), from its /proc/PID/status text.
confinement() {
  awk '$1 == "Uid:" { uid = $2 } $1 == "NoNewPrivs:" { nnp = $2 } $1 == "Seccomp:" { mode = $2 }
    END { print uid, nnp, mode }' <<<"$1"
}
# The sets of a process that holds no capability, and of one that holds CAP_PERFMON in its
# bounding set alone (as the monitor does once its counters are open).
no_capability="0000000000000000 0000000000000000 0000000000000000 0000000000000000 0000000000000000"
perfmon_bounding_only="0000000000000000 0000000000000000 0000000000000000 0000004000000000 0000000000000000"

# hwmon_fixture ROOT: a sysfs tree under ROOT/sys with the xe GPU at 0000:03:00.0, behind the
# port 0000:00:01.0, whose hwmon directory (printed) is as the xe driver makes it for a
# Battlemage card from kernel 7.0 (6.15 to 6.19 have neither crit nor emergency files, DG2
# has no card energy, 6.15 no fans): the card's (1) and the package's (2) energy at 0 µJ, the
# package's (2, 61 °C) and the VRAM's (3, 48 °C) temperatures with their limits, two fans
# (1200 and 1180 RPM) and the card's power limit (250 W). Every file is read-only, as the
# driver's are; a test changes one by replacing it. class/hwmon/hwmon3 and
# bus/pci/devices/0000:03:00.0 lead there as in sysfs, for node_exporter's --path.sysfs.
hwmon_fixture() {
  local device=$1/sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0 pair
  local hwmon=$device/hwmon/hwmon3
  mkdir -p "$hwmon" "$1/sys/class/hwmon" "$1/sys/bus/pci/devices"
  ln -s ../../devices/pci0000:00/0000:00:01.0/0000:03:00.0/hwmon/hwmon3 "$1/sys/class/hwmon/hwmon3"
  ln -s ../../../devices/pci0000:00/0000:00:01.0/0000:03:00.0 "$1/sys/bus/pci/devices/0000:03:00.0"
  ln -s ../../../0000:03:00.0 "$hwmon/device"
  for pair in name=xe energy1_input=0 energy1_label=card energy2_input=0 energy2_label=pkg \
    temp2_input=61000 temp2_label=pkg temp2_crit=105000 temp2_emergency=110000 \
    temp3_input=48000 temp3_label=vram temp3_crit=95000 temp3_emergency=100000 \
    fan1_input=1200 fan2_input=1180 power1_max=250000000 power1_label=card; do
    echo "${pair#*=}" >"$hwmon/${pair%%=*}"
    chmod 444 "$hwmon/${pair%%=*}"
  done
  echo "$hwmon"
}

# hwmon_set FILE VALUE: FILE now says VALUE, replaced whole, as a reader of sysfs sees it.
hwmon_set() {
  echo "$2" >"${1%/*}/../.${1##*/}.new" && chmod 444 "${1%/*}/../.${1##*/}.new" &&
    mv -f "${1%/*}/../.${1##*/}.new" "$1"
}

# grow_energy FILE WATTS: from now on, the energy file grows by WATTS (µJ a µs) from what it
# says, rewritten whole every 10 ms as the driver's value would read, until the test ends or
# ends the writer, whose process id is in grower.
grow_energy() {
  setsid python3 -c '
import os, sys, time
path, watts = sys.argv[1], float(sys.argv[2])
spare = os.path.join(os.path.dirname(os.path.dirname(path)), "." + os.path.basename(path) + ".grown")
start, energy = time.time(), int(open(path).read())
while True:
    with open(spare, "w") as f:
        f.write("%d\n" % (energy + watts * (time.time() - start) * 1e6))
    os.chmod(spare, 0o444)
    os.replace(spare, path)
    time.sleep(0.01)' "$1" "$2" </dev/null >/dev/null 2>&1 &
  grower=$!
  started_by "$grower"
  # Growing from its first write on, not from when python started.
  local first
  first=$(cat "$1")
  wait_until 10 grown "$1" "$first"
}
grown() { [ "$(cat "$1")" != "$2" ]; }

# watch_node_exporter EXPORTER_PORT RULE_FILE...: start_prometheus on a free port, scraping the
# node_exporter on 127.0.0.1:EXPORTER_PORT as job node and evaluating the shipped rule files
# named (in prometheus/), every second.
watch_node_exporter() {
  local exporter=$1 file
  shift
  for file in "$@"; do cp "$SOURCE_DIR/prometheus/$file" "$scratch/"; done
  # Here, not in a pipe's subshell: start_prometheus sets prometheus_port for the caller.
  start_prometheus "$(free_port)" < <(
    printf 'global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nrule_files:\n'
    printf '  - %s\n' "$@"
    printf 'scrape_configs:\n  - job_name: node\n    static_configs:\n      - targets: ["127.0.0.1:%s"]\n' "$exporter"
  )
}

# constant_figures JOB: the constant scenario's figures for the GPU at 0000:03:00.0 scraped
# by JOB, as prometheus_query prints them.
constant_figures() {
  printf '%s\n' "vizozuri_gpu_engine_busy_ratio render 0000:03:00.0 $1 0.37" \
    "vizozuri_gpu_engine_busy_ratio video 0000:03:00.0 $1 0.15" \
    "vizozuri_gpu_frequency_hertz - 0000:03:00.0 $1 1250000000"
}

# prometheus_query PROMQL: each sample as "name engine_class pci_address job value", sorted.
prometheus_query() {
  curl -sf "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$1" |
    jq -r '.data.result[] | [.metric.__name__, (.metric.engine_class // "-"),
           (.metric.pci_address // "-"), .metric.job, .value[1]] | join(" ")' | sort
}

# debian_mirror: tools/debian-mirror, the Debian archive that apt uses here.
debian_mirror() { "$tools/debian-mirror"; }

# debian_root SUITE TARGET [MMDEBSTRAP_OPTION...]: tools/make-debian-root's root; where apt
# names no Debian mirror, the test skips (and fails under CI).
debian_root() {
  local status=0
  "$tools/make-debian-root" "$@" || status=$?
  [ "$status" -ne 3 ] || skip_or_fail "a Debian root needs a Debian mirror"
  return "$status"
}

# debian_base_tar [KIND]: the path of a Debian 12 tarball that the fixture debian_base makes
# once per ctest run (tests/clients/debian_base.sh), minbase or systemd (minbase when none is
# named), for a test to extract into its scratch directory; says so and fails when it is not
# there (the fixture's setup failed, or the test ran without it). Needs BUILD_DIR.
debian_base_tar() {
  local tar=$BUILD_DIR/debian-base/bookworm-${1:-minbase}.tar
  if [ ! -f "$tar" ]; then
    echo "FAIL: the Debian base $tar is missing: the test debian_base makes it (ctest runs it first for a test that requires the fixture debian_base)" >&2
    return 1
  fi
  echo "$tar"
}

# debian_with_systemd ROOT: the shared Debian 12 with systemd, extracted at ROOT, to boot.
debian_with_systemd() {
  local tar
  tar=$(debian_base_tar systemd) && mkdir -p "$1" && tar -xf "$tar" -C "$1"
}

# in_unbooted ROOT COMMAND...: COMMAND in the Debian at ROOT, not booted, with its own /proc,
# /sys and /dev and the host's network, as apt needs them to install. Its machine name is its
# own, not the booted container's that nspawn would derive from the same directory.
in_unbooted() {
  local status=0
  systemd-nspawn --quiet --directory="$1" --machine="unbooted-$$" --register=no --keep-unit \
    --as-pid2 --pipe -- "${@:2}" || status=$?
  # nspawn leaves its propagation directory behind where /run is not a tmpfs.
  rm -rf --one-file-system -- "/run/systemd/nspawn/propagate/unbooted-$$"
  return "$status"
}

# readme_blocks HEADING: the command blocks of README.md's section (## or ###) titled HEADING,
# up to the next heading of any level, in order, in the array blocks: each a run of lines
# indented by four spaces, without the indentation. Needs SOURCE_DIR.
readme_blocks() {
  local line block="" inSection=false
  blocks=()
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ ^#+\  ]]; then
      [ -z "$block" ] || blocks+=("$block")
      block=""
      if [ "$line" = "## $1" ] || [ "$line" = "### $1" ]; then inSection=true; else inSection=false; fi
    elif $inSection && [[ $line == "    "* ]]; then
      block+=${block:+$'\n'}${line#    }
    else
      [ -z "$block" ] || blocks+=("$block")
      block=""
    fi
  done <"$SOURCE_DIR/README.md"
  [ -z "$block" ] || blocks+=("$block")
}

# block_of COMMAND BLOCK...: the one block whose first command is COMMAND, with or without
# arguments; fails when there is none or more than one.
block_of() {
  local command=$1 block found=()
  shift
  for block in "$@"; do
    if [ "${block%%$'\n'*}" = "$command" ] || [[ ${block%%$'\n'*} == "$command "* ]]; then
      found+=("$block")
    fi
  done
  [ ${#found[@]} -eq 1 ] || return 1
  echo "${found[0]}"
}

# debian_package: the path of the .deb that the test run's debian_package fixture built with
# ./dev package (the one recipe); fails the test when there is none.
debian_package() {
  local package
  package=$(cat "$BUILD_DIR/debian-package.path" 2>/dev/null) && [ -f "$package" ] || {
    echo "FAIL: no Debian package: the debian_package fixture did not build one" >&2
    return 1
  }
  echo "$package"
}

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    ss -ltnH "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# bar_commands DIR [SCENARIO]: what a bar's module runs, for a PATH that starts with DIR: the
# companion as built, and vizozuri-engines on the simulated GPU with the scenario's workload,
# by default a steady one (Render 37 %, Video 15 % at 1250 MHz). All of it is copied into
# DIR, readable by everyone, and vizozuri-engines finds the rest beside itself: a bar that
# runs as another user may not reach the clone or the build (under /root, mode 700), and one
# in a chroot sees DIR at another path. A scenario named for the address,
# DIR/simulated/ADDRESS.scenario, wins for that address. Needs SOURCE_DIR, ENGINES, STATUSBAR
# and SIMULATED_PMU.
bar_commands() {
  local simulated=$1/simulated
  mkdir -m 755 "$simulated"
  install -m 755 "$tools/run-simulated" "$ENGINES" "$simulated/"
  install -m 644 "$SIMULATED_PMU" "$simulated/"
  install -m 644 "$SOURCE_DIR/tests/simulated_pmu/${2:-constant}.scenario" "$simulated/"
  install -m 755 "$STATUSBAR" "$1/vizozuri-statusbar"
  cat >"$1/vizozuri-engines" <<WRAPPER
#!/bin/sh
simulated=\${0%/*}/simulated
scenario=\$simulated/${2:-constant}.scenario
[ ! -e "\$simulated/\$1.scenario" ] || scenario=\$simulated/\$1.scenario
exec "\$simulated/run-simulated" "\$simulated/${ENGINES##*/}" "\$simulated/${SIMULATED_PMU##*/}" \
  "\$scenario" "\$@"
WRAPPER
  chmod 755 "$1/vizozuri-engines"
}

# companion_sees_proc DIRECTORY FIXTURE: the companion that bar_commands put in DIRECTORY is
# shown FIXTURE (a path as its user sees it, such as tests/support/drm_clients lays out) as
# /proc, and nothing else changes, so that the bar or shell that runs it keeps the machine's
# /proc. The mount namespace is made in a user namespace of the same user, who may make it
# unprivileged, and no capability is left when the companion runs.
companion_sees_proc() {
  mkdir -m 755 "$1/companion"
  mv "$1/vizozuri-statusbar" "$1/companion/"
  cat >"$1/vizozuri-statusbar" <<WRAPPER
#!/bin/sh
exec unshare --user --map-current-user --mount --keep-caps sh -c \
  'mount --bind "\$0" /proc && exec setpriv --inh-caps=-all --ambient-caps=-all "\$@"' \
  "$2" "\${0%/*}/companion/vizozuri-statusbar" "\$@"
WRAPPER
  chmod 755 "$1/vizozuri-statusbar"
}

# waybar_session: a Wayland session of the unprivileged user (nobody) laid out in the scratch
# directory, without a GPU or a display: sway on wlroots' headless backend, its one client the
# real waybar with the shipped config and style, and bar_commands in scratch/bin for the
# module. start_waybar starts it, and waybar_shows reads the bar.
waybar_session() {
  chmod 755 "$scratch"
  mkdir "$scratch/bin" "$scratch/runtime" "$scratch/home"
  # The user is nobody: sway refuses to run as root.
  chown 65534:65534 "$scratch/runtime" "$scratch/home"
  chmod 700 "$scratch/runtime"
  # The clone may be where the user cannot read (under /root, mode 700): waybar reads a copy
  # of the shipped config, and bar_commands copies what the module runs.
  install -m 644 "$SOURCE_DIR/statusbar/waybar/config.jsonc" "$scratch/config.jsonc"
  bar_commands "$scratch/bin"
  # The shipped style, then large dark text on white for the picture and the OCR.
  {
    cat "$SOURCE_DIR/statusbar/waybar/style.css"
    echo '* { font-family: "DejaVu Sans"; font-size: 20px; }'
    echo 'window#waybar { background: #ffffff; color: #000000; }'
  } >"$scratch/style.css"
  # sway starts waybar in a session of its own, whose leader it does not keep; this session
  # is led by waybar itself, so that the test can end it, module and monitor included.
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
}

# start_waybar DEVICE [NAME=VALUE...]: the session of waybar_session, as nobody in an
# environment of its own and the NAME=VALUE pairs given alone, on the simulated GPU whose PCI
# device directory is DEVICE; fails when waybar did not start. as_nobody is that user then.
start_waybar() {
  as_nobody HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
    PATH="$scratch/bin:/usr/bin:/bin" "${@:2}"
  setsid "$pmu_fixture" "$simulated_gpu" --pci-device 0000:03:00.0 "$1" -- "${as_nobody[@]}" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    sway -c "$scratch/sway.config" >"$scratch/sway.log" 2>&1 &
  started_by $!
  wait_until 30 test -s "$scratch/runtime/waybar.pid" || return 1
  started_by "$(cat "$scratch/runtime/waybar.pid")"
}

# waybar_shows LABEL: grim's picture of the bar, kept as scratch/runtime/bar.png, reads LABEL.
waybar_shows() {
  [ -S "$scratch/runtime/wayland-1" ] &&
    "${as_nobody[@]}" WAYLAND_DISPLAY=wayland-1 grim -g "0,0 560x29" "$scratch/runtime/bar.png" \
      2>/dev/null &&
    [ "$(read_line "$scratch/runtime/bar.png")" = "$1" ]
}

# unpermitted_gpu DIRECTORY: what a user who granted nothing works with, for the companion
# that bar_commands put in DIRECTORY. The user's programs are in a fixture /proc,
# scratch/proc: two on 0000:03:00.0 (glxgears at Render 37% and Video 15% with 240 MiB,
# inference at Compute 80% with 1 MiB) and one on another GPU, whose work is not this one's.
# The GPU's PCI device directory, scratch/device, holds its nodes and GT 0's frequency (1250
# MHz) but no power files, so that the rest states are unknown and the companion runs all the
# time. Its monitor plays the steady workload without the file capability that such a user
# lacks. Their figures make the label "GPU 1250 MHz, R 37%, V 15%, C 80%". Where
# perf_event_paranoid lets every user count the whole system, there is no such user.
unpermitted_gpu() {
  local paranoid
  paranoid=$(cat /proc/sys/kernel/perf_event_paranoid)
  [ "$paranoid" -ge 1 ] ||
    skip_or_fail "perf_event_paranoid is $paranoid: every user may count the whole system here"
  "$SOURCE_DIR/tests/support/drm_clients" "$scratch/proc" \
    4242:glxgears:5:7:0000:03:00.0:rcs=37,vcs=15:245760 \
    4300:inference:9:8:0000:03:00.0:ccs=80:1024 \
    4400:other-gpu:3:9:0000:04:00.0:rcs=90:4096 &
  started_by $!
  wait_until 10 test -e "$scratch/proc/4300/fdinfo/9" || { echo "FAIL: no fixture /proc"; exit 1; }
  mkdir -p "$scratch/device/drm/card0" "$scratch/device/drm/renderD128" \
    "$scratch/device/tile0/gt0/freq0"
  echo 1250 >"$scratch/device/tile0/gt0/freq0/act_freq"
  grep -vx file-capability "$SOURCE_DIR/tests/simulated_pmu/constant.scenario" \
    >"$1/simulated/0000:03:00.0.scenario"
  chmod 644 "$1/simulated/0000:03:00.0.scenario"
}

# start_simulated_device DEVICE SHARED TIMELINE: the simulated device playing the TIMELINE
# text on the PCI device directory DEVICE, with its published counters and its work file in
# the directory SHARED (counters, work), where a monitor run as another user reaches them
# (SIMULATED_PMU_COUNTERS=SHARED/counters, and work-file SHARED/work in its scenario); it
# returns once the power files are laid. stop_simulated_device ends it, and device_summary
# KEY then prints a value of its summary.
start_simulated_device() {
  mkdir -p "$2"
  mkdir -m 1777 "$2/counters"
  printf '%s' "$3" >"$scratch/timeline"
  setsid "$SIMULATED_DEVICE" --counters "$2/counters" --work "$2/work" --log "$scratch/device.log" \
    "$1" "$scratch/timeline" "$scratch/device-summary" </dev/null >"$scratch/device.out" 2>&1 &
  device_simulator=$!
  started_by "$device_simulator"
  wait_until 10 test -e "$1/power/runtime_status" ||
    { echo "FAIL: the simulated device did not start"; cat "$scratch/device.out"; exit 1; }
}
stop_simulated_device() {
  kill -TERM "$device_simulator"
  wait "$device_simulator" || echo "FAIL: the simulated device ended with status $?"
}
device_summary() { awk -v key="$1" '$1 == key { print $2 }' "$scratch/device-summary"; }

# A long test keeps its checks in phases, functions named for what each proves and listed in
# its array phases. check_phases NAME... (before the setup): each NAME is one of them, or the
# test says so and ends with status 2, so that nothing but a phase is ever called.
# run_phases NAME... (after it): the phases named, in that order, or every phase when none is,
# each saying how long it took.
check_phases() {
  local name phase
  for name in "$@"; do
    for phase in "${phases[@]}"; do [ "$phase" = "$name" ] && continue 2; done
    echo "unknown phase: $name (the phases: ${phases[*]})" >&2
    exit 2
  done
}
run_phases() {
  local phase start
  for phase in "${@:-${phases[@]}}"; do
    echo "## $phase"
    start=$EPOCHSECONDS
    "$phase"
    echo "$phase took $((EPOCHSECONDS - start)) s"
  done
}

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
