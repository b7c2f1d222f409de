#!/usr/bin/env bash
# The figures in Prometheus, end to end with the real servers, arranged as the service
# arranges them: the monitor on the simulated GPU with a steady workload, vizozuri-textfile
# writing in a directory of its own, vizozuri-textfile-link's link to its file and its own
# file naming the instance in the textfile directory, Debian's node_exporter (textfile
# collector alone) and Debian's Prometheus scraping it every second with the shipped rules.
# The query API must return exactly the scenario's figures. Another adapter's file that
# carries figures labelled for the GPU while the GPU's own file is there: node_exporter
# serves the first file's by name and counts the duplicate, which raises its alert. When the
# monitor ends, the file goes, the query comes back empty, and the staleness alert and the
# missing-figures alert, naming the GPU, are raised. Another adapter's figures labelled for
# the GPU, with the GPU's own file gone: the dashboard does not show them as the GPU's, and
# the alert for foreign figures fires naming the GPU. What node_exporter says before the
# first figures, with them, beside another collector's unreadable file and after them is
# kept, and promtool tests the missing-figures alert on those very series. Servers listen on
# 127.0.0.1 only. Last, a GPU busy with compute alone, watched by vizozuri-engines through the
# same adapter. Needs VIZOZURI, ENGINES, TEXTFILE_ADAPTER, TEXTFILE_LINK, SIMULATED_PMU and
# SOURCE_DIR.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/prometheus.sh"
require_command prometheus prometheus-node-exporter promtool curl jq unshare python3
require_pmu_fixture

address=0000:03:00.0
dir=$scratch/textfiles own=$scratch/adapter
file=$dir/vizozuri_0000_03_00.0.prom
mkdir "$dir" "$own"
"$TEXTFILE_LINK" "$address" "$dir" "$own"
exporterPort=$(free_port)

setsid prometheus-node-exporter --web.listen-address="127.0.0.1:$exporterPort" \
  --collector.disable-defaults --collector.textfile --collector.textfile.directory="$dir" \
  >"$scratch/node_exporter.log" 2>&1 &
started_by $!

# capture STATE: node_exporter's textfile samples now, as "name{labels} value" lines.
capture() {
  curl -sf "http://127.0.0.1:$exporterPort/metrics" | grep -E '^(node_textfile_|vizozuri_)' \
    >"$scratch/$1.samples"
}
exporterUp() { curl -sf "http://127.0.0.1:$exporterPort/metrics" >/dev/null; }
check "node_exporter serves" wait_until 30 exporterUp
# The link and the instance's file are there, the figures not yet: an instance that never
# produced figures.
capture never

watch_node_exporter "$exporterPort" vizozuri-rules.yml vizozuri-alerts.yml

mkfifo "$scratch/lines"
setsid "$pmu_fixture" "$simulated_gpu" -- "$tools/run-simulated" "$VIZOZURI" "$SIMULATED_PMU" \
  "$SOURCE_DIR/tests/simulated_pmu/constant.scenario" "$address" >"$scratch/lines" 2>"$scratch/monitor.err" &
monitor=$!
started_by "$monitor"
setsid "$TEXTFILE_ADAPTER" "$address" "$own" <"$scratch/lines" 2>"$scratch/adapter.err" &
started_by $!

scrapeError() { [ "$(prometheus_query 'node_textfile_scrape_error')" = "node_textfile_scrape_error - - node $1" ]; }
figures() { prometheus_query '{__name__=~"vizozuri_gpu_(frequency_hertz|engine_busy_ratio)"}'; }
expected=$(constant_figures node)
showsFigures() { [ "$(figures)" = "$expected" ]; }
check "Prometheus returns the scenario's figures" wait_until 90 showsFigures
expect_eq "the figures" "$(figures)" "$expected"
check "node_exporter reports the file's modification time" \
  test -n "$(prometheus_query 'node_textfile_mtime_seconds{file=~"(.*/)?vizozuri_0000_03_00.0.prom"}')"
expect_eq "no scrape error" "$(prometheus_query 'node_textfile_scrape_error')" "node_textfile_scrape_error - - node 0"
capture figures
# dashboard GPU: what each panel shows for the GPU, the variables' values first (every GPU
# that had an instance or figures during the run).
dashboard() {
  python3 "$(dirname "$0")/dashboard_queries.py" "$SOURCE_DIR/grafana/vizozuri-dashboard.json" \
    --prometheus "http://127.0.0.1:$prometheus_port" --scrape-interval 1s --decimals 0 --variables \
    --var "instance=127.0.0.1:$exporterPort" --var "gpu=$1"
}
# The monitor gives GT 0's frequency alone: the frequency panel draws it once, as GT 0's.
monitorFrequency="GPU frequency | A | gt=0 | 1250
GPU frequency | B | - | none"
frequencyShown() { [ "$(dashboard "$address" | grep '^GPU frequency')" = "$monitorFrequency" ]; }
check "the frequency panel shows the monitor's frequency as GT 0's, once" wait_until 30 frequencyShown

# otherAdapter ADDRESS LINE...: another instance's link step and its adapter's file, holding
# its own figures and the lines given, as an adapter that writes what it likes would. It
# copies the adapter's HELP and TYPE, as node_exporter refuses a family whose files differ.
frequencyHelp=$(grep -A1 '^# HELP vizozuri_gpu_frequency_hertz' "$file")
otherAdapter() {
  mkdir -p "$scratch/adapter-$1"
  "$TEXTFILE_LINK" "$1" "$dir" "$scratch/adapter-$1"
  {
    printf '%s\n' "$frequencyHelp"
    printf 'vizozuri_gpu_frequency_hertz{pci_address="%s"} 1000000000\n' "$1"
    shift
    printf '%s\n' "$@"
  } >"$scratch/adapter-$1/vizozuri_${1//:/_}.prom"
}
forgedFrequency='vizozuri_gpu_frequency_hertz{pci_address="0000:03:00.0"} 4242000000'
# exporterSays PATTERN: node_exporter's lines that match.
exporterSays() { curl -sf "http://127.0.0.1:$exporterPort/metrics" | grep -E "$1"; }

# An adapter whose file sorts before the GPU's own labels a frequency for it: node_exporter
# serves the series of the first file by name, drops the other's and counts a gathering
# error, which the textfile collector's own error does not show.
otherAdapter 0000:02:00.0 "$forgedFrequency"
expect_eq "a series in two files: node_exporter serves the first file's by name" \
  "$(exporterSays '^vizozuri_gpu_frequency_hertz\{pci_address="0000:03:00.0"\}')" \
  'vizozuri_gpu_frequency_hertz{pci_address="0000:03:00.0"} 4.242e+09'
expect_eq "and reports no textfile error" "$(exporterSays '^node_textfile_scrape_error')" "node_textfile_scrape_error 0"
dropLogged() {
  grep -F 'error gathering metrics' "$scratch/node_exporter.log" |
    grep -qF 'collected metric \"vizozuri_gpu_frequency_hertz\" { label:<name:\"pci_address\" value:\"0000:03'
}
check "its log names the series dropped" wait_until 10 dropLogged
duplicateAlert() {
  [ "$(prometheus_query 'ALERTS{alertname="VizozuriTextfileDuplicateSeries"}')" = "ALERTS - - node 1" ]
}
check "the gathering errors it counts raise the duplicate alert" wait_until 30 duplicateAlert
"$TEXTFILE_LINK" --remove 0000:02:00.0 "$dir" "$scratch/adapter-0000:02:00.0"
check "the GPU's own figures are served again" wait_until 30 showsFigures

# Another collector's file that node_exporter cannot read, beside the GPU's figures.
ln -s "$scratch/nowhere.prom" "$dir/other.prom"
check "another collector's unreadable file is a scrape error" wait_until 30 scrapeError 1
capture other
rm "$dir/other.prom"
check "and none once it is gone" wait_until 30 scrapeError 0

kill -TERM "$monitor"
check "the file goes with the monitor" wait_until 30 test ! -e "$file"
noFigures() { [ -z "$(figures)" ]; }
check "the query comes back empty" wait_until 60 noFigures
staleAlert() {
  prometheus_query 'ALERTS{alertname="VizozuriGpuFiguresStale"}' | grep -q .
}
check "the staleness alert is raised" wait_until 60 staleAlert
expect_eq "the adapter said nothing" "$(cat "$scratch/adapter.err")" ""
check "the link without its file is a scrape error" wait_until 30 scrapeError 1
missingAlert() {
  [ "$(prometheus_query 'ALERTS{alertname="VizozuriGpuFiguresMissing"}')" = "ALERTS - 0000:03:00.0 node 1" ]
}
check "the missing-figures alert is raised, naming the GPU" wait_until 60 missingAlert
capture stopped

# Another adapter's file labels figures for the GPU, whose own file is gone.
otherAdapter 0000:04:00.0 "$forgedFrequency" \
  'vizozuri_gpu_engine_busy_ratio{pci_address="0000:03:00.0",engine_class="render"} 0.99'
forgedServed() {
  [ "$(prometheus_query 'vizozuri_gpu_frequency_hertz{pci_address="0000:03:00.0"}')" = "vizozuri_gpu_frequency_hertz - 0000:03:00.0 node 4242000000" ]
}
check "Prometheus has the figures labelled for the GPU from the other file" wait_until 30 forgedServed
# The panels without hwmon figures, which this host has none of.
noHwmon="Power | A | - | none
Power | B | - | none
Temperatures | A | - | none
Temperatures | B | - | none
Fans | A | - | none"
shownForeign="Variable instance | - | - | 127.0.0.1:$exporterPort
Variable gpu | - | - | 0000:02:00.0
Variable gpu | - | - | 0000:03:00.0
Variable gpu | - | - | 0000:04:00.0
Figures | A | - | 2 (foreign)
GPU frequency | A | - | none
GPU frequency | B | - | none
Engine busyness | A | - | none
Engine busyness | B | - | none
Engine busyness | C | - | none
Engine busyness | D | - | none
Engine busyness | E | - | none
$noHwmon"
dashboardShowsForeign() { [ "$(dashboard 0000:03:00.0)" = "$shownForeign" ]; }
check "the dashboard shows the GPU's state as foreign" wait_until 30 dashboardShowsForeign
expect_eq "and none of the other file's figures as the GPU's" "$(dashboard 0000:03:00.0)" "$shownForeign"
expect_eq "while the other GPU's own figures are its own" "$(dashboard 0000:04:00.0 | grep '^GPU frequency')" \
  "GPU frequency | A | gt=0 | 1000
GPU frequency | B | - | none"
foreignAlert() {
  [ "$(prometheus_query 'ALERTS{alertname="VizozuriGpuFiguresForeign",alertstate="firing"}')" = "ALERTS - 0000:03:00.0 node 1" ]
}
check "the foreign-figures alert fires, naming the GPU and no other" wait_until 90 foreignAlert
"$TEXTFILE_LINK" --remove 0000:04:00.0 "$dir" "$scratch/adapter-0000:04:00.0"

"$TEXTFILE_LINK" --remove "$address" "$dir" "$own"
check "and no scrape error once the link is gone" wait_until 30 scrapeError 0
expect_eq "the link steps left nothing in the textfile directory" "$(ls -A "$dir")" ""
# series STATE: the samples of STATE as promtool input series, held for ten minutes, with the
# labels that Prometheus adds to a scrape.
series() {
  local sample value labels
  while read -r sample value; do
    labels=
    if [[ "$sample" == *\{* ]]; then
      labels=${sample#*\{}
      labels="${labels%\}},"
    fi
    printf "      - series: '%s{%sinstance=\"gpu-host:9100\",job=\"node\"}'\n        values: '%sx10'\n" \
      "${sample%%\{*}" "$labels" "$value"
  done <"$scratch/$1.samples"
}
# missing_test STATE FIRES: a promtool test of the alert on STATE's series.
missing_test() {
  printf '  - name: %s\n    interval: 1m\n    input_series:\n' "$1"
  series "$1"
  printf '    alert_rule_test:\n      - eval_time: 5m\n        alertname: VizozuriGpuFiguresMissing\n'
  if [ "$2" = fires ]; then
    cat <<'ALERT'
        exp_alerts:
          - exp_labels: {severity: warning, instance: "gpu-host:9100", job: node, pci_address: "0000:03:00.0"}
            exp_annotations:
              summary: "GPU 0000:03:00.0 on gpu-host:9100 has no figures"
              description: "The instance of vizozuri-prometheus@.service for GPU 0000:03:00.0 on gpu-host:9100 is there, but its figures' file is not: see systemctl --failed and the instance's journal."
ALERT
  else
    echo '        exp_alerts: []'
  fi
}
{
  printf 'rule_files:\n  - vizozuri-rules.yml\n  - vizozuri-alerts.yml\nevaluation_interval: 1m\ntests:\n'
  missing_test never fires
  missing_test figures quiet
  missing_test other quiet
  missing_test stopped fires
} >"$scratch/missing.test.yml"
check "promtool: the alert fires on node_exporter's series without figures, never with them, nor for another collector's unreadable file" \
  promtool test rules "$scratch/missing.test.yml"

# A GPU busy with inference on its compute engines alone, watched by vizozuri-engines: in
# Prometheus, compute is busy and render and video idle, and each GT has its frequencies: the
# scenario's, with each GT's actual and requested frequency told apart.
computeAddress=0000:06:00.0
mkdir "$scratch/adapter-compute"
"$TEXTFILE_LINK" "$computeAddress" "$dir" "$scratch/adapter-compute"
sed '/^read /s/$/ requested=1300 freq@1=800 requested@1=900/' \
  "$SOURCE_DIR/tests/simulated_pmu/compute.scenario" >"$scratch/compute.scenario"
mkfifo "$scratch/engine-lines"
setsid "$pmu_fixture" "xe_0000_06_00.0=$simulated_pmu_type" -- "$tools/run-simulated" "$ENGINES" "$SIMULATED_PMU" \
  "$scratch/compute.scenario" "$computeAddress" >"$scratch/engine-lines" \
  2>"$scratch/engines.err" &
started_by $!
setsid "$TEXTFILE_ADAPTER" "$computeAddress" "$scratch/adapter-compute" <"$scratch/engine-lines" \
  2>"$scratch/compute-adapter.err" &
started_by $!
computeBusy() {
  prometheus_query "vizozuri_gpu_engine_busy_ratio{pci_address=\"$computeAddress\"}"
}
computeExpected="vizozuri_gpu_engine_busy_ratio compute $computeAddress node 0.85
vizozuri_gpu_engine_busy_ratio render $computeAddress node 0
vizozuri_gpu_engine_busy_ratio video $computeAddress node 0"
showsCompute() { [ "$(computeBusy)" = "$computeExpected" ]; }
check "a compute-only GPU: compute busy, render and video idle" wait_until 60 showsCompute
expect_eq "its busyness by engine class" "$(computeBusy)" "$computeExpected"
gtFrequencies() {
  prometheus_query "{__name__=~\"vizozuri_gpu_gt_(requested_)?frequency_hertz\",pci_address=\"$computeAddress\"}" |
    awk '{ print $1, $NF }'
}
# The GPU has neither copy nor video enhance engines: those classes show nothing.
computePanel="Engine busyness | A | engine_class=render | 0
Engine busyness | B | - | none
Engine busyness | C | engine_class=video | 0
Engine busyness | D | - | none
Engine busyness | E | engine_class=compute | 85"
dashboardShowsCompute() { [ "$(dashboard "$computeAddress" | grep '^Engine busyness')" = "$computePanel" ]; }
check "the dashboard's busyness panel shows compute busy, render and video idle" \
  wait_until 30 dashboardShowsCompute
expect_eq "the panel's queries" "$(dashboard "$computeAddress" | grep '^Engine busyness')" "$computePanel"
expect_eq "and each GT's frequencies" "$(gtFrequencies)" "vizozuri_gpu_gt_frequency_hertz 1250000000
vizozuri_gpu_gt_frequency_hertz 800000000
vizozuri_gpu_gt_requested_frequency_hertz 1300000000
vizozuri_gpu_gt_requested_frequency_hertz 900000000"
# Each GT once, its actual frequency and its requested one, though GT 0's is in two families.
expect_eq "the frequency panel shows each GT's frequencies" "$(dashboard "$computeAddress" | grep '^GPU frequency')" \
  "GPU frequency | A | gt=0 | 1250
GPU frequency | A | gt=1 | 800
GPU frequency | B | gt=0 | 1300
GPU frequency | B | gt=1 | 900"
if [ "$failures" -gt 0 ]; then
  tail -n 5 "$scratch"/*.log "$scratch"/*.err
  cat "$scratch"/*.samples "$scratch/missing.test.yml"
fi
finish
