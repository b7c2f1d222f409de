# Shared by the client tests: each is a bash script that ctest runs, and that exits 0 when
# every check passed, 1 when one failed, and 77 (skipped) when it cannot run here. Under CI
# (CI=true) nothing may skip: what would skip fails instead.
# Every process a test starts is recorded by its process id and ended by it at exit.
# What only some tests use is in lib/, sourced after this file by the tests that need it:
# debian.sh (Debian roots and booting one), prometheus.sh, display.sh (bars, sway and
# tesseract), containers.sh (a confined process's sets), gpu.sh (hwmon and the simulated
# device) and readme.sh (README's command blocks).
set -euo pipefail

tools=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools" && pwd)
# pmu_fixture ENTRY... -- COMMAND...: COMMAND in a private mount namespace whose PMU directory
# holds the entries alone (tools/with-pmu-fixture says how to write them).
pmu_fixture=$tools/with-pmu-fixture
# The perf type the simulated PMU answers to, and the PMU directory of the simulated GPU at
# 0000:03:00.0, whose type is that one.
simulated_pmu_type=$(<"$tools/../tests/simulated_pmu/type")
simulated_gpu=xe_0000_03_00.0=$simulated_pmu_type

# The test's own scratch directory, fresh from mktemp; a test that cannot have one fails. A
# test run in a session (run_test, below) has the session's, made at its start, named in the
# session's directory, and removed at its end. (Its path stays short: podman refuses a
# storage path of more than 50 characters.) Sourced without arguments, this file sees the
# test's own.
session_mode=
case ${1:-} in
  --session-start | --in-session | --session-end)
    session_mode=${1#--}
    session_dir=${BUILD_DIR:?a session lives in BUILD_DIR}/sessions/$(basename "$0" .sh)
    ;;
esac
# In a session, the test runs as a child whose output goes to a file, shown once it ends:
# ctest reads a test's output to its end, which would not come while a process left running
# for the session held it.
if [ -n "$session_mode" ] && [ -z "${VIZOZURI_SESSION_CHILD:-}" ]; then
  output=$(mktemp) || { echo "FAIL: mktemp could not make a file for the output"; exit 1; }
  VIZOZURI_SESSION_CHILD=1 bash "$0" "$@" >"$output" 2>&1 && status=0 || status=$?
  cat -- "$output"
  rm -f -- "$output"
  exit "$status"
fi
if [ "$session_mode" = in-session ] || [ "$session_mode" = session-end ]; then
  scratch=$(cat "$session_dir/scratch" 2>/dev/null) && [ -d "$scratch" ] || {
    echo "FAIL: no session in $session_dir: its setup (bash $0 --session-start) did not run or failed"
    exit 1
  }
else
  scratch=$(mktemp -d) || { echo "FAIL: mktemp -d could not make a scratch directory"; exit 1; }
fi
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

# Ends what the test started, newest first, by process id, start time and session. A test's
# session keeps what it started, and its scratch directory, from its start to its end.
cleanup() {
  local i
  case $session_mode in
    in-session) keep_session_processes; return ;;
    session-start) [ "$session_kept" = true ] && return ;;
  esac
  for ((i = 0; i < ${#exit_steps[@]}; i++)); do
    ${exit_steps[i]}
  done
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    end_session "${started[i]}"
  done
  # Only the scratch directory, and nothing mounted below it (a container's root may be).
  rm -rf --one-file-system -- "$scratch"
  [ -z "$session_mode" ] || rm -rf -- "$session_dir"
}
trap cleanup EXIT

# on_exit COMMAND: a step that undoes what the test made, before its processes are ended, in
# the order given; a test's session keeps its things until its end, like its processes.
exit_steps=()
on_exit() { exit_steps+=("$1"); }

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

# as_nobody [NAME=VALUE...]: sets as_nobody, the words that run a command as user and group
# 65534 (nobody), without other groups, in an environment of the NAME=VALUE pairs given alone.
as_nobody() { as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env -i "$@"); }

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

# run_test ARGUMENT...: runs a long test: its setup (the function setup, if it has one), its
# phases, and its teardown (the function teardown, likewise). Its ARGUMENTs:
#   (none) or PHASE...   the setup, the phases named (every phase when none is), the teardown
#   --session-start      the setup alone, whose state (what it started, its scratch directory
#                        and the variables it set) stays in BUILD_DIR/sessions/TEST
#   --in-session PHASE...  those phases in the session; what they start and set stays in it
#   --session-end        the teardown, then the session's processes are ended and its state
#                        removed
# so that ctest runs each phase as a test of its own over one setup (tests/CMakeLists.txt).
# A phase that builds on another's state names it in the test's array phase_needs, as
# PHASE:EARLIER, and ctest runs EARLIER first.
run_test() {
  case ${1:-} in
    --session-start)
      ! declare -F setup >/dev/null || setup
      save_session
      session_kept=true
      ;;
    --in-session)
      shift
      check_phases "$@"
      load_session
      run_phases "$@"
      save_session
      ;;
    --session-end)
      load_session
      ! declare -F teardown >/dev/null || teardown
      ;;
    *)
      check_phases "$@"
      ! declare -F setup >/dev/null || setup
      run_phases "$@"
      ! declare -F teardown >/dev/null || teardown
      ;;
  esac
  finish
}
session_kept=false
session_saved=false
loaded_started=0

# save_session: the session's state, what it started and the test's variables: every one but
# bash's own, the environment's and this file's (lib_variables, taken at its end).
save_session() {
  local -A known
  local name
  for name in "${lib_variables[@]}" lib_variables known name; do known[$name]=1; done
  {
    declare -p started
    for name in $(compgen -v); do
      [[ -v known[$name] || $name =~ ^(BASH.*|FUNCNAME|PIPESTATUS|REPLY|OPT.*|COMP.*|_)$ ]] ||
        declare -p "$name"
    done
  } | sed 's/^declare /declare -g /' >"$session_dir/state.new"
  mv "$session_dir/state.new" "$session_dir/state"
  session_saved=true
}
load_session() {
  # shellcheck source=/dev/null # written by save_session
  source "$session_dir/state"
  loaded_started=${#started[@]}
}
# A phase that ended early still leaves what it started to the session's end.
keep_session_processes() {
  [ "$session_saved" = false ] && [ -f "$session_dir/state" ] || return 0
  [ "${#started[@]}" -gt "$loaded_started" ] || return 0
  printf 'started+=(%s)\n' "${started[*]:loaded_started}" >>"$session_dir/state"
}
# A session that a crashed run left behind is ended before a new one starts: its processes,
# then its scratch directory.
end_stale_session() {
  local entry stale
  [ -d "$session_dir" ] || return 0
  if [ -f "$session_dir/state" ]; then
    started=()
    # shellcheck source=/dev/null # written by save_session
    source <(grep '^declare -g -a started=\|^started+=' "$session_dir/state")
    for entry in "${started[@]}"; do end_session "$entry"; done
    started=()
  fi
  stale=$(cat "$session_dir/scratch" 2>/dev/null) || stale=
  [[ $stale != "${TMPDIR:-/tmp}"/tmp.* ]] || rm -rf --one-file-system -- "$stale"
  rm -rf -- "$session_dir"
}

# finish: the test's status; after a failed check, what its function explain_failure (if it
# has one) shows of its logs.
finish() {
  if [ "$failures" -gt 0 ]; then
    ! declare -F explain_failure >/dev/null || explain_failure || true
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

# A new session's directory names its scratch directory before the test's own lines run.
if [ "$session_mode" = session-start ]; then
  end_stale_session
  mkdir -p "$session_dir"
  echo "$scratch" >"$session_dir/scratch"
fi
lib_variables=()
mapfile -t lib_variables < <(compgen -v)
