# shellcheck shell=bash
# Bars and displays for the client tests, sourced after lib.sh: what a bar's module runs,
# waybar's headless sway session, and tesseract's reading of a picture.

# read_line IMAGE: the one line of text tesseract reads in the picture (- for standard input).
read_line() { tesseract "$1" - --psm 7 2>/dev/null; }
# bar_commands DIR [SCENARIO]: what a bar's module runs, for a PATH that starts with DIR: the
# companion as built, and vizozuri-engines on the simulated GPU with the scenario's workload,
# by default a steady one (Render 37 %, Video 15 % at 1250 MHz). All of it is copied into
# DIR, readable by everyone, and vizozuri-engines finds the rest beside itself: a bar that
# runs as another user may not reach the clone or the build (under /root, mode 700), and one
# in a chroot sees DIR at another path. A scenario named for the address,
# DIR/simulated/ADDRESS.scenario, wins for that address. Needs SOURCE_DIR, ENGINES, STATUSBAR
# and SIMULATED_PMU.
bar_commands() {
  local simulated=$1/simulated
  mkdir -m 755 "$simulated"
  install -m 755 "$tools/run-simulated" "$ENGINES" "$simulated/"
  install -m 644 "$SIMULATED_PMU" "$simulated/"
  install -m 644 "$SOURCE_DIR/tests/simulated_pmu/${2:-constant}.scenario" "$simulated/"
  install -m 755 "$STATUSBAR" "$1/vizozuri-statusbar"
  cat >"$1/vizozuri-engines" <<WRAPPER
#!/bin/sh
simulated=\${0%/*}/simulated
scenario=\$simulated/${2:-constant}.scenario
[ ! -e "\$simulated/\$1.scenario" ] || scenario=\$simulated/\$1.scenario
exec "\$simulated/run-simulated" "\$simulated/${ENGINES##*/}" "\$simulated/${SIMULATED_PMU##*/}" \
  "\$scenario" "\$@"
WRAPPER
  chmod 755 "$1/vizozuri-engines"
}
# companion_sees_proc DIRECTORY FIXTURE: the companion that bar_commands put in DIRECTORY is
# shown FIXTURE (a path as its user sees it, such as tests/support/drm_clients lays out) as
# /proc, and nothing else changes, so that the bar or shell that runs it keeps the machine's
# /proc. The mount namespace is made in a user namespace of the same user, who may make it
# unprivileged, and no capability is left when the companion runs.
companion_sees_proc() {
  mkdir -m 755 "$1/companion"
  mv "$1/vizozuri-statusbar" "$1/companion/"
  cat >"$1/vizozuri-statusbar" <<WRAPPER
#!/bin/sh
exec unshare --user --map-current-user --mount --keep-caps sh -c \
  'mount --bind "\$0" /proc && exec setpriv --inh-caps=-all --ambient-caps=-all "\$@"' \
  "$2" "\${0%/*}/companion/vizozuri-statusbar" "\$@"
WRAPPER
  chmod 755 "$1/vizozuri-statusbar"
}
# waybar_session: a Wayland session of the unprivileged user (nobody) laid out in the scratch
# directory, without a GPU or a display: sway on wlroots' headless backend, its one client the
# real waybar with the shipped config and style, and bar_commands in scratch/bin for the
# module. start_waybar starts it, and waybar_shows reads the bar.
waybar_session() {
  chmod 755 "$scratch"
  mkdir "$scratch/bin" "$scratch/runtime" "$scratch/home"
  # The user is nobody: sway refuses to run as root.
  chown 65534:65534 "$scratch/runtime" "$scratch/home"
  chmod 700 "$scratch/runtime"
  # The clone may be where the user cannot read (under /root, mode 700): waybar reads a copy
  # of the shipped config, and bar_commands copies what the module runs.
  install -m 644 "$SOURCE_DIR/statusbar/waybar/config.jsonc" "$scratch/config.jsonc"
  bar_commands "$scratch/bin"
  # The shipped style, then large dark text on white for the picture and the OCR.
  {
    cat "$SOURCE_DIR/statusbar/waybar/style.css"
    echo '* { font-family: "DejaVu Sans"; font-size: 20px; }'
    echo 'window#waybar { background: #ffffff; color: #000000; }'
  } >"$scratch/style.css"
  # sway starts waybar in a session of its own, whose leader it does not keep; this session
  # is led by waybar itself, so that the test can end it, module and monitor included.
  cat >"$scratch/start-waybar" <<SCRIPT
#!/bin/sh
echo \$\$ >"$scratch/runtime/waybar.pid"
exec setsid waybar -c "$scratch/config.jsonc" -s "$scratch/style.css"
SCRIPT
  cat >"$scratch/sway.config" <<CONFIG
output HEADLESS-1 resolution 1600x200 scale 2 background #ffffff solid_color
exec "$scratch/start-waybar"
CONFIG
  chmod 644 "$scratch/style.css" "$scratch/sway.config"
  chmod 755 "$scratch/start-waybar"
}
# start_waybar DEVICE [NAME=VALUE...]: the session of waybar_session, as nobody in an
# environment of its own and the NAME=VALUE pairs given alone, on the simulated GPU whose PCI
# device directory is DEVICE; fails when waybar did not start. as_nobody is that user then.
start_waybar() {
  as_nobody HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
    PATH="$scratch/bin:/usr/bin:/bin" "${@:2}"
  setsid "$pmu_fixture" "$simulated_gpu" --pci-device 0000:03:00.0 "$1" -- "${as_nobody[@]}" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    sway -c "$scratch/sway.config" >"$scratch/sway.log" 2>&1 &
  started_by $!
  wait_until 30 test -s "$scratch/runtime/waybar.pid" || return 1
  started_by "$(cat "$scratch/runtime/waybar.pid")"
}
# waybar_shows LABEL: grim's picture of the bar, kept as scratch/runtime/bar.png, reads LABEL.
waybar_shows() {
  [ -S "$scratch/runtime/wayland-1" ] &&
    "${as_nobody[@]}" WAYLAND_DISPLAY=wayland-1 grim -g "0,0 560x29" "$scratch/runtime/bar.png" \
      2>/dev/null &&
    [ "$(read_line "$scratch/runtime/bar.png")" = "$1" ]
}
# unpermitted_gpu DIRECTORY: what a user who granted nothing works with, for the companion
# that bar_commands put in DIRECTORY. The user's programs are in a fixture /proc,
# scratch/proc: two on 0000:03:00.0 (glxgears at Render 37% and Video 15% with 240 MiB,
# inference at Compute 80% with 1 MiB) and one on another GPU, whose work is not this one's.
# The GPU's PCI device directory, scratch/device, holds its nodes and GT 0's frequency (1250
# MHz) but no power files, so that the rest states are unknown and the companion runs all the
# time. Its monitor plays the steady workload without the file capability that such a user
# lacks. Their figures make the label "GPU 1250 MHz, R 37%, V 15%, C 80%". Where
# perf_event_paranoid lets every user count the whole system, there is no such user.
unpermitted_gpu() {
  local paranoid
  paranoid=$(cat /proc/sys/kernel/perf_event_paranoid)
  [ "$paranoid" -ge 1 ] ||
    skip_or_fail "perf_event_paranoid is $paranoid: every user may count the whole system here"
  "$SOURCE_DIR/tests/support/drm_clients" "$scratch/proc" \
    4242:glxgears:5:7:0000:03:00.0:rcs=37,vcs=15:245760 \
    4300:inference:9:8:0000:03:00.0:ccs=80:1024 \
    4400:other-gpu:3:9:0000:04:00.0:rcs=90:4096 &
  started_by $!
  wait_until 10 test -e "$scratch/proc/4300/fdinfo/9" || { echo "FAIL: no fixture /proc"; exit 1; }
  mkdir -p "$scratch/device/drm/card0" "$scratch/device/drm/renderD128" \
    "$scratch/device/tile0/gt0/freq0"
  echo 1250 >"$scratch/device/tile0/gt0/freq0/act_freq"
  grep -vx file-capability "$SOURCE_DIR/tests/simulated_pmu/constant.scenario" \
    >"$1/simulated/0000:03:00.0.scenario"
  chmod 644 "$1/simulated/0000:03:00.0.scenario"
}
