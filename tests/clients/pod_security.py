#!/usr/bin/env python3
"""The controls of Kubernetes' Pod Security Standards, level "restricted" (which holds
"baseline"), as the standards' page lists them, checked on the pod template of a workload
manifest: one line per control, "CONTROL: ok" or "CONTROL: refused (WHAT)". A reading of the
published controls for the test, not the API server's admission check, which no cluster here
runs. The status is 0 whatever the result; 2 on bad usage.

  pod_security.py MANIFEST"""
import sys

import yaml

# What "baseline" lets a container add; "restricted" lets it add NET_BIND_SERVICE alone.
BASELINE_CAPABILITIES = {
    "AUDIT_WRITE", "CHOWN", "DAC_OVERRIDE", "FOWNER", "FSETID", "KILL", "MKNOD",
    "NET_BIND_SERVICE", "SETFCAP", "SETGID", "SETPCAP", "SETUID", "SYS_CHROOT",
}
RESTRICTED_VOLUMES = {
    "configMap", "csi", "downwardAPI", "emptyDir", "ephemeral", "persistentVolumeClaim",
    "projected", "secret",
}
SAFE_SYSCTLS = {
    "kernel.shm_rmid_forced", "net.ipv4.ip_local_port_range", "net.ipv4.ip_unprivileged_port_start",
    "net.ipv4.tcp_syncookies", "net.ipv4.ping_group_range", "net.ipv4.ip_local_reserved_ports",
    "net.ipv4.tcp_keepalive_time", "net.ipv4.tcp_fin_timeout", "net.ipv4.tcp_keepalive_intvl",
    "net.ipv4.tcp_keepalive_probes",
}


def selinux_refused(options):
    return bool(options.get("user") or options.get("role")) or options.get("type") not in (
        None, "", "container_t", "container_init_t", "container_kvm_t", "container_engine_t")


def containers(pod):
    for kind in ("initContainers", "containers", "ephemeralContainers"):
        yield from pod.get(kind) or []


def setting(pod, container, key):
    """A container's security setting, or the pod's where the container leaves it out."""
    own = (container.get("securityContext") or {}).get(key)
    return own if own is not None else (pod.get("securityContext") or {}).get(key)


def controls(pod):
    """(control, the offending values) for each control, in the standards' order."""
    every = list(containers(pod))
    context = lambda c: c.get("securityContext") or {}
    added = lambda c: (context(c).get("capabilities") or {}).get("add") or []
    volume_kinds = [k for v in pod.get("volumes") or [] for k in v if k != "name"]
    seccomp = [setting(pod, c, "seccompProfile") or {} for c in every]
    return [
        ("HostProcess", [c["name"] for c in every
                         if (context(c).get("windowsOptions") or {}).get("hostProcess")]),
        ("Host Namespaces", [k for k in ("hostNetwork", "hostPID", "hostIPC") if pod.get(k)]),
        ("Privileged Containers", [c["name"] for c in every if context(c).get("privileged")]),
        ("Capabilities (baseline)", sorted({a for c in every for a in added(c)} - BASELINE_CAPABILITIES)),
        ("HostPath Volumes", [v["name"] for v in pod.get("volumes") or [] if "hostPath" in v]),
        ("Host Ports", [p["hostPort"] for c in every for p in c.get("ports") or [] if p.get("hostPort")]),
        ("AppArmor", [c["name"] for c in every
                      if ((setting(pod, c, "appArmorProfile") or {}).get("type")) == "Unconfined"]),
        ("SELinux", [c["name"] for c in every if selinux_refused(setting(pod, c, "seLinuxOptions") or {})]),
        ("/proc Mount Type", [c["name"] for c in every if context(c).get("procMount") not in (None, "Default")]),
        ("Seccomp (baseline)", [p.get("type") for p in seccomp if p.get("type") == "Unconfined"]),
        ("Sysctls", [s["name"] for s in (pod.get("securityContext") or {}).get("sysctls") or []
                     if s["name"] not in SAFE_SYSCTLS]),
        ("Volume Types", sorted(set(volume_kinds) - RESTRICTED_VOLUMES)),
        ("Privilege Escalation", [c["name"] for c in every if context(c).get("allowPrivilegeEscalation") is not False]),
        ("Running as Non-root", [c["name"] for c in every if setting(pod, c, "runAsNonRoot") is not True]),
        ("Running as Non-root user", [c["name"] for c in every if setting(pod, c, "runAsUser") == 0]),
        ("Seccomp (restricted)", [c["name"] for c, p in zip(every, seccomp)
                                  if p.get("type") not in ("RuntimeDefault", "Localhost")]),
        ("Capabilities (restricted)",
         [c["name"] for c in every if "ALL" not in ((context(c).get("capabilities") or {}).get("drop") or [])]
         + sorted({a for c in every for a in added(c)} - {"NET_BIND_SERVICE"})),
    ]


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        pod = yaml.safe_load(f)["spec"]["template"]["spec"]
    for control, offending in controls(pod):
        print("%s: %s" % (control, "refused (%s)" % ", ".join(map(str, offending)) if offending else "ok"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
