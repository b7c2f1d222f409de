#!/usr/bin/env bash
# drm_clients against what it promises: the layout of each client, the busy share of each
# class between two reads, computed from the reads' own timestamps, and an untouched
# directory once it is stopped. Then tools/with-pmu-fixture --proc shows that directory as
# /proc to a command run as user 65534, which needs root (it exits 77 to skip, or fails under
# CI=true).
set -euo pipefail
here=$(cd "${0%/*}" && pwd)
fixture=$here/../../tools/with-pmu-fixture
failures=0
check() { # check WHAT COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1" >&2; failures=$((failures + 1)); fi
}

scratch=$(mktemp -d)
writer=
worker=
cleanUp() {
  [ -z "$writer" ] || kill "$writer" 2>/dev/null || true
  [ -z "$worker" ] || kill "$worker" 2>/dev/null || true
  rm -rf -- "$scratch"
}
trap cleanUp EXIT
chmod 755 "$scratch"
proc=$scratch/proc
"$here/drm_clients" "$proc" 4242:glxgears:5:7:0000:03:00.0:rcs=37,vcs=15:2048 \
  4243:inference:9:8:0000:03:00.0:ccs=100,bcs=3:5 &
writer=$!
for _ in $(seq 50); do
  [ ! -e "$proc/4243/fdinfo/9" ] || break
  sleep 0.1
done

# field FILE KEY: the value of the line "KEY:<tab>VALUE".
field() { awk -F '\t' -v key="$2:" '$1 == key { print $2 }' "$1"; }

check "the process's name" [ "$(cat "$proc/4242/comm")" = glxgears ]
check "the descriptor is a render node's" [ "$(readlink "$proc/4242/fd/5")" = /dev/dri/renderD128 ]
info=$proc/4242/fdinfo/5
check "an xe client's" [ "$(field "$info" drm-driver)" = xe ]
check "its id" [ "$(field "$info" drm-client-id)" = 7 ]
check "the GPU's address" [ "$(field "$info" drm-pdev)" = 0000:03:00.0 ]
check "the resident size as the kernel prints it" \
  [ "$(field "$info" drm-resident-system)|$(field "$proc/4243/fdinfo/9" drm-resident-system)" = "2 MiB|5 KiB" ]
check "the machine's paranoid level" \
  [ "$(cat "$proc/sys/kernel/perf_event_paranoid")" = "$(cat /proc/sys/kernel/perf_event_paranoid)" ]

# Two reads of each client's file, a second apart.
cp "$info" "$scratch/glxgears.before"
cp "$proc/4243/fdinfo/9" "$scratch/inference.before"
sleep 1
cp "$info" "$scratch/glxgears.after"
cp "$proc/4243/fdinfo/9" "$scratch/inference.after"

# shareHolds CLIENT CLASS PERCENT: between the two reads, the class's cycles grew by PERCENT
# of the timestamp's growth, to the tick that each read's rounding may take.
shareHolds() {
  local busy total error
  busy=$(($(field "$scratch/$1.after" "drm-cycles-$2") - $(field "$scratch/$1.before" "drm-cycles-$2")))
  total=$(($(field "$scratch/$1.after" "drm-total-cycles-$2") - $(field "$scratch/$1.before" "drm-total-cycles-$2")))
  error=$((busy * 100 - $3 * total))
  echo "  $1 $2: $busy of $total cycles"
  [ "$total" -gt 0 ] && [ "${error#-}" -lt 100 ]
}
for share in glxgears:rcs=37 glxgears:vcs=15 glxgears:bcs=0 glxgears:vecs=0 glxgears:ccs=0 \
  inference:ccs=100 inference:bcs=3 inference:rcs=0; do
  client=${share%%:*} class=${share#*:}
  check "$client's ${class%=*} at ${class#*=} %" shareHolds "$client" "${class%=*}" "${class#*=}"
done
check "one timestamp for every class" \
  [ "$(awk -F '\t' '$1 ~ /^drm-total-cycles-/ { print $2 }' "$info" | sort -u | wc -l)" = 1 ]

kill "$writer"
status=0
wait "$writer" || status=$?
writer=
check "it ends at SIGTERM" [ "$status" = 0 ]
check "leaving each client, and nothing half written" \
  [ -s "$info" ] && [ -s "$proc/4243/fdinfo/9" ] && [ ! -e "$proc/.fdinfo.new" ]
# With --work, the cycles stand still while the work file is empty and grow at their share
# while it names a GT; the timestamp runs on throughout.
: >"$scratch/work"
"$here/drm_clients" --work "$scratch/work" "$scratch/working" 4242:glxgears:5:7:0000:03:00.0:rcs=37:4 &
worker=$!
for _ in $(seq 50); do
  [ ! -e "$scratch/working/4242/fdinfo/5" ] || break
  sleep 0.1
done
cp "$scratch/working/4242/fdinfo/5" "$scratch/resting.before"
sleep 0.5
cp "$scratch/working/4242/fdinfo/5" "$scratch/resting.after"
echo 0 >"$scratch/work"
sleep 0.3
cp "$scratch/working/4242/fdinfo/5" "$scratch/working.before"
sleep 1
cp "$scratch/working/4242/fdinfo/5" "$scratch/working.after"
kill "$worker"
wait "$worker" || true
worker=
check "with --work, no cycle while the GPU rests" shareHolds resting rcs 0
check "and the share while it works" shareHolds working rcs 37
refuses() { ! timeout 5 "$here/drm_clients" "$scratch/other" "$1" 2>/dev/null; }
check "a share above 100 % is refused" refuses 1:a:2:3:0000:03:00.0:rcs=101:4
check "an unknown class is refused" refuses 1:a:2:3:0000:03:00.0:gsc=1:4

if [ "$(id -u)" -ne 0 ]; then
  echo "with-pmu-fixture --proc as user 65534 needs root" >&2
  [ "${CI:-}" != true ] || exit 1
  [ $failures -eq 0 ] || exit 1
  exit 77
fi
seen=$("$fixture" --proc "$proc" -- setpriv --reuid=65534 --regid=65534 --clear-groups \
  sh -c 'id -u; ls /proc; cat /proc/4242/comm; readlink /proc/4243/fd/9; cat /proc/sys/kernel/perf_event_paranoid')
check "user 65534 sees the fixture as /proc" \
  [ "$seen" = "$(printf '65534\n4242\n4243\nsys\nglxgears\n/dev/dri/renderD128\n%s' "$(cat /proc/sys/kernel/perf_event_paranoid)")" ]
check "and the machine's /proc stays as it was outside" [ -d /proc/self ]
[ $failures -eq 0 ]
