#!/usr/bin/env bash
# tools/install-packages on a machine that runs systemd: the run's shared Debian 12 with
# systemd (the debian_base fixture, made from Debian's packages), where cron runs, enabled, as
# its user left it, and the packages of prometheus-node-exporter and anacron are downloaded
# but not installed, booted with systemd-nspawn on a private network. Installed by the tool,
# no service runs, none is enabled, nothing listens, cron runs on as it did, and nothing of
# the tool's is left; a policy-rc.d already there stays as it was, and one that lets services
# start makes the tool refuse. Needs root, SOURCE_DIR and the network to Debian's archive.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/debian.sh"
require_root
require_command systemd-nspawn nsenter

root=$scratch/root
debian_with_systemd "$root" || exit 1
# What the tool installs is downloaded now: the booted container has no network.
in_unbooted "$root" apt-get install --download-only -y -qq --no-install-recommends \
  prometheus-node-exporter anacron >/dev/null || exit 1
cp "$SOURCE_DIR/tools/install-packages" "$root/usr/local/sbin/"

boot_debian "$root"

enabled() { in_debian systemctl list-unit-files --no-legend --state=enabled | awk '{ print $1 }'; }
running() { in_debian systemctl list-units --no-legend --state=active --type=service,socket,timer |
  awk '{ print $1 }'; }
cronPid() { in_debian systemctl show --property=MainPID --value cron.service; }
before_enabled=$(enabled) before_running=$(running) cron=$(cronPid)
check "cron runs, enabled" test "$(in_debian systemctl is-enabled cron.service)" = enabled -a "$cron" -gt 0
# shellcheck disable=SC2016 # dpkg-query's field
installed() { in_debian dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
policy=/usr/sbin/policy-rc.d
install_packages() { in_debian /usr/local/sbin/install-packages "$@" >>"$scratch/install.log" 2>&1; }

# The tool's own files: none may be left.
ours() { in_debian grep -rlF "ViZozuri's tools/install-packages" /usr/sbin /etc/systemd 2>/dev/null; }
# listening PORT: a TCP socket listens on PORT, on any address.
listening() {
  in_debian cat /proc/net/tcp /proc/net/tcp6 |
    awk -v port="$(printf '%04X' "$1")" '$4 == "0A" && $2 ~ ":" port "$" { found = 1 } END { exit !found }'
}

# A policy-rc.d of the user's that lets services start: the tool refuses, and leaves it.
printf '#!/bin/sh\nexit 0\n' >"$root$policy"
chmod 755 "$root$policy"
status=0
install_packages prometheus-node-exporter || status=$?
check "a policy-rc.d that allows starts: the tool refuses" test "$status" -ne 0
expect_eq "and says why" "$(tail -n 1 "$scratch/install.log")" \
  "install-packages: $policy is there and allows services to start; not installing prometheus-node-exporter"
check "and installs nothing" eval '! installed prometheus-node-exporter'
expect_eq "and leaves that policy-rc.d as it was" "$(cat "$root$policy")" "$(printf '#!/bin/sh\nexit 0')"

# A policy-rc.d of the user's that forbids them: the tool uses it, and leaves it.
printf '#!/bin/sh\n# the user'"'"'s\nexit 101\n' >"$root$policy"
check "with the user's policy-rc.d that forbids starts, anacron installs" \
  install_packages anacron
expect_eq "and that policy-rc.d is left as it was" "$(cat "$root$policy")" \
  "$(printf '#!/bin/sh\n# the user'"'"'s\nexit 101')"
rm "$root$policy"

# Another user cannot hold the install up: it may lock what it can open (/usr/sbin, where the
# lock once was), but can neither make the tool's lock nor open it.
lock=/run/vizozuri-install-packages.lock
as_nobody PATH=/usr/sbin:/usr/bin:/sbin:/bin
setsid nsenter --target "$leader" --all "${as_nobody[@]}" flock /usr/sbin sleep 600 </dev/null &
holder=$!
started_by "$holder"
check "nobody cannot make the tool's lock" eval "! in_debian \"\${as_nobody[@]}\" sh -c ': >>$lock' 2>/dev/null"
check "with none, node_exporter installs" install_packages prometheus-node-exporter
check "and the lock is gone" in_debian test ! -e "$lock"
# Ended here: the container's shutdown waits for every process in it.
end_session "$holder"
check "both installed" eval 'installed anacron && installed prometheus-node-exporter'
for unit in prometheus-node-exporter.service anacron.service anacron.timer; do
  expect_eq "$unit is not enabled" "$(in_debian systemctl is-enabled "$unit")" disabled
  expect_eq "$unit is not running" "$(in_debian systemctl is-active "$unit")" inactive
done
check "nothing listens on node_exporter's port 9100" eval '! listening 9100'
expect_eq "the units enabled are those that were" "$(enabled)" "$before_enabled"
expect_eq "the units running are those that were" "$(running)" "$before_running"
expect_eq "cron runs on, the same process" "$(cronPid)" "$cron"
expect_eq "nothing of the tool's is left" "$(ours)" ""
check "no policy-rc.d is left" in_debian test ! -e "$policy"

[ "$failures" -eq 0 ] || tail -n 30 "$scratch/install.log"
shut_down_debian
finish
