#!/usr/bin/env bash
# The Prometheus service for real under systemd: a minimal Debian root made with mmdebstrap
# from Debian's packages, with the project's .deb and Debian's prometheus-node-exporter
# installed (its service masked), booted with systemd-nspawn on a private network. The
# service runs for a fixture PMU directory whose type file says 1, the kernel's software PMU,
# so the real perf_event_open runs under the unit's user, capability and system-call
# filter. Needs root, BUILD_DIR and the network to Debian's archive.
source "$(dirname "$0")/lib.sh"
require_root
require_command mmdebstrap systemd-nspawn nsenter cpack
mirror=$(debian_mirror) || skip_or_fail "mmdebstrap needs a Debian mirror"

(cd "$scratch" && cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$scratch/package" >/dev/null 2>&1)
package=$(ls "$scratch"/package/vizozuri_*.deb)
root=$scratch/root
SECONDS=0
mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv,dbus,prometheus-node-exporter \
  --customize-hook="copy-in $package /tmp" \
  --customize-hook="chroot \"\$1\" apt-get install -y -qq /tmp/$(basename "$package") >/dev/null" \
  --customize-hook='ln -sf /dev/null "$1/etc/systemd/system/prometheus-node-exporter.service"' \
  bookworm "$root" "$mirror" >"$scratch/mmdebstrap.log" 2>&1 ||
  { tail -n 20 "$scratch/mmdebstrap.log"; exit 1; }
echo "root made in ${SECONDS} s"

# perf_event_open is outside nspawn's own system-call allow list, and CAP_PERFMON outside its
# capability set; both are added for the container, which the unit then narrows again.
SECONDS=0
setsid systemd-nspawn --quiet --directory="$root" --boot --private-network --register=no \
  --keep-unit --console=passive --capability=CAP_PERFMON --system-call-filter=perf_event_open \
  >"$scratch/nspawn.log" 2>&1 </dev/null &
nspawn=$!
started_by "$nspawn"
leaderOf() { cat /proc/"$nspawn"/task/*/children 2>/dev/null | awk '{ print $1 }'; }
hasLeader() { [ -n "$(leaderOf)" ]; }
wait_until 30 hasLeader || { echo "FAIL: the container did not start"; cat "$scratch/nspawn.log"; exit 1; }
leader=$(leaderOf)
inside() { nsenter --target "$leader" --all "$@"; }
booted() { [[ "$(inside systemctl is-system-running 2>/dev/null)" =~ ^(running|degraded)$ ]]; }
check "the container boots" wait_until 60 booted
echo "booted in ${SECONDS} s"

# The fixture PMU directories, in the container's own view of /sys: the software PMU, and a
# type the kernel does not know.
inside sh -c 'base=/sys/bus/event_source/devices
  mount -t tmpfs -o mode=0755 fixture "$base" &&
  mkdir "$base/xe_0000_03_00.0" "$base/xe_0000_04_00.0" &&
  echo 1 >"$base/xe_0000_03_00.0/type" && echo 4242 >"$base/xe_0000_04_00.0/type"'

unit=vizozuri-prometheus@0000:03:00.0.service
file=/var/lib/prometheus/node-exporter/vizozuri_0000_03_00.0.prom
said=$(inside systemd-analyze verify --man=no "/lib/systemd/system/vizozuri-prometheus@.service" 2>&1) || true
expect_eq "the installed unit verifies" "$said" ""

inside systemctl start "$unit"
hasFigures() { inside runuser -u prometheus -- grep -q '^vizozuri_gpu_frequency_hertz{pci_address="0000:03:00.0"} ' "$file" 2>/dev/null; }
check "the file appears, readable by node_exporter's user" wait_until 30 hasFigures

# pidsOf UNIT: the processes of the unit's main process and its children.
mainPid() { inside systemctl show --property=MainPID --value "$1"; }
childrenOf() { inside sh -c "cat /proc/$1/task/*/children"; }
commandOf() { inside cat "/proc/$1/comm"; }
monitor="" adapter=""
for pid in $(childrenOf "$(mainPid "$unit")"); do
  case "$(commandOf "$pid")" in
    ViZozuri) monitor=$pid ;;
    vizozuri-textfi*) adapter=$pid ;;
  esac
done
check "the monitor and the adapter run" test -n "$monitor" -a -n "$adapter"
status=$(inside cat "/proc/$monitor/status")
field() { awk -v f="$1:" '$1 == f { print $2 }' <<<"$status"; }
perfmonOnly=0000004000000000
for set in CapEff CapPrm CapBnd CapAmb; do
  expect_eq "the monitor's $set is CAP_PERFMON alone" "$(field "$set")" "$perfmonOnly"
done
expect_eq "the monitor runs as vizozuri" "$(field Uid)" "$(inside id -u vizozuri)"
expect_eq "the monitor cannot gain privileges" "$(field NoNewPrivs)" 1
expect_eq "the monitor runs under a system-call filter" "$(field Seccomp)" 2

inside sh -c "kill -KILL $adapter"
restarted() {
  [ "$(inside systemctl show --property=NRestarts --value "$unit")" -ge 1 ] &&
    [ "$(inside systemctl is-active "$unit")" = active ]
}
check "killing the adapter restarts the unit" wait_until 30 restarted
check "and the file comes back" wait_until 30 hasFigures

inside systemctl stop "$unit"
check "stopping the unit removes the file" inside test ! -e "$file"

# The monitor's exit status reaches systemd through the pipeline.
inside systemctl start vizozuri-prometheus@0000:04:00.0.service || true
failed() { [ "$(inside systemctl show --property=ExecMainStatus --value vizozuri-prometheus@0000:04:00.0.service)" = 255 ]; }
check "the monitor's status 255 is the unit's" wait_until 30 failed
inside systemctl stop vizozuri-prometheus@0000:04:00.0.service || true

kill -TERM "$nspawn"
stopped() { ! kill -0 "$nspawn" 2>/dev/null; }
check "the container shuts down" wait_until 60 stopped
finish
