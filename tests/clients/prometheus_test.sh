#!/usr/bin/env bash
# The figures in Prometheus, end to end with the real servers, arranged as the service
# arranges them: the monitor on the simulated GPU with a steady workload, vizozuri-textfile
# writing in a directory of its own, vizozuri-textfile-link's link to its file in the
# textfile directory, Debian's node_exporter (textfile collector alone) and Debian's
# Prometheus scraping it every second with the shipped alert rules. The query API must
# return exactly the scenario's figures; when the monitor ends, the file goes, the query
# comes back empty and the staleness alert fires; node_exporter reports the link without its
# file as a scrape error until the link goes. What node_exporter says before the first
# figures, with them and after them is kept, and promtool tests the alert for an instance
# without figures on those very series. Servers listen on 127.0.0.1 only. Needs
# VIZOZURI, TEXTFILE_ADAPTER, TEXTFILE_LINK, SIMULATED_PMU and SOURCE_DIR.
source "$(dirname "$0")/lib.sh"
require_command prometheus prometheus-node-exporter promtool curl jq unshare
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
  curl -sf "http://127.0.0.1:$exporterPort/metrics" | grep -E '^node_textfile_scrape_error' \
    >"$scratch/$1.samples"
}
exporterUp() { curl -sf "http://127.0.0.1:$exporterPort/metrics" >/dev/null; }
check "node_exporter serves" wait_until 30 exporterUp
# The link is there, its file not yet: an instance that never produced figures.
capture never

watch_node_exporter "$exporterPort" vizozuri-alerts.yml

mkfifo "$scratch/lines"
setsid "$pmu_fixture" "$simulated_gpu" -- "$tools/run-simulated" "$VIZOZURI" "$SIMULATED_PMU" \
  "$SOURCE_DIR/tests/simulated_pmu/constant.scenario" "$address" >"$scratch/lines" 2>"$scratch/monitor.err" &
monitor=$!
started_by "$monitor"
setsid "$TEXTFILE_ADAPTER" "$address" "$own" <"$scratch/lines" 2>"$scratch/adapter.err" &
started_by $!

figures() { prometheus_query '{__name__=~"vizozuri_.*"}'; }
expected=$(constant_figures node)
showsFigures() { [ "$(figures)" = "$expected" ]; }
check "Prometheus returns the scenario's figures" wait_until 90 showsFigures
expect_eq "the figures" "$(figures)" "$expected"
check "node_exporter reports the file's modification time" \
  test -n "$(prometheus_query 'node_textfile_mtime_seconds{file=~"(.*/)?vizozuri_0000_03_00.0.prom"}')"
expect_eq "no scrape error" "$(prometheus_query 'node_textfile_scrape_error')" "node_textfile_scrape_error - - node 0"
capture figures

kill -TERM "$monitor"
check "the file goes with the monitor" wait_until 30 test ! -e "$file"
noFigures() { [ -z "$(figures)" ]; }
check "the query comes back empty" wait_until 60 noFigures
staleAlert() {
  prometheus_query 'ALERTS{alertname="VizozuriGpuFiguresStale"}' | grep -q .
}
check "the staleness alert is raised" wait_until 60 staleAlert
expect_eq "the adapter said nothing" "$(cat "$scratch/adapter.err")" ""
scrapeError() { [ "$(prometheus_query 'node_textfile_scrape_error')" = "node_textfile_scrape_error - - node $1" ]; }
check "the link without its file is a scrape error" wait_until 30 scrapeError 1
capture stopped
"$TEXTFILE_LINK" --remove "$address" "$dir" "$own"
check "and none once the link is gone" wait_until 30 scrapeError 0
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
          - exp_labels: {severity: warning, instance: "gpu-host:9100", job: node}
            exp_annotations:
              summary: "node_exporter on gpu-host:9100 cannot read a textfile"
              description: "A file in the textfile directory of gpu-host:9100 cannot be read: a vizozuri_*.prom link without its file means a GPU's instance of vizozuri-prometheus@.service has no figures (see systemctl --failed and its journal)."
ALERT
  else
    echo '        exp_alerts: []'
  fi
}
{
  printf 'rule_files:\n  - vizozuri-alerts.yml\nevaluation_interval: 1m\ntests:\n'
  missing_test never fires
  missing_test figures quiet
  missing_test stopped fires
} >"$scratch/missing.test.yml"
check "promtool: the alert fires on node_exporter's series without figures, never with them" \
  promtool test rules "$scratch/missing.test.yml"
if [ "$failures" -gt 0 ]; then
  tail -n 5 "$scratch"/*.log "$scratch"/*.err
  cat "$scratch"/*.samples "$scratch/missing.test.yml"
fi
finish
