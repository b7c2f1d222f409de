#!/usr/bin/env bash
# The container image, its system-call profile, the Kubernetes pod template and the compose
# file, for real in Debian's podman (runc, cgroupfs, this test's own containers.conf and
# container storage, so that the machine's own images and containers are neither seen nor
# touched). The base image the Containerfile names is the test run's minimal Debian 12 (the
# debian_base fixture, made from Debian's packages with mmdebstrap), imported under that name
# into that storage; the very same Containerfile is built. The image's own programs then run
# against the kernel's software PMU (a fixture directory whose type file says 1, mounted over
# /sys/bus/event_source/devices): real perf_event_open calls under the image's user,
# CAP_PERFMON alone and each system-call profile. The simulated xe PMU, which works by preloading, cannot reach the static monitor,
# so where exact figures or a GPU that goes away are needed, the test mounts in the
# dynamically linked monitor with the simulated PMU and the host's C++ runtime; the rest of
# the image (the adapter, which starts the monitor) is the image's. node_exporter and Prometheus
# are Debian's, on 127.0.0.1. Every container, pod, volume, network and image made here is
# removed by its id at the end, pass or fail, and then the storage itself. Needs root,
# VIZOZURI, SIMULATED_PMU, SYSCALL_PROBE, SOURCE_DIR and the network to Debian's archive.
source "$(dirname "$0")/lib.sh"
require_root
require_command podman podman-compose runc prometheus prometheus-node-exporter curl jq
python3 -c 'import yaml' 2>/dev/null || skip_or_fail "python3-yaml is not installed"
debianBase=$(debian_base_tar) || exit 1

# What podman makes, by id (a volume and a network by the name podman gave it), removed at
# exit; then what lib.sh removes. A container that restarts can slip out of one removal, so
# each is tried again.
containers=() pods=() images=() volumes=() networks=()
storage=$scratch/storage # the test's own container storage (below)
retry() {
  local round
  for round in 1 2 3 4 5; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 1
  done
  echo "could not: $*"
}
removePodmanObjects() {
  local id
  for id in "${pods[@]}"; do retry podman pod rm --force --time 0 "$id"; done
  for id in "${containers[@]}"; do
    podman container exists "$id" && retry podman rm --force --time 0 "$id"
  done
  for id in "${volumes[@]}"; do retry podman volume rm --force "$id"; done
  for id in "${networks[@]}"; do retry podman network rm --force "$id"; done
  for id in "${images[@]}"; do retry podman rmi --force "$id"; done
}
# The storage goes whole after them: podman system reset removes what a failed run may have
# left and unmounts the layers, but only while podman reports the test's storage, never the
# machine's; whatever is still mounted below it is unmounted, deepest first, so that lib.sh
# can remove the scratch directory. It never fails, so that lib.sh's cleanup runs after it.
removeStorage() {
  local target
  [ -e "$storage" ] || return 0
  if [ "$(podman info --format '{{.Store.GraphRoot}}' 2>/dev/null)" = "$storage/graph" ]; then
    podman system reset --force >/dev/null 2>&1 || echo "could not: podman system reset"
  fi
  for target in $(findmnt --raw --noheadings --output TARGET | awk -v top="$storage/" \
    'index($0, top) == 1' | sort -r); do
    umount "$target" || echo "could not: umount $target"
  done
}
trap 'removePodmanObjects; removeStorage; cleanup' EXIT
# madeBy KIND COMMAND...: runs COMMAND and records the objects of KIND (image, network) that
# it made, which were not there before.
madeBy() {
  local kind=$1 before id
  shift
  before=$(podman "$kind" ls --quiet --no-trunc 2>/dev/null | sort)
  "$@" || return
  for id in $(comm -13 <(echo "$before") <(podman "$kind" ls --quiet --no-trunc | sort)); do
    case $kind in
      image) images+=("$id") ;;
      network) networks+=("$id") ;;
    esac
  done
}

# The machine's own containers.conf is not this test's: runc (crun refuses hybrid cgroups),
# cgroupfs, and limits no higher than this shell's (raising them is refused). Nor is its
# storage: the test's own, with podman's runtime state and its networks' configurations, is
# all below the scratch directory. Every podman call, podman-compose's too, reads these two
# files through the environment.
limit() { local value=$1; { [ "$value" = unlimited ] || [ "$value" -gt 1024 ]; } && value=1024; echo "$value"; }
nofile=$(limit "$(ulimit -Sn)")
nproc=$(limit "$(ulimit -Su)")
cat >"$scratch/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
tmp_dir = "$storage/tmp"
[network]
network_config_dir = "$storage/networks"
CONF
cat >"$scratch/storage.conf" <<CONF
[storage]
driver = "overlay"
graphroot = "$storage/graph"
runroot = "$storage/run"
CONF
export CONTAINERS_CONF=$scratch/containers.conf CONTAINERS_STORAGE_CONF=$scratch/storage.conf
# A podman that read other settings would work in the machine's storage: stop before it does.
podmanPaths=$(podman info --format '{{.Store.GraphRoot}} {{.Store.RunRoot}} {{.Store.VolumePath}}')
expect_eq "podman uses the test's own storage" "$podmanPaths" \
  "$storage/graph $storage/run $storage/graph/volumes"
[ "$failures" -eq 0 ] || exit 1

container=$SOURCE_DIR/container
address=0000:03:00.0
textfileName=vizozuri_0000_03_00.0.prom
base=docker.io/library/debian:bookworm-slim
image=registry.example.com/vizozuri:1.0.0 # the manifests' name
composeImage=localhost/vizozuri:1.0.0      # what the compose file's short name finds
perfmonOnly=0000004000000000

SECONDS=0
# The base is imported under the name the Containerfile builds from, into the test's storage,
# where no image holds it yet, whatever the machine's storage holds.
baseId=$(podman import --quiet "$debianBase" "$base")
images+=("$baseId")
echo "base imported in ${SECONDS} s"

SECONDS=0
# --layers=false keeps no intermediate image: the build stage goes with the build.
podman build --quiet --layers=false --network=host --iidfile "$scratch/image.id" \
  --file "$container/Containerfile" --tag "$image" --tag "$composeImage" "$SOURCE_DIR" \
  >"$scratch/build.log" 2>&1 || { tail -n 30 "$scratch/build.log"; exit 1; }
imageId=$(cat "$scratch/image.id")
images+=("$imageId")
echo "image built in ${SECONDS} s: $(podman image inspect --format '{{.Size}}' "$imageId") bytes"
contents=$(podman image mount "$imageId")
expect_eq "the image holds the two programs, nothing else" \
  "$(cd "$contents" && find . -not -type d | sort | tr '\n' ' ')" \
  "./usr/bin/ViZozuri ./usr/bin/vizozuri-textfile "
podman image unmount "$imageId" >/dev/null
# What a container of it holds, as podman export lists it: no shell, no busybox, nothing
# setuid or setgid.
exported=$(podman create "$imageId")
containers+=("$exported")
podman export "$exported" | tar -tvf - >"$scratch/export.list"
check "podman export lists the two programs" grep -q ' usr/bin/vizozuri-textfile$' "$scratch/export.list"
expect_eq "and no shell or busybox" \
  "$(grep -E '/(sh|bash|dash|ash|busybox)( |$)' "$scratch/export.list" || true)" ""
expect_eq "and nothing setuid or setgid" "$(awk '$1 ~ /[sS]/' "$scratch/export.list")" ""
expect_eq "its user is 65534" "$(podman image inspect --format '{{.Config.User}}' "$imageId")" 65534:65534

# The fixture PMU directories: the kernel's software PMU, and the simulated xe PMU's type.
# The simulated PMU removes its directory when the GPU is unplugged, so the user may write.
# pmuFixture DIRECTORY TYPE
pmuFixture() { mkdir -p "$1/xe_0000_03_00.0" && echo "$2" >"$1/xe_0000_03_00.0/type"; }
pmuFixture "$scratch/software" 1
pmuFixture "$scratch/simulated" 17
pmuFixture "$scratch/simulated-pod" 17
mkdir "$scratch/textfile"
chown -R 65534:65534 "$scratch/simulated" "$scratch/textfile"
software=(--volume "$scratch/software:/sys/bus/event_source/devices:ro")
simulated=(--volume "$scratch/simulated:/sys/bus/event_source/devices"
  --volume /usr/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu:ro
  --volume "$(readlink -f /lib64/ld-linux-x86-64.so.2):/lib64/ld-linux-x86-64.so.2:ro"
  --volume "$VIZOZURI:/usr/bin/ViZozuri:ro" --volume "$SIMULATED_PMU:/simulated/pmu.so:ro"
  --env LD_PRELOAD=/simulated/pmu.so --env SIMULATED_PMU_SCENARIO=/simulated/scenario)
ours=(--security-opt "seccomp=$container/seccomp.json")
confined=(--read-only --cap-drop=all --cap-add=PERFMON --security-opt no-new-privileges)

# start NAME ARGS...: a container of the image, detached; its id is in $ctr.
start() {
  local name=$1
  shift
  ctr=$(podman run --detach --name "vizozuri-test-$$-$name" "$@")
  containers+=("$ctr")
}
# outcome ID: waits for the container to end; its exit code and what it wrote.
outcome() {
  local status
  status=$(podman wait "$1")
  echo "$status $(podman logs "$1" 2>&1 | tr '\n' ' ')"
}
# hasLines ID: the container (the monitor alone) wrote two report lines or more.
hasLines() { [ "$(podman logs "$1" 2>/dev/null | grep -c '^|Frequency|[0-9]*|Render|[0-9]*$')" -ge 2 ]; }

SECONDS=0
# The monitor alone, against the software PMU, under each profile and capability set.
start monitor "${confined[@]}" "${ours[@]}" "${software[@]}" --entrypoint /usr/bin/ViZozuri "$imageId" "$address"
check "with our profile and CAP_PERFMON the monitor prints figures" wait_until 30 hasLines "$ctr"
pid=$(podman inspect --format '{{.State.Pid}}' "$ctr")
status=$(cat "/proc/$pid/status")
field() { awk -v f="$1:" '$1 == f { print $2 }' <<<"$status"; }
# CAP_PERFMON opened the counters; the monitor gives it up once they are open.
for set in CapEff CapPrm CapInh CapBnd CapAmb; do
  echo "inside the container, $set is $(field "$set")"
done
expect_eq "the monitor's bounding set is CAP_PERFMON alone" "$(field CapBnd)" "$perfmonOnly"
expect_eq "and it holds no capability once its counters are open" \
  "$(field CapEff) $(field CapPrm) $(field CapInh) $(field CapAmb)" \
  "0000000000000000 0000000000000000 0000000000000000 0000000000000000"
expect_eq "the monitor runs as user 65534" "$(field Uid | cut -f1)" 65534
expect_eq "the monitor cannot gain privileges" "$(field NoNewPrivs)" 1
expect_eq "the monitor runs under a system-call filter" "$(field Seccomp)" 2
# The monitor alone is the container's first process, which a stop signal does not reach.
podman kill "$ctr" >/dev/null

start default "${confined[@]}" "${software[@]}" --entrypoint /usr/bin/ViZozuri "$imageId" "$address"
expect_eq "with the engine's default profile no counter opens" "$(outcome "$ctr")" "255 Failed opening any event "
start nocap --read-only --cap-drop=all "${ours[@]}" "${software[@]}" --entrypoint /usr/bin/ViZozuri \
  "$imageId" "$address"
expect_eq "without CAP_PERFMON no counter opens" "$(outcome "$ctr")" "255 Failed opening any event "

# Which rule answers: a static probe mounted into the image makes one call and names the
# error, under our profile and, for the difference, under podman's default or none.
mkdir -m 777 "$scratch/plant"
probe=(--volume "$SYSCALL_PROBE:/probe:ro" --volume "$scratch/plant:/plant" --entrypoint /probe)
# tried NAME ARGS...: the exit status and what the probe said, in a container run with ARGS.
tried() { start "probe-$1" "${@:2}"; outcome "$ctr"; }
expect_eq "a user namespace: refused by our profile" \
  "$(tried userns-ours "${confined[@]}" "${ours[@]}" "${probe[@]}" "$imageId" unshare-user)" "0 EPERM "
expect_eq "while podman's default makes it" \
  "$(tried userns-default "${confined[@]}" "${probe[@]}" "$imageId" unshare-user)" "0 ok "
expect_eq "a CPU-wide counter: opened under our profile with CAP_PERFMON" \
  "$(tried perf-ours "${confined[@]}" "${ours[@]}" "${probe[@]}" "$imageId" perf-open)" "0 ok "
expect_eq "refused by our profile without it (EPERM)" \
  "$(tried perf-nocap --read-only --cap-drop=all "${ours[@]}" "${probe[@]}" "$imageId" perf-open)" "0 EPERM "
expect_eq "where with no profile the kernel's paranoia refuses it otherwise (EACCES)" \
  "$(tried perf-unconfined --read-only --cap-drop=all --security-opt seccomp=unconfined "${probe[@]}" \
    "$imageId" perf-open)" "0 EACCES "
for kind in fifo symlink; do
  expect_eq "a $kind: refused by our profile" \
    "$(tried "$kind-ours" "${confined[@]}" "${ours[@]}" "${probe[@]}" "$imageId" "$kind" "/plant/$kind-ours")" "0 EPERM "
  expect_eq "while podman's default makes it" \
    "$(tried "$kind-default" "${confined[@]}" "${probe[@]}" "$imageId" "$kind" "/plant/$kind-default")" "0 ok "
done

# The image's own entry: the monitor piped into the adapter, writing into /textfile.
file=$scratch/textfile/$textfileName
start pair "${confined[@]}" "${ours[@]}" "${software[@]}" --volume "$scratch/textfile:/textfile" "$imageId" "$address"
hasFile() { grep -q "^vizozuri_gpu_frequency_hertz{pci_address=\"$address\"} [0-9]" "$1" 2>/dev/null; }
check "the pair writes the figures into the mounted directory" wait_until 30 hasFile "$file"
podman stop --time 10 "$ctr" >/dev/null
check "stopping the container removes the file" test ! -e "$file"
expect_eq "a stopped pair ends by the stop signal" "$(outcome "$ctr")" "143 "

printf 'engines 0 0 1\nread\nread 0x2+=1 0x3+=2\nread unplug\n' >"$scratch/unplug.scenario"
start unplug "${confined[@]}" "${ours[@]}" "${simulated[@]}" --volume "$scratch/unplug.scenario:/simulated/scenario:ro" \
  --volume "$scratch/textfile:/textfile" "$imageId" "$address"
expect_eq "the pair's exit status is the monitor's when the GPU goes away" "$(outcome "$ctr")" "19 Error reading events "
start nothing "${confined[@]}" "${software[@]}" --volume "$scratch/textfile:/textfile" "$imageId" "$address"
expect_eq "and when no counter opens" "$(outcome "$ctr")" "255 Failed opening any event "
check "neither left a file" test ! -e "$file"
echo "runs of the image took ${SECONDS} s"

# Prometheus scrapes the two node_exporters that follow: the pod's sidecar, and compose's.
podPort=$(free_port)
composePort=$(free_port)
start_prometheus "$(free_port)" <<CONFIG
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: pod
    static_configs:
      - targets: ["127.0.0.1:$podPort"]
  - job_name: compose
    static_configs:
      - targets: ["127.0.0.1:$composePort"]
CONFIG

# The seccomp profile where podman kube play looks for a Localhost profile.
mkdir -p "$scratch/kubelet-seccomp/profiles"
cp "$container/seccomp.json" "$scratch/kubelet-seccomp/profiles/vizozuri.json"

# podTemplate MANIFEST POD VARIANT: the DaemonSet's pod template as a Pod, changed only where
# this machine needs it (adapt_for_test.py says where).
podTemplate() {
  python3 "$(dirname "$0")/adapt_for_test.py" pod "$1" "$2" "$3" "$scratch" "$podPort" "$VIZOZURI" \
    "$SIMULATED_PMU" "$SOURCE_DIR/tests/simulated_pmu/constant.scenario" "$base"
}
# play YAML POD: podman kube play; the pod's id is in $pod and recorded, with the pause image
# and the network podman makes for its first pod.
play() {
  madeBy image madeBy network podman kube play --seccomp-profile-root "$scratch/kubelet-seccomp/profiles" \
    "$1" >"$scratch/play.log" 2>&1 || { cat "$scratch/play.log"; return 1; }
  pod=$(podman pod ps --quiet --no-trunc --filter "name=^$2\$")
  pods+=("$pod")
}

SECONDS=0
# The hostPath variant, against the software PMU: real perf_event_open as user 0 with
# CAP_PERFMON alone under the shipped profile.
# It writes into a directory of its own on the node (node-vizozuri), which node_exporter's
# (node-textfile) reaches by the one link that the manifest says to make.
mkdir "$scratch/node-textfile" "$scratch/node-vizozuri" "$scratch/pod-textfile"
chmod 0777 "$scratch/pod-textfile"
ln -s "$scratch/node-vizozuri/$textfileName" "$scratch/node-textfile/"
podTemplate "$container/kubernetes/daemonset-hostpath.yaml" "vizozuri-test-$$-hostpath" software \
  >"$scratch/hostpath.yaml"
play "$scratch/hostpath.yaml" "vizozuri-test-$$-hostpath"
hostpathPod=$pod
check "the hostPath pod writes the file into its own directory on the node" \
  wait_until 60 hasFile "$scratch/node-vizozuri/$textfileName"
check "which node_exporter's directory reaches through the link" hasFile "$scratch/node-textfile/$textfileName"
expect_eq "where nothing else appeared" "$(ls -A "$scratch/node-textfile")" "$textfileName"
gpu0=$(podman ps --quiet --no-trunc --filter "pod=$hostpathPod" --filter name=gpu0)
adapterPid=$(podman inspect --format '{{.State.Pid}}' "$gpu0")
monitorPid=""
for child in $(cat "/proc/$adapterPid/task/"*/children); do
  if [ "$(cat "/proc/$child/comm")" = ViZozuri ]; then monitorPid=$child; fi
done
status=$(cat "/proc/${monitorPid:-0}/status" 2>/dev/null || true)
for set in CapEff CapPrm CapBnd CapAmb; do
  echo "inside the pod, $set is $(field "$set")"
done
expect_eq "the pod's monitor holds CAP_PERFMON in its bounding set alone, and none once its counters are open" \
  "$(field CapEff) $(field CapPrm) $(field CapBnd)" "0000000000000000 0000000000000000 $perfmonOnly"
expect_eq "the pod's monitor runs as user 0, unable to gain privileges, filtered" \
  "$(field Uid | cut -f1) $(field NoNewPrivs) $(field Seccomp)" "0 1 2"
podman pod stop --time 10 "$hostpathPod" >/dev/null
check "stopping the pod removes the file" test ! -e "$scratch/node-vizozuri/$textfileName"

# The sidecar variant, on the simulated GPU, read by node_exporter and Prometheus.
podTemplate "$container/kubernetes/daemonset-sidecar.yaml" "vizozuri-test-$$-sidecar" simulated \
  >"$scratch/sidecar.yaml"
play "$scratch/sidecar.yaml" "vizozuri-test-$$-sidecar"
sidecarPod=$pod
podFigures() { prometheus_query '{__name__=~"vizozuri_.*", job="pod"}'; }
expected=$(constant_figures pod)
showsPodFigures() { [ "$(podFigures)" = "$expected" ]; }
check "Prometheus returns the figures through the pod's node_exporter" wait_until 90 showsPodFigures
expect_eq "the pod's figures" "$(podFigures)" "$expected"
podman pod stop --time 10 "$sidecarPod" >/dev/null
echo "the pods took ${SECONDS} s"

SECONDS=0
# The compose file under podman-compose, on the software PMU, with node_exporter beside it.
project=vizozuri-test-$$
mkdir "$scratch/compose"
cp "$container/seccomp.json" "$scratch/compose/"
python3 "$(dirname "$0")/adapt_for_test.py" compose "$container/compose.yaml" "$scratch" "$composePort" "$base" \
  >"$scratch/compose/compose.yaml"
(cd "$scratch/compose" && podman-compose --project-name "$project" up --detach) >"$scratch/compose.log" 2>&1 ||
  { cat "$scratch/compose.log"; failures=$((failures + 1)); }
label=label=io.podman.compose.project=$project
for id in $(podman ps --all --quiet --no-trunc --filter "$label"); do containers+=("$id"); done
for id in $(podman pod ps --quiet --no-trunc --filter "$label"); do pods+=("$id"); done
for id in $(podman volume ls --quiet --filter "$label"); do volumes+=("$id"); done
for id in $(podman network ls --quiet --filter "$label"); do networks+=("$id"); done
composeFigures() {
  prometheus_query '{__name__=~"vizozuri_.*", job="compose"}' | awk '{ print $1, $2, $3, $4, ($5 >= 0 ? "a number" : $5) }'
}
expected="vizozuri_gpu_engine_busy_ratio render 0000:03:00.0 compose a number
vizozuri_gpu_frequency_hertz - 0000:03:00.0 compose a number"
showsComposeFigures() { [ "$(composeFigures)" = "$expected" ]; }
check "Prometheus returns the software PMU's figures through compose's node_exporter" \
  wait_until 90 showsComposeFigures
expect_eq "compose's figures" "$(composeFigures)" "$expected"
monitorContainer=$(podman ps --quiet --no-trunc --filter "$label" --filter label=com.docker.compose.service=vizozuri)
podman stop --time 10 "$monitorContainer" >/dev/null
noComposeFigures() {
  local metrics
  metrics=$(curl -sf "http://127.0.0.1:$composePort/metrics") && ! grep -q "^vizozuri_" <<<"$metrics"
}
check "stopping the monitor's service takes its figures out of node_exporter" wait_until 30 noComposeFigures
echo "compose took ${SECONDS} s"

if [ "$failures" -gt 0 ]; then
  tail -n 5 "$scratch"/*.log
fi
finish
