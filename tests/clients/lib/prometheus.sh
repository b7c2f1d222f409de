# shellcheck shell=bash
# Prometheus for the client tests, sourced after lib.sh: a server on 127.0.0.1 that scrapes
# what a test serves, and its queries.

# start_prometheus PORT: Prometheus on 127.0.0.1:PORT, its configuration read from standard
# input (relative paths in it are the scratch directory's), its data in the scratch directory.
start_prometheus() {
  prometheus_port=$1
  cat >"$scratch/prometheus.yml"
  setsid prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/tsdb" \
    --web.listen-address="127.0.0.1:$prometheus_port" >"$scratch/prometheus.log" 2>&1 &
  started_by $!
}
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
# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    ss -ltnH "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}
