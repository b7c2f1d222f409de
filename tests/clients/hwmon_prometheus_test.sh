#!/usr/bin/env bash
# The xe driver's hwmon sensors in Prometheus, through the shipped recording rules: Debian's
# node_exporter (hwmon and textfile collectors) reads a fixture of the driver's hwmon
# directory, beside a file of ViZozuri's figures for the same GPU, and Debian's Prometheus
# scrapes it every second with vizozuri-rules.yml and vizozuri-alerts.yml. node_exporter's
# series for the fixture must be as the rules expect them; the recorded power must be the
# rate at which the card's energy grows, within 1%, and neither go negative nor overshoot
# when the counter restarts; the temperatures, critical temperatures, fans and power limit
# must be the fixture's, with the pci_address of ViZozuri's own series; the figures' age
# must be the file's; the Grafana dashboard's panels must show them. The hot and at-limit
# alerts must go pending on the recorded series, and a limit of 0 must count as none.
# Servers listen on 127.0.0.1 only. Needs SOURCE_DIR.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/gpu.sh"
source "$(dirname "$0")/lib/prometheus.sh"
require_command prometheus prometheus-node-exporter curl jq python3

hwmon=$(hwmon_fixture "$scratch/root")
textfiles=$scratch/textfiles
mkdir "$textfiles"
# ViZozuri's figures for the GPU, as vizozuri-textfile writes them, last rewritten 100 s ago.
figures=$textfiles/vizozuri_0000_03_00.0.prom
cat >"$figures" <<'FIGURES'
# HELP vizozuri_gpu_frequency_hertz Frequency of the GPU's primary GT, as the xe driver reads it.
# TYPE vizozuri_gpu_frequency_hertz gauge
vizozuri_gpu_frequency_hertz{pci_address="0000:03:00.0"} 1250000000
# HELP vizozuri_gpu_engine_busy_ratio Share of the last second in which the GPU's engines of a class were busy; can exceed 1 in rare counter states.
# TYPE vizozuri_gpu_engine_busy_ratio gauge
vizozuri_gpu_engine_busy_ratio{pci_address="0000:03:00.0",engine_class="render"} 0.37
vizozuri_gpu_engine_busy_ratio{pci_address="0000:03:00.0",engine_class="video"} 0.15
FIGURES
touch -d "@$((EPOCHSECONDS - 100))" "$figures"

exporterPort=$(free_port)
setsid prometheus-node-exporter --web.listen-address="127.0.0.1:$exporterPort" \
  --path.sysfs="$scratch/root/sys" --collector.disable-defaults --collector.hwmon \
  --collector.textfile --collector.textfile.directory="$textfiles" \
  >"$scratch/node_exporter.log" 2>&1 &
started_by $!
exporterUp() { curl -sf "http://127.0.0.1:$exporterPort/metrics" >/dev/null; }
check "node_exporter serves" wait_until 30 exporterUp

# What the rules read, before the energy grows: a change in node_exporter's names, labels or
# units shows here first.
chip=0000:00:01_0_0000:03:00_0
hwmonSeries=$(curl -sf "http://127.0.0.1:$exporterPort/metrics" | grep '^node_hwmon_' | sort)
expect_eq "node_exporter's hwmon series for the xe chip" "$hwmonSeries" "$(sort <<SERIES
node_hwmon_chip_names{chip="$chip",chip_name="xe"} 1
node_hwmon_energy_joule_total{chip="$chip",sensor="energy1"} 0
node_hwmon_energy_joule_total{chip="$chip",sensor="energy2"} 0
node_hwmon_fan_rpm{chip="$chip",sensor="fan1"} 1200
node_hwmon_fan_rpm{chip="$chip",sensor="fan2"} 1180
node_hwmon_power_max_watt{chip="$chip",sensor="power1"} 250
node_hwmon_sensor_label{chip="$chip",label="card",sensor="energy1"} 1
node_hwmon_sensor_label{chip="$chip",label="card",sensor="power1"} 1
node_hwmon_sensor_label{chip="$chip",label="pkg",sensor="energy2"} 1
node_hwmon_sensor_label{chip="$chip",label="pkg",sensor="temp2"} 1
node_hwmon_sensor_label{chip="$chip",label="vram",sensor="temp3"} 1
node_hwmon_temp_celsius{chip="$chip",sensor="temp2"} 61
node_hwmon_temp_celsius{chip="$chip",sensor="temp3"} 48
node_hwmon_temp_crit_celsius{chip="$chip",sensor="temp2"} 105
node_hwmon_temp_crit_celsius{chip="$chip",sensor="temp3"} 95
node_hwmon_temp_emergency_celsius{chip="$chip",sensor="temp2"} 110
node_hwmon_temp_emergency_celsius{chip="$chip",sensor="temp3"} 100
SERIES
)"

# The card draws 45 W, its package 30 W: the card's counter is the one to follow.
grow_energy "$hwmon/energy1_input" 45
cardGrower=$grower
grow_energy "$hwmon/energy2_input" 30

watch_node_exporter "$exporterPort" vizozuri-rules.yml vizozuri-alerts.yml

# samples PROMQL: each sample as "name{label=value,...} value", labels sorted, lines sorted.
samples() {
  curl -sf "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$1" |
    jq -r '.data.result[] | "\(.metric.__name__ // ""){\(.metric | del(.__name__) | to_entries |
           sort_by(.key) | map("\(.key)=\(.value)") | join(","))} \(.value[1])"' | sort
}
# The labels every recorded series carries, in samples' order, around its own (fan, location).
host="instance=127.0.0.1:$exporterPort,job=node" address=pci_address=0000:03:00.0
gpu="$host,$address"

fixtureFigures() {
  samples '{__name__=~"vizozuri:gpu_(temperature_celsius|temperature_critical_celsius|fan_rpm|power_limit_watts)"}'
}
expectedFigures=$(sort <<FIGURES
vizozuri:gpu_fan_rpm{fan=1,$gpu} 1200
vizozuri:gpu_fan_rpm{fan=2,$gpu} 1180
vizozuri:gpu_power_limit_watts{$gpu} 250
vizozuri:gpu_temperature_celsius{$host,location=pkg,$address} 61
vizozuri:gpu_temperature_celsius{$host,location=vram,$address} 48
vizozuri:gpu_temperature_critical_celsius{$host,location=pkg,$address} 105
vizozuri:gpu_temperature_critical_celsius{$host,location=vram,$address} 95
FIGURES
)
showsFixture() { [ "$(fixtureFigures)" = "$expectedFigures" ]; }
check "the recorded temperatures, fans and limit appear" wait_until 90 showsFixture
expect_eq "the recorded temperatures, fans and limit" "$(fixtureFigures)" "$expectedFigures"
expect_eq "they join ViZozuri's own figures on instance, job and pci_address" \
  "$(samples 'count(vizozuri:gpu_temperature_celsius * on (instance, job, pci_address) group_left vizozuri_gpu_frequency_hertz)')" \
  "{} 2"

# The recorded age is the evaluation's time less the file's modification time.
expect_eq "the figures' age, from the file's modification time" \
  "$(samples 'round(timestamp(vizozuri:gpu_figures_age_seconds) - vizozuri:gpu_figures_age_seconds)')" \
  "{$gpu} $(stat -c %Y "$figures")"

# inRange LOW HIGH SAMPLES: SAMPLES is the GPU's one sample, with a value from LOW to HIGH.
inRange() {
  [[ $3 =~ ^[a-z_:]*\{"$gpu"\}\ (-?[0-9.]+(e[+-]?[0-9]+)?)$ ]] &&
    awk -v low="$1" -v high="$2" -v value="${BASH_REMATCH[1]}" 'BEGIN { exit !(value >= low && value <= high) }'
}
power() { samples vizozuri:gpu_power_watts; }
# nearPower: the recorded power is 45 W within 1%, once rate's minute is full of samples.
nearPower() { inRange 44.55 45.45 "$(power)"; }
check "the recorded power is the card's 45 W within 1%" wait_until 150 nearPower
echo "measured: $(power) (45 W written)"

# The dashboard's panels, each query expanded as Grafana would for this host and GPU (the
# script says how), read ViZozuri's figures and the recorded series; the file is 100 s old.
panels=$(python3 "$(dirname "$0")/dashboard_queries.py" "$SOURCE_DIR/grafana/vizozuri-dashboard.json" \
  --prometheus "http://127.0.0.1:$prometheus_port" --scrape-interval 1s --decimals 0 --variables \
  --var "instance=127.0.0.1:$exporterPort" --var gpu=0000:03:00.0)
expect_eq "what each panel of the dashboard shows" "$panels" "Variable instance | - | - | 127.0.0.1:$exporterPort
Variable gpu | - | - | 0000:03:00.0
Figures | A | - | 1 (stale)
GPU frequency | A | gt=0 | 1250
GPU frequency | B | - | none
Engine busyness | A | engine_class=render | 37
Engine busyness | B | - | none
Engine busyness | C | engine_class=video | 15
Engine busyness | D | - | none
Engine busyness | E | - | none
Power | A | - | 45
Power | B | - | 250
Temperatures | A | location=pkg | 61
Temperatures | A | location=vram | 48
Temperatures | B | location=pkg | 105
Temperatures | B | location=vram | 95
Fans | A | fan=1 | 1200
Fans | A | fan=2 | 1180"

# Close to its limits, each alert goes pending on the recorded series (firing takes minutes).
hwmon_set "$hwmon/temp2_input" 101000
hwmon_set "$hwmon/power1_max" 46000000
pending() { samples 'ALERTS{alertstate="pending",alertname=~"VizozuriGpu(Hot|PowerAtLimit)"}'; }
expectedPending=$(sort <<ALERTS
ALERTS{alertname=VizozuriGpuHot,alertstate=pending,$host,location=pkg,$address,severity=warning} 1
ALERTS{alertname=VizozuriGpuPowerAtLimit,alertstate=pending,$gpu,severity=warning} 1
ALERTS
)
alertsPending() { [ "$(pending)" = "$expectedPending" ]; }
check "101 °C and 45 W of a 46 W limit make both alerts pending" wait_until 30 alertsPending
expect_eq "the pending alerts" "$(pending)" "$expectedPending"
# A limit of 0 is PL1 disabled: no limit, and nothing at it.
hwmon_set "$hwmon/power1_max" 0
noLimit() { [ -z "$(samples vizozuri:gpu_power_limit_watts)" ] && ! pending | grep -q PowerAtLimit; }
check "a limit of 0 gives no limit and no alert" wait_until 30 noLimit

# The driver reloaded: the card's counter restarts from 0 and grows at 45 W again.
since=$EPOCHSECONDS
end_session "$cardGrower"
hwmon_set "$hwmon/energy1_input" 0
grow_energy "$hwmon/energy1_input" 45
resets() { samples "resets(node_hwmon_energy_joule_total{sensor=\"energy1\"}[$((EPOCHSECONDS - since + 2))s])"; }
resetSeen() { [[ $(resets) == *" 1" ]]; }
check "Prometheus sees the counter restart" wait_until 30 resetSeen
# Rules evaluated from now on have the restart in their minute.
seen=$EPOCHREALTIME
evaluatedSince() { [ -n "$(samples "timestamp(vizozuri:gpu_power_watts) > $seen")" ]; }
check "the power is recorded with the restart in its minute" wait_until 30 evaluatedSince
range="[$((EPOCHSECONDS - since + 2))s]"
lowest=$(samples "min_over_time(vizozuri:gpu_power_watts$range)")
highest=$(samples "max_over_time(vizozuri:gpu_power_watts$range)")
echo "since the restart: lowest $lowest, highest $highest"
check "no negative power across the restart" inRange 0 45.45 "$lowest"
check "no power above 45 W + 1% across the restart" inRange 0 45.45 "$highest"

# The dashboard's state of the figures: fresh once the file is rewritten, missing once gone.
figuresPanelSays() {
  local panels
  panels=$(python3 "$(dirname "$0")/dashboard_queries.py" "$SOURCE_DIR/grafana/vizozuri-dashboard.json" \
    --prometheus "http://127.0.0.1:$prometheus_port" --scrape-interval 1s \
    --var "instance=127.0.0.1:$exporterPort" --var gpu=0000:03:00.0)
  [ "$(grep '^Figures' <<<"$panels")" = "Figures | A | - | $1" ]
}
touch "$figures"
check "a file just rewritten: the figures are fresh" wait_until 30 figuresPanelSays "0 (fresh)"
rm "$figures"
check "a file gone: the figures are missing" wait_until 30 figuresPanelSays "none (missing)"

if [ "$failures" -gt 0 ]; then
  tail -n 5 "$scratch"/*.log
fi
finish
