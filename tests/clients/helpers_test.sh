#!/usr/bin/env bash
# The shared helpers where a fresh machine tests them: lib.sh's debian_mirror finds the
# mirror in a sources file of any name before any package list has been fetched, leaves out
# the updates and security suites, and says so and fails when apt has no sources;
# tools/report-skips names each test that skipped in a real ctest run, with its reason; and
# the end of a test's session spares a process that got the session's id after it ended.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/debian.sh"
require_command apt-get cmake ctest
here=$(cd "$(dirname "$0")" && pwd)

# apt_with_sources FILE: an apt configuration whose only sources are FILE's, with no lists.
apt_with_sources() {
  mkdir -p "$scratch/parts" "$scratch/lists/partial"
  rm -f "$scratch"/parts/*
  [ -z "$1" ] || cp "$1" "$scratch/parts/"
  printf 'Dir::Etc::sourcelist "/dev/null";\nDir::Etc::sourceparts "%s";\nDir::State::lists "%s";\n' \
    "$scratch/parts" "$scratch/lists" >"$scratch/apt.conf"
}

cat >"$scratch/0000debian.sources" <<'SOURCES'
Types: deb
URIs: http://security.mirror.invalid/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://mirror.invalid/debian
Suites: bookworm bookworm-updates
Components: main
SOURCES
apt_with_sources "$scratch/0000debian.sources"
status=0
said=$(APT_CONFIG=$scratch/apt.conf debian_mirror 2>&1) || status=$?
expect_eq "a .sources file of another name, no lists: the mirror" "$said" "http://mirror.invalid/debian/"
expect_eq "and the status" "$status" 0

apt_with_sources ""
status=0
said=$(APT_CONFIG=$scratch/apt.conf debian_mirror 2>&1) || status=$?
expect_eq "no sources: it says so" "$said" \
  "no Debian mirror found in apt's sources (apt-get indextargets lists none)"
expect_eq "and fails" "$status" 1

echo "## report-skips"
# A tiny project that the real ctest runs: a test that skips through lib.sh's skip_or_fail, as
# the client tests do, and GoogleTest tests registered by gtest_discover_tests, as the unit
# tests are, one skipping with a message and one passing.
project=$scratch/skips
mkdir "$project"
cat >"$project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(skips CXX)
enable_testing()
add_test(NAME needs_thing
         COMMAND bash -c "source '$here/lib.sh'; skip_or_fail 'needs a thing this machine lacks'")
# As a developer runs it, outside CI, where it skips.
set_tests_properties(needs_thing PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT CI=)
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(tiny tiny.cpp)
target_link_libraries(tiny PRIVATE GTest::gtest_main)
gtest_discover_tests(tiny)
CMAKE
cat >"$project/tiny.cpp" <<'CPP'
#include <gtest/gtest.h>
TEST(Tiny, Skips) { GTEST_SKIP() << "no xe GPU here"; }
TEST(Tiny, Passes) { SUCCEED(); }
CPP
{ cmake -S "$project" -B "$project/build" && cmake --build "$project/build"; } >"$scratch/tiny.log" 2>&1 ||
  { echo "FAIL: the tiny project did not build"; tail -n 20 "$scratch/tiny.log"; exit 1; }
# In parallel, as ./dev runs the suite, so that the tests may end in any order; ctest numbers
# the discovered tests first.
ctest --test-dir "$project/build" -j 2 >"$scratch/ctest.log" 2>&1 || true
status=0
said=$("$tools/report-skips" "$project/build" 2>&1) || status=$?
expect_eq "each skipped test with its reason, in ctest's order" "$said" \
  "Skipped in $project/build's last run (2):
  Tiny.Skips: no xe GPU here
  needs_thing: needs a thing this machine lacks"
expect_eq "and the status" "$status" 0
# The last run alone counts: one where nothing skipped gets no report.
ctest --test-dir "$project/build" -R '^Tiny\.Passes$' >"$scratch/ctest.log" 2>&1 || true
status=0
said=$("$tools/report-skips" "$project/build" 2>&1) || status=$?
expect_eq "a run where nothing skipped: nothing said" "$said" ""
expect_eq "and the status" "$status" 0

# A session the test started has ended, and its id has come round to another's process: the
# record, the id with the old start time, is made by hand, as the wait for an id to come round
# would be long.
setsid sleep 600 </dev/null >/dev/null 2>&1 &
ours=$! oursStarted=$(start_time $!)
sleep 0.1 # a start time counts in hundredths of a second
setsid sleep 600 </dev/null >/dev/null 2>&1 &
theirs=$!
end_session "$ours:$oursStarted"
wait "$ours" 2>/dev/null || true
check "the ended session's process is gone" test -z "$(start_time "$ours")"
end_session "$theirs:$oursStarted"
check "another's process at an id once recorded is spared" kill -0 "$theirs"
end_session "$theirs:$(start_time "$theirs")"
wait "$theirs" 2>/dev/null || true
check "and it ends when its own record says so" test -z "$(start_time "$theirs")"
finish
