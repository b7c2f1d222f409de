#!/usr/bin/env bash
# The container image, its system-call profile, the Kubernetes pod templates and the compose
# file, for real in Debian's podman (runc, cgroupfs, this test's own containers.conf and
# container storage, so that the machine's own images and containers are neither seen nor
# touched). README's podman and compose blocks run as written, taken from README.md, changing
# only the host directories; the very same Containerfile is built. The images that the files
# name are loaded under those names into the test's storage: the Debian base is the test run's
# minimal Debian 12 (the debian_base fixture, made from Debian's packages with mmdebstrap),
# node_exporter's is Debian's node_exporter on it. The image's own programs run against the
# kernel's software PMU (a fixture directory whose type file says 1, mounted over
# /sys/bus/event_source/devices): real perf_event_open calls under the image's user,
# CAP_PERFMON alone and each system-call profile. The simulated xe PMU, which works by
# preloading, cannot reach the static monitor, so where exact figures or a GPU that goes away
# are needed, the test mounts in the dynamically linked monitor with the simulated PMU and the
# host's C++ runtime; the rest of the image (the adapter, which starts the monitor) is the
# image's. The hostPath DaemonSet's container also runs under runc alone, from the runtime
# configuration that containerd makes of it, which gives a user other than root no ambient
# capability, unlike podman. node_exporter and Prometheus are Debian's, on 127.0.0.1. Every
# container, pod, volume, network and image made here is removed by its id at the end, pass or
# fail, and then the storage itself. Needs root, ENGINES, SIMULATED_PMU, SYSCALL_PROBE,
# SOURCE_DIR and the network to Debian's archive. Each phase is a function; the list at the
# end runs the setup and then every phase in order, and `container_test.sh PHASE...` runs the
# setup and the phases named. ctest runs each phase as a test of its own, in one session over
# one setup (lib.sh's run_test).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/containers.sh"
source "$(dirname "$0")/lib/debian.sh"
source "$(dirname "$0")/lib/prometheus.sh"
source "$(dirname "$0")/lib/readme.sh"
require_root
require_command podman podman-compose runc prometheus prometheus-node-exporter curl jq getcap ip nsenter
python3 -c 'import yaml' 2>/dev/null || skip_or_fail "python3-yaml is not installed"

# What podman makes, by id (a volume and a network by the name podman gave it), removed at
# exit; then what lib.sh removes. A container that restarts can slip out of one removal, so
# each is tried again.
containers=() pods=() images=() volumes=() networks=() runcContainers=()
storage=$scratch/storage # the test's own container storage (below)
runcRoot=$storage/runc   # runc's state of the containers it runs alone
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
  for id in "${runcContainers[@]}"; do
    runc --root "$runcRoot" state "$id" >/dev/null 2>&1 && retry runc --root "$runcRoot" delete --force "$id"
  done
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
# can remove the scratch directory. It never fails, so that lib.sh's cleanup goes on after it.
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
on_exit removePodmanObjects
on_exit removeStorage
# madeBy KIND COMMAND...: runs COMMAND and records the objects of KIND (container, image,
# network) that it made, which were not there before.
madeBy() {
  local kind=$1 before id all=(--all) # stopped containers, intermediate images
  shift
  [ "$kind" != network ] || all=()
  before=$(podman "$kind" ls "${all[@]}" --quiet --no-trunc 2>/dev/null | sort)
  "$@" || return
  for id in $(comm -13 <(echo "$before") <(podman "$kind" ls "${all[@]}" --quiet --no-trunc | sort)); do
    case $kind in
      container) containers+=("$id") ;;
      image) images+=("$id") ;;
      network) networks+=("$id") ;;
    esac
  done
}


container=$SOURCE_DIR/container
address=0000:03:00.0
textfileName=vizozuri_0000_03_00.0.prom
base=docker.io/library/debian:bookworm-slim
image=localhost/vizozuri:1.1.0                    # what README's build makes
manifestImage=registry.example.com/vizozuri:1.1.0 # the manifests' name
exporterImage=$(python3 -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["services"]["node-exporter"]["image"])' \
  "$container/compose.yaml")

# README's podman and compose blocks. The test runs as root, for whom sudo changes nothing
# but the environment, which would lose the variables that point podman at the test's own
# storage: here it runs the command as it stands, variables first.
readme_blocks "In containers and on Kubernetes"
podmanBlock=$(block_of "sudo podman build" "${blocks[@]}") || { echo "FAIL: README has no podman block"; exit 1; }
composeBlock=$(block_of "cd container" "${blocks[@]}") || { echo "FAIL: README has no compose block"; exit 1; }
sudo() { env -- "$@"; }
export -f sudo
# asWritten BLOCK DIRECTORY: README's block, run in DIRECTORY with the host's directories
# replaced by the test's, and the fixture PMU mounted where the GPU would be found.
asWritten() {
  local block=$1
  block=${block//\/var\/lib\/vizozuri\/textfile/$scratch/host-vizozuri}
  block=${block//\/var\/lib\/prometheus\/node-exporter/$scratch/host-node-textfile}
  block=${block//podman run /podman run --volume $scratch/software:/sys/bus/event_source/devices:ro }
  (cd "$2" && bash -e -c "$block")
}

# capabilities PID, identity PID: lib.sh's capability_sets and confinement of a process here.
capabilities() { capability_sets "$(cat "/proc/$1/status" 2>/dev/null)"; }
identity() { confinement "$(cat "/proc/$1/status" 2>/dev/null)"; }
# fileSizeLimit PID: its soft and hard file size limits.
fileSizeLimit() { awk '/^Max file size/ { print $4, $5 }' "/proc/$1/limits" 2>/dev/null; }
# monitorOf PID: the monitor that the adapter PID started.
monitorOf() {
  local child
  # shellcheck disable=SC2013 # one process id a word
  for child in $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = vizozuri-engine ] && echo "$child"
  done
}
# The monitor's sets once its counters are open: CAP_PERFMON in the bounding set alone.
opened=$perfmon_bounding_only
hasFile() { grep -q "^vizozuri_gpu_frequency_hertz{pci_address=\"$address\"} [0-9]" "$1" 2>/dev/null; }
# stopRemoves FILE COMMAND...: FILE holds figures, COMMAND stops their writer, and FILE is gone.
stopRemoves() {
  local file=$1
  shift
  hasFile "$file" && "$@" >/dev/null && [ ! -e "$file" ]
}

# How the image's containers run: against the software PMU or the simulated one (the fixture
# directories that make_host_fixtures makes), under our profile, confined as the manifests ask.
software=(--volume "$scratch/software:/sys/bus/event_source/devices:ro")
simulated=(--volume "$scratch/simulated:/sys/bus/event_source/devices"
  --volume /usr/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu:ro
  --volume "$(readlink -f /lib64/ld-linux-x86-64.so.2):/lib64/ld-linux-x86-64.so.2:ro"
  --volume "$ENGINES:/usr/bin/vizozuri-engines:ro" --volume "$SIMULATED_PMU:/simulated/pmu.so:ro")
# The run's environment as the one recipe for a run on the simulated GPU says it.
simulatedRun=$("$tools/run-simulated" --environment /simulated/pmu.so /simulated/scenario) || exit 1
while read -r variable; do simulated+=(--env "$variable"); done <<<"$simulatedRun"
ours=(--security-opt "seccomp=$container/seccomp.json")
# README's settings but the profile: without no-new-privileges, which would void the monitor's
# file capability once the adapter has given up the CAP_PERFMON that podman hands it.
confined=(--read-only --network=none --cap-drop=all --cap-add=PERFMON)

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
hasLines() { [ "$(podman logs "$1" 2>/dev/null | grep -c '^render_busy_percent=[0-9]* gt0_actual_mhz=[0-9]* gt0_requested_mhz=[0-9]*$')" -ge 2 ]; }

# podTemplate MANIFEST POD VARIANT: the DaemonSet's pod template as a Pod, changed only where
# this machine needs it (adapt_for_test.py says where).
podTemplate() {
  python3 "$(dirname "$0")/adapt_for_test.py" pod "$1" "$2" "$3" "$scratch" "$podPort" "$ENGINES" \
    "$SIMULATED_PMU" "$SOURCE_DIR/tests/simulated_pmu/constant.scenario"
}
# play YAML POD: podman kube play; the pod's id is in $pod and recorded, with the pause image
# and the network podman makes for its first pod.
play() {
  madeBy image madeBy network podman kube play --seccomp-profile-root "$scratch/kubelet-seccomp/profiles" \
    "$1" >"$scratch/play.log" 2>&1 || { cat "$scratch/play.log"; return 1; }
  pod=$(podman pod ps --quiet --no-trunc --filter "name=^$2\$")
  pods+=("$pod")
}

# The setup that every phase needs.

# The machine's own containers.conf is not this test's: runc (crun refuses hybrid cgroups),
# cgroupfs, and limits no higher than this shell's (raising them is refused). Nor is its
# storage: the test's own, with podman's runtime state and its networks' configurations, is
# all below the scratch directory. Every podman call, podman-compose's too, reads these two
# files through the environment.
limit() { local value=$1; { [ "$value" = unlimited ] || [ "$value" -gt 1024 ]; } && value=1024; echo "$value"; }
make_test_storage() {
  local nofile nproc podmanPaths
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
}

# The Debian base and node_exporter's image, under the names that the Containerfile, the
# compose file and the sidecar DaemonSet give them.
load_base_images() {
  local debianBase baseId
  debianBase=$(debian_base_tar) || exit 1
  expect_eq "the sidecar names node_exporter's image as compose does" \
    "$(grep -c "image: $exporterImage\$" "$container/kubernetes/daemonset-sidecar.yaml")" 1
  SECONDS=0
  # The base is imported under the name the Containerfile builds from, into the test's storage,
  # where no image holds it yet, whatever the machine's storage holds.
  baseId=$(podman import --quiet "$debianBase" "$base")
  images+=("$baseId")
  # node_exporter's image, under its public name: Debian's node_exporter on the base, with the
  # published image's entry point and user.
  mkdir "$scratch/exporter-image"
  cp /usr/bin/prometheus-node-exporter "$scratch/exporter-image/node_exporter"
  printf 'FROM %s\nCOPY node_exporter /bin/node_exporter\nUSER 65534:65534\nENTRYPOINT ["/bin/node_exporter"]\n' \
    "$base" >"$scratch/exporter-image/Containerfile"
  madeBy image podman build --quiet --tag "$exporterImage" "$scratch/exporter-image" >/dev/null
  echo "base and node_exporter's image made in ${SECONDS} s"
}

# The fixture PMU directories: the kernel's software PMU, and the simulated xe PMU's type.
# The simulated PMU removes its directory when the GPU is unplugged, so the user may write.
# pmuFixture DIRECTORY TYPE
pmuFixture() { mkdir -p "$1/xe_0000_03_00.0" && echo "$2" >"$1/xe_0000_03_00.0/type"; }
make_host_fixtures() {
  pmuFixture "$scratch/software" 1
  pmuFixture "$scratch/simulated" "$simulated_pmu_type"
  pmuFixture "$scratch/simulated-pod" "$simulated_pmu_type"
  mkdir "$scratch/textfile" "$scratch/host-node-textfile"
  chown -R 65534:65534 "$scratch/simulated" "$scratch/simulated-pod" "$scratch/textfile"
  # The seccomp profile where podman kube play looks for a Localhost profile.
  mkdir -p "$scratch/kubelet-seccomp/profiles"
  cp "$container/seccomp.json" "$scratch/kubelet-seccomp/profiles/vizozuri.json"
}

# README's podman block as written: the image built, its directory and link made, and the
# container run; the image's id is in imageId, the container's in readmeContainer.
build_image_with_readme_block() {
  SECONDS=0
  madeBy image madeBy container asWritten "$podmanBlock" "$SOURCE_DIR" >"$scratch/readme-podman.log" 2>&1 ||
    { tail -n 30 "$scratch/readme-podman.log"; exit 1; }
  readmeContainer=${containers[-1]}
  imageId=$(podman image inspect --format '{{.Id}}' "$image")
  podman tag "$imageId" "$manifestImage"
  echo "README's podman block took ${SECONDS} s; the image is $(podman image inspect --format '{{.Size}}' "$imageId") bytes"
}

# Prometheus scrapes the two node_exporters that the pod and compose phases start, on the
# ports podPort and composePort.
start_prometheus_for_pod_and_compose() {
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
}

# The phases.

readme_container_is_confined_and_cleans_up() {
  local link=$scratch/host-node-textfile/$textfileName pid
  check "README's container writes the figures that node_exporter's directory reaches by the link" \
    wait_until 30 hasFile "$link"
  expect_eq "where the link is all there is" "$(find "$scratch/host-node-textfile" -mindepth 1 -printf '%y %f\n')" \
    "l $textfileName"
  pid=$(podman inspect --format '{{.State.Pid}}' "$readmeContainer")
  expect_eq "the container has no network but loopback" "$(nsenter -t "$pid" -n ip -o link | awk '{ print $2 }')" "lo:"
  echo "README's adapter (user, no_new_privs, filter): $(identity "$pid"); its sets (effective, permitted," \
    "inheritable, bounding, ambient): $(capabilities "$pid"); its monitor's: $(capabilities "$(monitorOf "$pid")")"
  # Podman hands the user CAP_PERFMON in every set, the ambient one too: the adapter gives it up.
  expect_eq "the adapter holds no capability, CAP_PERFMON in its bounding set alone" \
    "$(capabilities "$pid")" "$perfmon_bounding_only"
  expect_eq "it runs as user 65534, may gain privileges (the monitor's file capability), filtered" \
    "$(identity "$pid")" "65534 0 2"
  expect_eq "its monitor holds CAP_PERFMON in its bounding set alone once its counters are open" \
    "$(capabilities "$(monitorOf "$pid")")" "$opened"
  check "stopping the container removes its file" \
    stopRemoves "$scratch/host-vizozuri/$textfileName" podman stop --time 10 "$readmeContainer"
  expect_eq "and it ends by the stop signal" "$(podman wait "$readmeContainer")" 143
}

image_holds_the_two_programs_alone() {
  local contents exported
  contents=$(podman image mount "$imageId")
  expect_eq "the image holds the two programs, nothing else" \
    "$(cd "$contents" && find . -not -type d | sort | tr '\n' ' ')" \
    "./usr/bin/vizozuri-engines ./usr/bin/vizozuri-textfile "
  expect_eq "the monitor alone carries a file capability, CAP_PERFMON" \
    "$(cd "$contents" && getcap -r . 2>/dev/null)" "./usr/bin/vizozuri-engines cap_perfmon=ep"
  expect_eq "the mount point for the file is the image user's" "$(stat -c %u:%g "$contents/textfile")" 65534:65534
  podman image unmount "$imageId" >/dev/null
  # What a container of it holds, as podman export lists it: no shell, no busybox, nothing
  # setuid or setgid.
  exported=$(podman create "$imageId")
  containers+=("$exported")
  podman export "$exported" | tar -tvf - >"$scratch/export.list"
  echo "podman export lists:"
  sed 's/^/  /' "$scratch/export.list"
  check "podman export lists the two programs" grep -q ' usr/bin/vizozuri-textfile$' "$scratch/export.list"
  expect_eq "and no shell or busybox" \
    "$(grep -E '/(sh|bash|dash|ash|busybox)( |$)' "$scratch/export.list" || true)" ""
  expect_eq "and nothing setuid or setgid" "$(awk '$1 ~ /[sS]/' "$scratch/export.list")" ""
  expect_eq "its user is 65534" "$(podman image inspect --format '{{.Config.User}}' "$imageId")" 65534:65534
}

# The monitor alone, against the software PMU, under each profile and capability set.
monitor_needs_our_profile_and_perfmon() {
  local pid
  start monitor "${confined[@]}" "${ours[@]}" "${software[@]}" --entrypoint /usr/bin/vizozuri-engines "$imageId" "$address"
  check "with our profile and CAP_PERFMON the monitor prints figures" wait_until 30 hasLines "$ctr"
  pid=$(podman inspect --format '{{.State.Pid}}' "$ctr")
  expect_eq "and holds CAP_PERFMON in its bounding set alone once its counters are open" \
    "$(capabilities "$pid")" "$opened"
  # The monitor alone is the container's first process, which a stop signal does not reach.
  podman kill "$ctr" >/dev/null

  start default "${confined[@]}" "${software[@]}" --entrypoint /usr/bin/vizozuri-engines "$imageId" "$address"
  expect_eq "with the engine's default profile no counter opens" "$(outcome "$ctr")" "255 Failed opening any event "
  # A file capability that the bounding set cannot grant makes the file impossible to execute.
  start nocap --read-only --cap-drop=all "${ours[@]}" "${software[@]}" --volume "$scratch/textfile:/textfile" \
    "$imageId" "$address"
  expect_eq "without CAP_PERFMON the monitor cannot be started, and the adapter says so" "$(outcome "$ctr")" \
    '127 vizozuri-textfile: cannot run "/usr/bin/vizozuri-engines": Operation not permitted '
}

# Which rule answers: a static probe mounted into the image makes one call and names the
# error, under our profile and, for the difference, under podman's default or none.
# tried NAME ARGS...: the exit status and what the probe said, in a container run with ARGS.
tried() { start "probe-$1" "${@:2}"; outcome "$ctr"; }
profile_opens_counters_and_refuses_the_rest() {
  local probe kind
  mkdir -m 777 "$scratch/plant"
  probe=(--volume "$SYSCALL_PROBE:/probe:ro" --volume "$scratch/plant:/plant" --entrypoint /probe)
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
  # CALL UNCONFINED: each refused by our profile, with CAP_PERFMON; what the kernel answers
  # to the call with no profile.
  while read -r call unconfined; do
    expect_eq "$call: refused by our profile" \
      "$(tried "$call-ours" "${confined[@]}" "${ours[@]}" "${probe[@]}" "$imageId" "$call")" "0 EPERM "
    expect_eq "$call: let through with no profile" "$(tried "$call-unconfined" "${confined[@]}" \
      --security-opt seccomp=unconfined "${probe[@]}" "$imageId" "$call")" "0 $unconfined "
  done <<'CALLS'
perf-open-self ok
process-vm-readv ok
kcmp ok
ptrace ESRCH
io-uring-setup ok
io-uring-enter EBADF
io-uring-register EINVAL
CALLS
  for kind in fifo symlink; do
    expect_eq "a $kind: refused by our profile" \
      "$(tried "$kind-ours" "${confined[@]}" "${ours[@]}" "${probe[@]}" "$imageId" "$kind" "/plant/$kind-ours")" "0 EPERM "
    expect_eq "while podman's default makes it" \
      "$(tried "$kind-default" "${confined[@]}" "${probe[@]}" "$imageId" "$kind" "/plant/$kind-default")" "0 ok "
  done
}

# What the adapter could do if it were taken over: the probe, started by the image's adapter in
# the monitor's place, so with the sets that the adapter left itself, in README's settings as
# written (its own textfile directory), tries a CPU-wide counter, the whole machine's.
readmeSettings() {
  local words
  eval "words=(${podmanBlock#*sudo podman run })"
  words=("${words[@]/#\/var\/lib\/vizozuri\/textfile:/$scratch/probe-textfile:}")
  words=("${words[@]/#seccomp=container\//seccomp=$container/}")
  # Detached, as start runs it, and without the image and address that close the line.
  printf '%s\n' "${words[@]:0:${#words[@]}-2}" | grep -vx -- -d
}
adapter_leaves_no_capability_to_what_it_runs() {
  local settings
  install -d -o 65534 -g 65534 "$scratch/probe-textfile"
  mapfile -t settings < <(readmeSettings)
  echo "README's settings: ${settings[*]}"
  start probe-adapter "${settings[@]}" "${software[@]}" --volume "$SYSCALL_PROBE:/probe:ro" --env SYSCALL_PROBE=perf-open \
    --entrypoint '["/usr/bin/vizozuri-textfile", "--monitor", "/probe", "/textfile"]' "$imageId" "$address"
  expect_eq "the adapter's child holds no capability and is refused a CPU-wide counter" "$(outcome "$ctr")" \
    "0 probe perf-open: EACCES, sets $perfmon_bounding_only "
}

pair_ends_as_its_monitor_does() {
  local file=$scratch/textfile/$textfileName
  # The image's monitor carries CAP_PERFMON as a file capability; the one mounted in stands for it.
  printf 'file-capability\nengines 0 0 1\nread\nread 0x2+=1 0x3+=2\nread unplug\n' >"$scratch/unplug.scenario"
  start unplug "${confined[@]}" "${ours[@]}" "${simulated[@]}" --volume "$scratch/unplug.scenario:/simulated/scenario:ro" \
    --volume "$scratch/textfile:/textfile" "$imageId" "$address"
  expect_eq "the pair's exit status is the monitor's when the GPU goes away" "$(outcome "$ctr")" "19 Error reading events "
  start nothing "${confined[@]}" "${software[@]}" --volume "$scratch/textfile:/textfile" "$imageId" "$address"
  expect_eq "and when no counter opens" "$(outcome "$ctr")" "255 Failed opening any event "
  check "neither left a file" test ! -e "$file"
}

# The DaemonSets against the Pod Security Standards' level "restricted", as this test reads
# the published controls (no API server runs here): both fail on the capability and what it
# needs, the hostPath variant on its hostPath as well, and on nothing else.
restricted_level_refuses_only_the_capability_and_hostpath() {
  local variant refusedBoth
  for variant in hostpath sidecar; do
    python3 "$(dirname "$0")/pod_security.py" "$container/kubernetes/daemonset-$variant.yaml" >"$scratch/pss-$variant"
    echo "Pod Security \"restricted\", $variant variant:"
    sed 's/^/  /' "$scratch/pss-$variant"
  done
  refusedBoth="Capabilities (baseline): refused (PERFMON)
Privilege Escalation: refused (gpu0)
Capabilities (restricted): refused (PERFMON)"
  expect_eq "the sidecar variant is refused on the capability and privilege escalation alone" \
    "$(grep refused "$scratch/pss-sidecar")" "$refusedBoth"
  expect_eq "the hostPath variant on those and its hostPath" "$(grep refused "$scratch/pss-hostpath")" \
    "Capabilities (baseline): refused (PERFMON)
HostPath Volumes: refused (textfile)
Volume Types: refused (hostPath)
Privilege Escalation: refused (gpu0)
Capabilities (restricted): refused (PERFMON)"
}

network_policy_opens_the_sidecar_port_alone() {
  expect_eq "the NetworkPolicy selects the DaemonSets' pods and opens the sidecar's port alone" \
    "$(python3 -c 'import sys, yaml
policy = yaml.safe_load(open(sys.argv[1]))["spec"]
pod = yaml.safe_load(open(sys.argv[2]))["spec"]["template"]
names = [p["name"] for c in pod["spec"]["containers"] for p in c.get("ports", [])]
print(policy["podSelector"]["matchLabels"] == pod["metadata"]["labels"], policy["policyTypes"],
      [p["port"] for r in policy["ingress"] for p in r["ports"]], names, policy["egress"])' \
      "$container/kubernetes/networkpolicy.yaml" "$container/kubernetes/daemonset-sidecar.yaml")" \
    "True ['Ingress', 'Egress'] ['metrics'] ['metrics'] []"
}

# The hostPath variant, against the software PMU: real perf_event_open as user 65534 with
# CAP_PERFMON alone under the shipped profile. It writes into a directory of its own on the
# node (node-vizozuri, the container user's as README makes it), which node_exporter's
# (node-textfile) reaches by the one link that README says to make.
hostpath_pod_is_confined_and_cleans_up() {
  local hostpathPod gpu0 adapterPid monitorPid
  mkdir "$scratch/node-textfile"
  install -d -o 65534 -g 65534 "$scratch/node-vizozuri"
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
  monitorPid=$(monitorOf "$adapterPid")
  echo "under podman kube play, the adapter's sets are $(capabilities "$adapterPid"), the monitor's $(capabilities "$monitorPid")"
  expect_eq "the pod's adapter holds no capability, CAP_PERFMON in its bounding set alone" \
    "$(capabilities "$adapterPid")" "$perfmon_bounding_only"
  expect_eq "the pod's monitor holds CAP_PERFMON in its bounding set alone once its counters are open" \
    "$(capabilities "$monitorPid")" "$opened"
  expect_eq "the pod's adapter and monitor run as user 65534, may gain privileges (the file capability), filtered" \
    "$(identity "$adapterPid") $(identity "$monitorPid")" "65534 0 2 65534 0 2"
  expect_eq "and may write no file larger than 64 KiB" \
    "$(fileSizeLimit "$adapterPid") $(fileSizeLimit "$monitorPid")" "65536 65536 65536 65536"
  check "stopping the pod removes its file" \
    stopRemoves "$scratch/node-vizozuri/$textfileName" podman pod stop --time 10 "$hostpathPod"
}

# The hostPath variant's container under runc alone, from the runtime configuration that containerd
# makes of it: no ambient capability, so CAP_PERFMON reaches the monitor through its file
# capability or not at all. The root is a container of the image, as containerd's snapshot.
# runcStop PID: the stop signal to the runc container, and its end; PID is its runc's.
runcStop() { runc --root "$runcRoot" kill "vizozuri-test-$$-runc" TERM && { wait "$1" || true; }; }
runc_alone_grants_perfmon_by_the_file_capability() {
  local rootContainer rootfs runcPid adapterPid monitorPid status out
  rootContainer=$(podman create "$imageId")
  containers+=("$rootContainer")
  rootfs=$(podman mount "$rootContainer")
  install -d -o 65534 -g 65534 "$scratch/runc-textfile"
  mkdir -p "$scratch/bundle" "$scratch/bundle-nnp"
  python3 "$(dirname "$0")/adapt_for_test.py" runc "$container/kubernetes/daemonset-hostpath.yaml" \
    "$container/seccomp.json" "$rootfs" "$(podman image inspect --format '{{json .Config.Entrypoint}}' "$imageId")" \
    "$scratch/runc-textfile" "$scratch/software" >"$scratch/bundle/config.json"
  echo "containerd's configuration gives the process: $(jq -c '.process | {user, capabilities, noNewPrivileges}' \
    "$scratch/bundle/config.json")"
  runcContainers+=("vizozuri-test-$$-runc")
  setsid runc --root "$runcRoot" run --bundle "$scratch/bundle" "vizozuri-test-$$-runc" </dev/null \
    >"$scratch/runc.log" 2>&1 &
  runcPid=$!
  started_by "$runcPid"
  check "under runc the pair writes the figures" wait_until 30 hasFile "$scratch/runc-textfile/$textfileName"
  adapterPid=$(runc --root "$runcRoot" state "vizozuri-test-$$-runc" | jq .pid)
  monitorPid=$(monitorOf "$adapterPid")
  expect_eq "the adapter holds no capability, CAP_PERFMON in its bounding set alone" \
    "$(capabilities "$adapterPid")" "$perfmon_bounding_only"
  expect_eq "the monitor, which opened its counters by its file capability, holds none once they are open" \
    "$(capabilities "$monitorPid")" "$opened"
  expect_eq "both run as user 65534, filtered" "$(identity "$adapterPid") $(identity "$monitorPid")" "65534 0 2 65534 0 2"
  check "a stop signal removes its file" stopRemoves "$scratch/runc-textfile/$textfileName" runcStop "$runcPid"
  unset 'started[-1]'
  # With no_new_privs (allowPrivilegeEscalation: false) the file capability is void.
  jq '.process.noNewPrivileges = true' "$scratch/bundle/config.json" >"$scratch/bundle-nnp/config.json"
  runcContainers+=("vizozuri-test-$$-runc-nnp")
  status=0
  out=$(runc --root "$runcRoot" run --bundle "$scratch/bundle-nnp" "vizozuri-test-$$-runc-nnp" </dev/null 2>&1) ||
    status=$?
  expect_eq "under no_new_privs no counter opens" "$status $out" "255 Failed opening any event"
  podman unmount "$rootContainer" >/dev/null
}

# The sidecar variant, on the simulated GPU, read by node_exporter and Prometheus.
podFigures() { prometheus_query '{__name__=~"vizozuri_.*", job="pod"}'; }
# showsPodFigures EXPECTED
showsPodFigures() { [ "$(podFigures)" = "$1" ]; }
sidecar_pod_figures_reach_prometheus() {
  local sidecarPod expected
  # Where the pod's emptyDir is (adapt_for_test.py says why).
  mkdir "$scratch/pod-textfile"
  chmod 0777 "$scratch/pod-textfile"
  podTemplate "$container/kubernetes/daemonset-sidecar.yaml" "vizozuri-test-$$-sidecar" simulated \
    >"$scratch/sidecar.yaml"
  play "$scratch/sidecar.yaml" "vizozuri-test-$$-sidecar"
  sidecarPod=$pod
  # The monitor's figures, and each GT's two frequencies beside them.
  expected=$({
    constant_figures pod
    for family in gt_frequency_hertz gt_frequency_hertz gt_requested_frequency_hertz gt_requested_frequency_hertz; do
      echo "vizozuri_gpu_$family - 0000:03:00.0 pod 1250000000"
    done
  } | sort)
  check "Prometheus returns the figures through the pod's node_exporter" wait_until 90 showsPodFigures "$expected"
  expect_eq "the pod's figures" "$(podFigures)" "$expected"
  podman pod stop --time 10 "$sidecarPod" >/dev/null
}

# README's compose block as written, from a copy of container/ whose compose file has the
# fixture PMU mounted in and node_exporter's port on 127.0.0.1.
composeFigures() {
  prometheus_query '{__name__=~"vizozuri_.*", job="compose"}' | awk '{ print $1, $2, $3, $4, ($5 >= 0 ? "a number" : $5) }'
}
# showsComposeFigures EXPECTED
showsComposeFigures() { [ "$(composeFigures)" = "$1" ]; }
noComposeFigures() {
  local metrics
  metrics=$(curl -sf "http://127.0.0.1:$composePort/metrics") && ! grep -q "^vizozuri_" <<<"$metrics"
}
compose_exports_figures_from_an_isolated_monitor() {
  local label=label=io.podman.compose.project=container id expected monitorContainer exporterContainer pid \
    exporterAddress
  mkdir -p "$scratch/tree/container"
  cp "$container/seccomp.json" "$container/compose.podman-compose-1.0.yaml" "$scratch/tree/container/"
  python3 "$(dirname "$0")/adapt_for_test.py" compose "$container/compose.yaml" "$scratch" "$composePort" \
    >"$scratch/tree/container/compose.yaml"
  asWritten "$composeBlock" "$scratch/tree" >"$scratch/compose.log" 2>&1 ||
    { cat "$scratch/compose.log"; failures=$((failures + 1)); }
  for id in $(podman ps --all --quiet --no-trunc --filter "$label"); do containers+=("$id"); done
  for id in $(podman pod ps --quiet --no-trunc --filter "$label"); do pods+=("$id"); done
  for id in $(podman volume ls --quiet --filter "$label"); do volumes+=("$id"); done
  for id in $(podman network ls --quiet --filter "$label"); do networks+=("$id"); done
  expected="vizozuri_gpu_engine_busy_ratio render 0000:03:00.0 compose a number
vizozuri_gpu_frequency_hertz - 0000:03:00.0 compose a number
vizozuri_gpu_gt_frequency_hertz - 0000:03:00.0 compose a number
vizozuri_gpu_gt_requested_frequency_hertz - 0000:03:00.0 compose a number"
  check "Prometheus returns the software PMU's figures through compose's node_exporter" \
    wait_until 90 showsComposeFigures "$expected"
  expect_eq "compose's figures" "$(composeFigures)" "$expected"
  # The monitor's network: its own, internal, with no route beyond it. node_exporter, on the
  # project's default network, is reached from the host, and not from the monitor.
  monitorContainer=$(podman ps --quiet --no-trunc --filter "$label" --filter label=com.docker.compose.service=vizozuri)
  exporterContainer=$(podman ps --quiet --no-trunc --filter "$label" --filter label=com.docker.compose.service=node-exporter)
  pid=$(podman inspect --format '{{.State.Pid}}' "$monitorContainer")
  exporterAddress=$(podman inspect --format '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$exporterContainer")
  expect_eq "the monitor's service has no default route" "$(nsenter -t "$pid" -n ip route show default)" ""
  check "the host reaches node_exporter at $exporterAddress" curl -sf -o /dev/null "http://$exporterAddress:9100/metrics"
  check "the monitor's service does not" \
    not nsenter -t "$pid" -n curl -sf -o /dev/null --max-time 3 "http://$exporterAddress:9100/metrics"
  echo "compose's adapter (user, no_new_privs, filter): $(identity "$pid"); its sets: $(capabilities "$pid");" \
    "its monitor's: $(capabilities "$(monitorOf "$pid")")"
  expect_eq "compose's adapter holds no capability, CAP_PERFMON in its bounding set alone" \
    "$(capabilities "$pid")" "$perfmon_bounding_only"
  expect_eq "it runs as user 65534, may gain privileges, filtered" "$(identity "$pid")" "65534 0 2"
  expect_eq "its monitor holds CAP_PERFMON in its bounding set alone once its counters are open" \
    "$(capabilities "$(monitorOf "$pid")")" "$opened"
  podman stop --time 10 "$monitorContainer" >/dev/null
  check "stopping the monitor's service takes its figures out of node_exporter" wait_until 30 noComposeFigures
}

phases=(
  readme_container_is_confined_and_cleans_up
  image_holds_the_two_programs_alone
  monitor_needs_our_profile_and_perfmon
  profile_opens_counters_and_refuses_the_rest
  adapter_leaves_no_capability_to_what_it_runs
  pair_ends_as_its_monitor_does
  restricted_level_refuses_only_the_capability_and_hostpath
  network_policy_opens_the_sidecar_port_alone
  hostpath_pod_is_confined_and_cleans_up
  runc_alone_grants_perfmon_by_the_file_capability
  sidecar_pod_figures_reach_prometheus
  compose_exports_figures_from_an_isolated_monitor
)

setup() {
  make_test_storage
  load_base_images
  make_host_fixtures
  build_image_with_readme_block
  start_prometheus_for_pod_and_compose
}
explain_failure() { tail -n 5 "$scratch"/*.log; }
run_test "$@"
