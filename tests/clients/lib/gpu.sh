# shellcheck shell=bash
# The GPU's fixtures for the client tests, sourced after lib.sh: the xe driver's hwmon
# directory, and the simulated device whose runtime power management behaves as the driver's.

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
