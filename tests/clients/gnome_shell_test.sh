#!/usr/bin/env bash
# The GNOME Shell extension in a real GNOME Shell 48, headless, without a GPU or a display. A
# Debian 13 root made with mmdebstrap from Debian's packages (kept in BUILD_DIR for the next
# run) gets the project's .deb on an overlay, so the kept root never changes, and is entered
# as the root of a private mount namespace whose PMU directory is a fixture. The shell runs
# there as an unprivileged user, inside two nested D-Bus sessions (the outer one stands in for
# the system bus), with the extension as the package installs it. The monitor runs on the
# simulated GPU with a workload that changes once and then ends, and the GPU's hwmon directory
# is a fixture whose energy grows at 45 W. A second GPU, chosen later, is a simulated device
# whose runtime power management behaves as the driver's: it sleeps until the test starts
# its work. A third, chosen last, refuses the monitor its counters, as the perf core refuses
# a user who granted nothing: the figures come from the user's programs, a fixture /proc of
# xe clients shown to the companion alone. A click through mutter's remote desktop interface
# opens the menu, as a user's does. A gjs script that owns org.gnome.Screenshot (the
# shell lets only such names take screenshots) shoots the top bar, and tesseract reads the
# label in it; the preferences page is opened and its entry read the same way, and the
# extension's plain functions run under gjs first. The picture is kept as BUILD_DIR/gnome.png
# (./dev picture puts it in doc/). Needs root, SOURCE_DIR, BUILD_DIR, VIZOZURI, SIMULATED_PMU,
# SIMULATED_DEVICE and, for the first run, the network to Debian's archive.
#
# The checks are in phases, the functions listed in phases at the bottom, which run in that
# order after the setup (make_root, prepare_share, make_namespace); the first phase that needs
# the shell starts it. ctest runs each as a test of its own, in one session over one
# namespace and shell (lib.sh's run_test). Given phase names, as in
#   bash gnome_shell_test.sh top_bar_follows_the_monitor
# (with the environment that ctest gives it), the test runs the setup and those phases alone,
# in the order given; an unknown name ends it with status 2. A phase that builds on an
# earlier one's state names it in phase_needs: name that one too.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lib/debian.sh"
source "$(dirname "$0")/lib/display.sh"
source "$(dirname "$0")/lib/gpu.sh"
require_root
require_command mmdebstrap unshare nsenter tesseract pngtopnm pnmscale pnmtopng ppmtopgm \
  pnminvert ps

uuid=vizozuri@vizozuri.invalid
schema=org.gnome.shell.extensions.vizozuri
schemas=/usr/share/gnome-shell/extensions/$uuid/schemas
pmus=/sys/bus/event_source/devices
first="GPU 1250 MHz, R 37%, V 15%, 45 W, 61 °C" second="GPU 300 MHz, R 12%, V 89%"
unpermitted="GPU 900 MHz, R 62%, V 24%, C 31%"
# /run/test inside is $share here: the user's home and runtime directory, the commands the
# extension runs, and the screenshots.
share=$scratch/share merged=$scratch/merged

# The kept root, made again when the list of packages changes.
make_root() {
  SECONDS=0
  packages=gnome-shell,gjs,dbus,dconf-gsettings-backend,libglib2.0-bin,fonts-cantarell,libgl1-mesa-dri,acl
  kept=$BUILD_DIR/gnome-shell-root
  if [ "$(cat "$kept/packages" 2>/dev/null)" != "$packages" ]; then
    rm -rf "$kept" "$kept.new"
    debian_root trixie "$kept.new" --aptopt='APT::Install-Recommends "false"' --include="$packages" || exit 1
    echo "$packages" >"$kept.new/packages"
    mv "$kept.new" "$kept"
    SECONDS=0
  fi
  package=$(debian_package) || exit 1
}

prepare_share() {
  mkdir -p "$share"/{bin,home,runtime} "$scratch"/{upper,work,merged}
  chmod 755 "$scratch" "$share"
  chown 65534:65534 "$share"/{home,runtime} # the user is nobody
  chmod 700 "$share/runtime"
  bar_commands "$share/bin" changing
  companion_sees_proc "$share/bin" /run/test/proc
  # The third GPU's monitor, without the file capability that a user who granted nothing
  # lacks. Two of the user's programs work on that GPU, and one on the first.
  grep -vx file-capability "$SOURCE_DIR/tests/simulated_pmu/constant.scenario" \
    >"$share/bin/simulated/0000:06:00.0.scenario"
  chmod 644 "$share/bin/simulated/0000:06:00.0.scenario"
  "$SOURCE_DIR/tests/support/drm_clients" "$share/proc" \
    4242:glxgears:5:7:0000:03:00.0:rcs=37,vcs=15:245760 \
    4500:blender:4:11:0000:06:00.0:rcs=62,vcs=24:491520 4600:ollama:7:12:0000:06:00.0:ccs=31:1024 &
  started_by $!
  mkdir -p "$scratch/unpermitted/drm/card0" "$scratch/unpermitted/drm/renderD128" \
    "$scratch/unpermitted/tile0/gt0/freq0"
  echo 900 >"$scratch/unpermitted/tile0/gt0/freq0/act_freq"
  chmod -R a+rX "$scratch/unpermitted"
  # The sleeping GPU's inference on its compute engines alone, only while its timeline works.
  {
    cat "$SOURCE_DIR/tests/simulated_pmu/compute.scenario"
    echo "work-file /run/test/device/work"
  } >"$share/bin/simulated/0000:05:00.0.scenario"
  chmod 644 "$share/bin/simulated/0000:05:00.0.scenario"
  cp "$package" "$share/"
  cat >"$share/screenshot.js" <<'SCRIPT'
// screenshot.js X Y WIDTH HEIGHT FILE: the shell's picture of that area, in FILE. The shell
// learns of our name asynchronously, so a call denied at first is made again.
const {Gio, GLib} = imports.gi;
const bus = Gio.DBus.session;
const call = (name, path, method, parameters) => bus.call_sync(name, path, name, method,
    parameters, null, Gio.DBusCallFlags.NONE, 10000, null);
call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'RequestName',
    new GLib.Variant('(su)', ['org.gnome.Screenshot', 4]));
const [x, y, width, height] = ARGV.slice(0, 4).map(Number);
for (let attempt = 1; ; attempt++) {
    try {
        const [taken] = call('org.gnome.Shell.Screenshot', '/org/gnome/Shell/Screenshot',
            'ScreenshotArea', new GLib.Variant('(iiiibs)', [x, y, width, height, false, ARGV[4]]))
            .deep_unpack();
        imports.system.exit(taken ? 0 : 1);
    } catch (error) {
        if (attempt === 20 || !error.matches(Gio.DBusError, Gio.DBusError.ACCESS_DENIED)) {
            printerr(error.message);
            imports.system.exit(1);
        }
        GLib.usleep(100000);
    }
}
SCRIPT
  cat >"$share/click.js" <<'SCRIPT'
// click.js X Y: a click of the pointer's left button at X, Y on the 1280x720 screen, through
// mutter's remote desktop interface, as a user's click comes. Its motions are relative: the
// pointer goes to the bottom right corner first, as the top left one is the shell's hot
// corner, which would open the overview.
const {Gio, GLib} = imports.gi;
const call = (path, name, method, parameters) => Gio.DBus.session.call_sync(
    'org.gnome.Mutter.RemoteDesktop', path, name, method, parameters, null,
    Gio.DBusCallFlags.NONE, 10000, null);
const [session] = call('/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop',
    'CreateSession', null).deep_unpack();
const inSession = (method, parameters = null) =>
    call(session, 'org.gnome.Mutter.RemoteDesktop.Session', method, parameters);
const leftButton = 0x110; // BTN_LEFT
inSession('Start');
const [x, y] = ARGV.slice(0, 2).map(Number);
inSession('NotifyPointerMotionRelative', new GLib.Variant('(dd)', [10000, 10000]));
inSession('NotifyPointerMotionRelative', new GLib.Variant('(dd)', [x - 1279, y - 719]));
inSession('NotifyPointerButton', new GLib.Variant('(ib)', [leftButton, true]));
inSession('NotifyPointerButton', new GLib.Variant('(ib)', [leftButton, false]));

SCRIPT
  # Started in the outer session, it starts the inner one, whose bus is the session's.
  cat >"$share/start-shell" <<SCRIPT
#!/bin/sh
set -e
if [ -z "\${DBUS_SYSTEM_BUS_ADDRESS:-}" ]; then
  DBUS_SYSTEM_BUS_ADDRESS=\$DBUS_SESSION_BUS_ADDRESS exec dbus-run-session -- "\$0"
fi
echo "\$DBUS_SESSION_BUS_ADDRESS" >"\$XDG_RUNTIME_DIR/bus"
gsettings set org.gnome.shell enabled-extensions "['$uuid']"
# What the session manager would tell the bus: services it starts, such as the extensions'
# preferences, are the shell's clients.
dbus-update-activation-environment WAYLAND_DISPLAY=wayland-0
echo \$\$ >"\$XDG_RUNTIME_DIR/shell.pid"
exec gnome-shell --headless --virtual-monitor 1280x720 --wayland --no-x11
SCRIPT
  chmod 755 "$share/start-shell"
}

# The namespace lives as long as its holder: the overlay, the system's file systems with the
# fixture PMU directory (one xe PMU) and the fixture GPU's device directory, and the shared
# directory, which holds all that the user runs (bar_commands copies the monitor and the
# filter there): the clone and the build stay outside, where the user may not reach (under
# /root, mode 700). The package is installed there.
make_namespace() {
  local hwmon
  hwmon=$(hwmon_fixture "$scratch/fixture")
  mkdir "$hwmon/../../drm" "$hwmon/../../drm/card0" "$hwmon/../../drm/renderD128"
  chmod 755 "$scratch/fixture"
  mkdir -m 755 "$scratch/sleeping"
  grow_energy "$hwmon/energy1_input" 45
  # shellcheck disable=SC2016 # expanded by the namespace's own shell
  setsid unshare --mount bash -c '
    set -e
    merged=$1 scratch=$2 share=$3
    mount --make-rprivate /
    "$5" --private-from "$6" "$7" \
      --pci-device 0000:03:00.0 "$scratch/fixture/sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0" \
      --pci-device 0000:05:00.0 "$scratch/sleeping" --pci-device 0000:06:00.0 "$scratch/unpermitted"
    mount -t overlay vizozuri -o "lowerdir=$4,upperdir=$scratch/upper,workdir=$scratch/work" "$merged"
    mount -t proc proc "$merged/proc"
    mount --rbind /dev "$merged/dev"
    mount --rbind /sys "$merged/sys"
    mkdir -p "$merged/run/test" "$merged/run/old-root"
    mount --bind "$share" "$merged/run/test"
    # The root is the namespace'"'"'s own, not a chroot, as a user namespace may be made only there.
    cd "$merged"
    pivot_root . run/old-root
    umount -l /run/old-root
    touch /run/test/ready
    exec sleep infinity' vizozuri "$merged" "$scratch" "$share" "$kept" "$pmu_fixture" "$(readlink /proc/self/ns/mnt)" \
    "$simulated_gpu" &
  holder=$!
  started_by "$holder"
  wait_until 30 test -e "$share/ready" || { echo "FAIL: the namespace was not made"; exit 1; }
  as_nobody HOME=/run/test/home XDG_RUNTIME_DIR=/run/test/runtime PATH=/run/test/bin:/usr/bin:/bin \
    SIMULATED_PMU_COUNTERS=/run/test/device/counters
  in_shell_root dpkg -i "/run/test/$(basename "$package")" >"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; exit 1; }
  echo "prepared in ${SECONDS} s"
}
# in_shell_root COMMAND...: COMMAND in the root, within the namespace.
in_shell_root() { nsenter --target "$holder" --mount "$@"; }

# The shell, as the user, with the extension enabled; the extension starts the monitor.
start_shell() {
  SECONDS=0
  # Its status is kept in a file, for the phase that ends it, which may be another process.
  # shellcheck disable=SC2016 # expanded by the session's own shell
  setsid bash -c '"${@:2}"; echo $? >"$1"' shell "$scratch/shell.status" \
    nsenter --target "$holder" --mount "${as_nobody[@]}" \
    dbus-run-session -- /run/test/start-shell >"$scratch/shell.log" 2>&1 &
  session=$!
  started_by "$session"
  wait_until 30 test -s "$share/runtime/shell.pid" || { echo "FAIL: the shell did not start"; cat "$scratch/shell.log"; exit 1; }
  shell=$(cat "$share/runtime/shell.pid")
  check "the extension starts the monitor of the only xe GPU" \
    wait_until 60 logged "vizozuri: running vizozuri-statusbar menu 0000:03:00.0"
  echo "shell start to extension active: ${SECONDS} s"
}
# shell_started: the first phase that needs the shell starts it.
shell_started() { [ -n "${session:-}" ] || start_shell; }
in_session() { in_shell_root "${as_nobody[@]}" DBUS_SESSION_BUS_ADDRESS="$(cat "$share/runtime/bus")" "$@"; }
logged() { grep -qF -- "$1" "$scratch/shell.log"; }
runs() { [ "$(grep -c "vizozuri: running vizozuri-statusbar menu 0000:03:00.0" "$scratch/shell.log")" -ge "$1" ]; }

# The top bar's right part, where the indicators sit (the clock left out), three times as
# large for tesseract.
bar() {
  rm -f "$share/runtime/bar.png"
  in_session gjs /run/test/screenshot.js 880 0 400 32 /run/test/runtime/bar.png 2>>"$scratch/screenshot.log" &&
    pngtopnm "$share/runtime/bar.png" | pnmscale 3 | pnmtopng >"$scratch/large.png" 2>/dev/null &&
    read_line "$scratch/large.png" | tee "$scratch/read"
}
# tesseract misses some of the narrow spaces of the shell's font, so spaces are left out of
# the comparison; every other character counts.
shows() {
  local read
  read=$(bar)
  [[ "${read// /}" == *"${1// /}"* ]]
}
# GPU 1250 MHz, R 0%, V 0%, C 85%: the shell's font gives tesseract a 0 it may read as O.
shows_compute() { [[ "$(bar)" =~ GPU\ ?1250\ ?MHz,\ ?R\ ?[0O]%,\ ?V\ ?[0O]%,\ ?C\ ?85% ]]; }
# The dash may come out as a hyphen, with or without the space before it.
shows_dash() { [[ "$(bar)" =~ GPU\ ?[–—-]($|[^0-9]) ]]; }

# The extension's decisions from plain data, in gjs alone, before the shell starts.
extension_decides_from_plain_data() {
  local said
  cp "$SOURCE_DIR/tests/clients/gnome_choice_test.js" "$SOURCE_DIR/tests/cases/pci_addresses.txt" "$share/"
  said=$(in_shell_root "${as_nobody[@]}" gjs -m /run/test/gnome_choice_test.js \
    "/usr/share/gnome-shell/extensions/$uuid" /run/test/pci_addresses.txt 2>&1) ||
    failures=$((failures + 1))
  echo "$said"
}

# The first figures last some 14 s of the monitor's run: this phase comes right after the
# shell starts.
top_bar_follows_the_monitor() {
  shell_started
  check "the top bar shows \"$first\"" wait_until 30 shows "$first"
  [ -f "$share/runtime/bar.png" ] && cp "$share/runtime/bar.png" "$BUILD_DIR/gnome.png"
  # The extension logs the first label of a run: the monitor's first line has no figures, so
  # it holds the package's temperature alone (the shell's log writes ° as ?).
  check "the extension logs the first label" logged "vizozuri: 0000:03:00.0 shows GPU 61 "
  check "then \"$second\"" wait_until 30 shows "$second"
  check "when the monitor ends, the top bar shows the dash" wait_until 30 shows_dash
  check "and the log says why" logged "vizozuri: the monitor of 0000:03:00.0 ended with status 5 (Error reading events)"
  check "a new run starts" wait_until 30 runs 2
  check "and shows the figures again" wait_until 30 shows "$first"
}

# An address set wins, here one without a PMU: the monitor's own message says so.
address_set_is_the_one_run() {
  shell_started
  in_session gsettings --schemadir "$schemas" set "$schema" address 0000:04:00.0
  check "an address set is the one run" wait_until 30 logged "vizozuri: running vizozuri-statusbar menu 0000:04:00.0"
  check "and the monitor's message says why it ended" wait_until 30 logged \
    "vizozuri: the monitor of 0000:04:00.0 ended with status 1 (Device directory \"$pmus/xe_0000_04_00.0\" does not exist)"
}

# Two xe GPUs and no address set: the extension says what to set, and that command works.
# It follows both phases before it: the run it waits for is the third of 0000:03:00.0, after
# the two of top_bar_follows_the_monitor, and the address it resets is the one set before.
two_gpus_ask_for_an_address() {
  local advice command
  shell_started
  in_shell_root mkdir "$pmus/xe_0000_04_00.0"
  in_session gsettings --schemadir "$schemas" reset "$schema" address
  advice="gsettings --schemadir $schemas set $schema address 0000:03:00.0"
  check "with two xe GPUs and none set, the log says what to set" wait_until 30 logged "$advice"
  check "and the top bar shows the dash" wait_until 30 shows_dash
  read -ra command <<<"$advice"
  in_session "${command[@]}"
  check "the command it gives shows that GPU" wait_until 30 runs 3
  check "and its figures" wait_until 30 shows "$first"
}

# The preferences page opens with the address that two_gpus_ask_for_an_address set. Its
# entry, where the window opens at the middle of the screen, in grey and inverted: tesseract
# misses the selected text otherwise.
preferences_show_the_address_set() {
  local service
  shell_started
  in_session gnome-extensions prefs "$uuid"
  check "the preferences page shows the address set" wait_until 30 prefs_shown
  # The page's process, which the bus names, is ended by its id: its window would lie under
  # the menu that the next phases read.
  # gdbus says "(uint32 PID,)".
  if service=$(in_session gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.gnome.Shell.Extensions); then
    service=${service##* }
    kill "${service%%,*}" || true
  fi
}
entry() {
  in_session gjs /run/test/screenshot.js 400 255 480 65 /run/test/runtime/entry.png 2>>"$scratch/screenshot.log" &&
    pngtopnm "$share/runtime/entry.png" | pnmscale 2 | ppmtopgm | pnminvert | pnmtopng >"$scratch/entry.png" 2>/dev/null &&
    tesseract "$scratch/entry.png" - --psm 6 2>/dev/null | tr '\n' ' ' | tee "$scratch/read"
}
prefs_shown() { [[ "$(entry)" == *"PCI address 0000:03:00.0"* ]]; }

# The menu names the programs while it is open, as the extension tells the filter (after
# preferences_show_the_address_set, which leaves 0000:03:00.0 chosen).
menu_names_the_programs_while_open() {
  shell_started
  check "opened by a click, the menu names the user's program on the GPU" \
    wait_until 30 menu_shows "glxgears: Render 37%, Video 15%, 240 MiB"
  check "and a click closes it" close_menu
}

# A GPU that sleeps, chosen by its address (after preferences_show_the_address_set, which
# reads the address before): the top bar says so, and reads nothing of the driver while the
# GPU is suspended; once the GPU works on its compute engines alone, the figures show it. Its PMU appears only now, so that the
# phases before see the one GPU they expect.
top_bar_shows_the_gpu_asleep_then_its_work() {
  shell_started
  start_simulated_device "$scratch/sleeping" "$share/device" \
    "$(printf 'kind discrete\nmedia-gt\nidle until %s\nwork 3600s 0 1\n' "$scratch/go")"
  in_shell_root sh -c "mkdir $pmus/xe_0000_05_00.0 && echo $simulated_pmu_type >$pmus/xe_0000_05_00.0/type"
  in_session gsettings --schemadir "$schemas" set "$schema" address 0000:05:00.0
  check "the top bar shows \"GPU asleep\" while the GPU sleeps" wait_until 60 shows "GPU asleep"
  touch "$scratch/go"
  check "and its compute work once it works" wait_until 30 shows_compute
  stop_simulated_device
  expect_eq "xe files read while it was suspended" "$(device_summary xe_accesses_while_suspended)" 0
}

# A GPU whose monitor the perf core refuses, chosen by its address (after
# top_bar_shows_the_gpu_asleep_then_its_work, which chose another): the top bar shows the
# user's programs' busyness and GT 0's frequency, and the menu, opened by a click on the
# label, says so and names the programs.
top_bar_and_menu_without_permission() {
  shell_started
  in_shell_root sh -c "mkdir $pmus/xe_0000_06_00.0 && echo $simulated_pmu_type >$pmus/xe_0000_06_00.0/type"
  in_session gsettings --schemadir "$schemas" set "$schema" address 0000:06:00.0
  check "the top bar shows the user's programs' figures" wait_until 30 shows "$unpermitted"
  check "a click on the label opens the menu, which says whose figures they are" \
    wait_until 30 menu_shows "Your programs only: grant CAP"
  check "and names the programs, busiest first" menu_shows "blender: Render 62%, Video 24%, 480 MiB"
  check "and then the other" menu_shows "ollama: Compute 31%, 1 MiB"
  check "and a click closes it" close_menu
}
# clickLabel: a click on the middle of the label's first word, GPU, found by tesseract in the
# top bar's picture, three times as large: the label may be as short as "GPU –". While the
# menu is open the label is highlighted, and tesseract may read a letter more ("GPpU") or
# nothing at all: it reads new pictures until it finds the word.
clickLabel() {
  local left width
  wait_until 10 labelFound && in_session gjs /run/test/click.js $((880 + (left + width / 2) / 3)) 16
}
labelFound() {
  read -r left width < <(bar >/dev/null && tesseract "$scratch/large.png" - --psm 7 tsv 2>/dev/null |
    awk -F '\t' '$12 ~ /G.?P.?U/ { print $7, $9; exit }')
  [ -n "$left" ]
}
# The menu's picture, in grey and inverted for tesseract, as the text is light on dark.
menu_text() {
  in_session gjs /run/test/screenshot.js 470 32 810 500 /run/test/runtime/menu.png 2>>"$scratch/screenshot.log" &&
    pngtopnm "$share/runtime/menu.png" | pnmscale 2 | ppmtopgm | pnminvert | pnmtopng >"$scratch/menu.png" 2>/dev/null &&
    tesseract "$scratch/menu.png" - --psm 6 2>/dev/null | tee "$scratch/menu-read"
}
# menu_open: the menu's picture shows it open, with its Preferences item.
menu_open() { [[ "$(menu_text)" == *Preferences* ]]; }
# open_menu, close_menu: a click on the label where the menu is not open (or is), then a
# wait for the shell to show it so: a picture taken before that would click again.
open_menu() { menu_open || { clickLabel && wait_until 10 menu_open; }; }
close_menu() { ! menu_open || { clickLabel && wait_until 10 not menu_open; }; }
# menu_shows TEXT: the menu, opened where it is not, shows TEXT (spaces aside).
menu_shows() {
  local read
  open_menu || return 1
  read=$(cat "$scratch/menu-read")
  read=${read//$'\n'/}
  [[ "${read// /}" == *"${1// /}"* ]]
}

# Disabling leaves no process of ours behind. The monitor must be running, as the phases
# before leave it.
disabling_ends_filter_and_monitor() {
  shell_started
  check "the monitor runs before the extension is disabled" ours
  in_session gnome-extensions disable "$uuid"
  check "disabling it ends the filter and the monitor" wait_until 10 gone
}
# ours: a process of the shell's session runs the filter or the monitor.
ours() {
  local pid
  for pid in $(members "$session"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qE 'vizozuri-statusbar|vizozuri-engines' && return 0
  done
  return 1
}
gone() { ! ours; }

# The shell's end, the last phase that uses it, after disabling_ends_filter_and_monitor.
shell_ends_without_error_of_ours() {
  local status
  shell_started
  kill -TERM "$shell"
  wait_until 30 test -s "$scratch/shell.status" || echo "FAIL: the shell did not end"
  status=$(cat "$scratch/shell.status" 2>/dev/null)
  echo "the shell ended with status ${status:-none}"
  # GNOME Shell ends its main loop on SIGTERM and exits with 0, with or without an extension
  # enabled; a crash on the way out (139) is a failure.
  check "the shell ends cleanly" test "$status" = 0
  check "with no JavaScript error of the extension in its log" not grep -qE 'JS ERROR.*vizozuri|vizozuri@vizozuri.invalid.*(Error|error)' "$scratch/shell.log"
}

picture_in_doc_shows_the_label() {
  local pictured
  pictured=$(pngtopnm "$SOURCE_DIR/doc/gnome.png" | pnmscale 3 | pnmtopng | read_line -)
  expect_eq "the picture in doc/ shows the same label" "$(grep -oF "${first// /}" <<<"${pictured// /}")" "${first// /}"
}

phases=(extension_decides_from_plain_data top_bar_follows_the_monitor address_set_is_the_one_run
  two_gpus_ask_for_an_address preferences_show_the_address_set menu_names_the_programs_while_open
  top_bar_shows_the_gpu_asleep_then_its_work
  top_bar_and_menu_without_permission disabling_ends_filter_and_monitor
  shell_ends_without_error_of_ours picture_in_doc_shows_the_label)
phase_needs=(two_gpus_ask_for_an_address:top_bar_follows_the_monitor
  two_gpus_ask_for_an_address:address_set_is_the_one_run
  preferences_show_the_address_set:two_gpus_ask_for_an_address)

setup() {
  make_root
  prepare_share
  make_namespace
}
# A run of some phases alone may have taken no screenshot.
explain_failure() {
  grep -i -E "vizozuri|error" "$scratch/shell.log" 2>/dev/null | tail -n 30
  tail -n 5 "$scratch/screenshot.log" 2>/dev/null
  echo "last read: $(cat "$scratch/read" 2>/dev/null)"
  echo "last read of the menu: $(cat "$scratch/menu-read" 2>/dev/null)"
}
run_test "$@"
