# shellcheck shell=bash
# What the container tests read of a confined process, sourced after lib.sh: its capability
# sets and confinement, and the sets the monitor keeps.

# capability_sets STATUS: the effective, permitted, inheritable, bounding and ambient sets of
# a process, from its /proc/PID/status text, in that order.
capability_sets() {
  awk '$1 ~ /^Cap(Eff|Prm|Inh|Bnd|Amb):$/ { set[$1] = $2 }
    END { print set["CapEff:"], set["CapPrm:"], set["CapInh:"], set["CapBnd:"], set["CapAmb:"] }' <<<"$1"
}
# confinement STATUS: a process's real user id, whether it may gain privileges (NoNewPrivs 0)
# and its system-call filter mode (Seccomp 2: a filter), from its /proc/PID/status text.
confinement() {
  awk '$1 == "Uid:" { uid = $2 } $1 == "NoNewPrivs:" { nnp = $2 } $1 == "Seccomp:" { mode = $2 }
    END { print uid, nnp, mode }' <<<"$1"
}
# The sets of a process that holds no capability, and of one that holds CAP_PERFMON in its
# bounding set alone (as the monitor does once its counters are open).
no_capability="0000000000000000 0000000000000000 0000000000000000 0000000000000000 0000000000000000"
perfmon_bounding_only="0000000000000000 0000000000000000 0000000000000000 0000004000000000 0000000000000000"
