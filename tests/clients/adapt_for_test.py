#!/usr/bin/env python3
"""Turns the shipped Kubernetes and compose files into what the container test runs, and
changes nothing but what this machine needs: no cluster (the DaemonSet's pod template
becomes a Pod for podman kube play, on the host's network so that the servers are reached on
127.0.0.1, each seccompProfile said as podman reads it, and the emptyDir a directory made as
Kubernetes makes it), no GPU (a fixture PMU directory is mounted in), and servers on
127.0.0.1 alone. The images keep their names: the test loads stand-ins under them.

For the runtime that Kubernetes drives, it also writes the OCI runtime configuration that containerd
makes from the DaemonSet's first container (its CRI plugin, with no user namespace) for runc
to run: the user, capabilities in the bounding, effective and permitted sets alone (never
the inheritable or ambient ones), no_new_privs from allowPrivilegeEscalation, a read-only
root, containerd's default mounts and masked paths, and the Localhost seccomp profile
turned into that configuration's form the way containerd's loader does for the container's bounding
set on this machine's architecture and kernel.

  adapt_for_test.py pod MANIFEST POD_NAME software|simulated SCRATCH PORT ENGINES
                        SIMULATED_PMU SCENARIO
  adapt_for_test.py compose COMPOSE_FILE SCRATCH PORT
  adapt_for_test.py runc MANIFEST PROFILE ROOTFS ENTRYPOINT_JSON TEXTFILE_DIR PMU_DIR
The result goes to standard output."""
import json
import os
import platform
import subprocess
import sys

import yaml

DEVICES = "/sys/bus/event_source/devices"
RUN_SIMULATED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                             "run-simulated")


def listen_on(args, port):
    """node_exporter's arguments with its address on 127.0.0.1:PORT."""
    kept = [a for a in args if not a.startswith("--web.listen-address")]
    return kept + ["--web.listen-address=127.0.0.1:%s" % port]


def seccomp_annotations(containers):
    """Podman's kube play reads each container's seccompProfile from the annotations that
    came before the field, not from the field: the same profiles, said the older way. It
    keeps no directory after localhost/, so the profile is named by its file alone and the
    test points --seccomp-profile-root at its directory."""
    annotations = {}
    for container in containers:
        profile = container["securityContext"]["seccompProfile"]
        key = "container.seccomp.security.alpha.kubernetes.io/" + container["name"]
        if profile["type"] == "Localhost":
            annotations[key] = "localhost/" + profile["localhostProfile"].split("/")[-1]
        elif profile["type"] == "RuntimeDefault":
            annotations[key] = "runtime/default"
    return annotations


def simulated_run_environment(libraries, scenario):
    """The environment of a run on the simulated GPU, as Kubernetes lists it, from the one
    recipe for that run."""
    said = subprocess.run([RUN_SIMULATED, "--environment", libraries, scenario],
                          check=True, capture_output=True, text=True).stdout
    return [dict(zip(("name", "value"), line.split("=", 1))) for line in said.splitlines()]


def pod(manifest, name, variant, scratch, port, engines, simulated_pmu, scenario):
    with open(manifest) as f:
        template = yaml.safe_load(f)["spec"]["template"]
    settings = template["spec"]
    del settings["nodeSelector"]  # one machine, no node labels
    settings["hostNetwork"] = True
    volumes = settings["volumes"]

    def host_path(volume, path, kind):
        volumes.append({"name": volume, "hostPath": {"path": path, "type": kind}})

    for volume in volumes:
        if "hostPath" in volume and volume["name"] == "textfile":
            volume["hostPath"]["path"] = scratch + "/node-vizozuri"
        # Podman's emptyDir is a named volume handed to the first user that mounts it, where
        # Kubernetes makes a directory of mode 0777: the test makes that one (pod-textfile).
        if "emptyDir" in volume:
            del volume["emptyDir"]
            volume["hostPath"] = {"path": scratch + "/pod-textfile", "type": "Directory"}

    for container in settings["containers"]:
        mounts = container.setdefault("volumeMounts", [])

        def mount(volume, path, read_only=True):
            mounts.append({"name": volume, "mountPath": path, "readOnly": read_only})

        if container["name"] == "node-exporter":
            container["args"] = listen_on(container["args"], port)
            # On the host's network podman would publish the port, and refuses to.
            del container["ports"]
            continue
        if variant == "software":
            host_path("pmu", scratch + "/software", "Directory")
            mount("pmu", DEVICES)
            continue
        # The dynamically linked monitor with the simulated PMU preloaded, and the host's
        # C++ runtime under it.
        host_path("pmu", scratch + "/simulated-pod", "Directory")
        mount("pmu", DEVICES, read_only=False)
        libraries = "/usr/lib/x86_64-linux-gnu"
        host_path("libraries", libraries, "Directory")
        mount("libraries", libraries)
        host_path("loader", libraries + "/ld-linux-x86-64.so.2", "File")
        mount("loader", "/lib64/ld-linux-x86-64.so.2")
        host_path("monitor", engines, "File")
        mount("monitor", "/usr/bin/vizozuri-engines")
        host_path("simulated-pmu", simulated_pmu, "File")
        mount("simulated-pmu", "/simulated/pmu.so")
        host_path("scenario", scenario, "File")
        mount("scenario", "/simulated/scenario")
        container["env"] = simulated_run_environment("/simulated/pmu.so", "/simulated/scenario")
    return {
        "apiVersion": "v1",
        "kind": "Pod",
        "metadata": {
            "name": name,
            "labels": template["metadata"]["labels"],
            "annotations": seccomp_annotations(settings["containers"]),
        },
        "spec": settings,
    }


def compose(compose_file, scratch, port):
    with open(compose_file) as f:
        project = yaml.safe_load(f)
    project["services"]["vizozuri"]["volumes"].append(scratch + "/software:" + DEVICES + ":ro")
    project["services"]["node-exporter"]["ports"] = ["127.0.0.1:%s:9100" % port]
    return project


def seccomp_for_runc(profile, capabilities):
    """The rules of a profile in Docker's form that apply to a container with these
    capabilities in its bounding set, on this machine, in the runtime configuration's form."""
    arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
    kernel = tuple(int(n) for n in platform.release().split("-")[0].split(".")[:2])

    def applies(rule):
        includes, excludes = rule.get("includes") or {}, rule.get("excludes") or {}
        if includes.get("arches") and arch not in includes["arches"]:
            return False
        if arch in (excludes.get("arches") or []):
            return False
        if any(c not in capabilities for c in includes.get("caps") or []):
            return False
        if any(c in capabilities for c in excludes.get("caps") or []):
            return False
        least = includes.get("minKernel")
        return not least or kernel >= tuple(int(n) for n in least.split(".")[:2])

    native = {"amd64": "SCMP_ARCH_X86_64", "arm64": "SCMP_ARCH_AARCH64"}[arch]
    architectures = []
    for entry in profile["archMap"]:
        if entry["architecture"] == native:
            architectures = [native] + (entry["subArchitectures"] or [])
    rules = []
    for rule in profile["syscalls"]:
        if applies(rule):
            kept = {k: rule[k] for k in ("names", "action", "args", "errnoRet") if rule.get(k)}
            rules.append(kept)
    return {
        "defaultAction": profile["defaultAction"],
        "defaultErrnoRet": profile.get("defaultErrnoRet", 1),
        "architectures": architectures,
        "syscalls": rules,
    }


def runc(manifest, profile_file, rootfs, entrypoint_json, textfile_dir, pmu_dir):
    with open(manifest) as f:
        container = yaml.safe_load(f)["spec"]["template"]["spec"]["containers"][0]
    with open(profile_file) as f:
        profile = json.load(f)
    context = container["securityContext"]
    added = context["capabilities"].get("add") or []
    # Every capability is dropped, so the container holds what it adds, and nothing else.
    assert context["capabilities"]["drop"] == ["ALL"]
    capabilities = ["CAP_" + c for c in added]
    readonly = ["nosuid", "noexec", "nodev", "ro"]
    return {
        "ociVersion": "1.0.2",
        "process": {
            "user": {"uid": context["runAsUser"], "gid": context["runAsGroup"]},
            "args": json.loads(entrypoint_json) + container["args"],
            "env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"],
            "cwd": "/",
            "capabilities": {"bounding": capabilities, "effective": capabilities,
                             "permitted": capabilities},
            "noNewPrivileges": not context["allowPrivilegeEscalation"],
        },
        "root": {"path": rootfs, "readonly": context["readOnlyRootFilesystem"]},
        "hostname": "vizozuri",
        "mounts": [
            {"destination": "/proc", "type": "proc", "source": "proc", "options": ["nosuid", "noexec", "nodev"]},
            {"destination": "/dev", "type": "tmpfs", "source": "tmpfs",
             "options": ["nosuid", "strictatime", "mode=755", "size=65536k"]},
            {"destination": "/dev/pts", "type": "devpts", "source": "devpts",
             "options": ["nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"]},
            {"destination": "/dev/shm", "type": "tmpfs", "source": "shm",
             "options": ["nosuid", "noexec", "nodev", "mode=1777", "size=65536k"]},
            {"destination": "/dev/mqueue", "type": "mqueue", "source": "mqueue", "options": ["nosuid", "noexec", "nodev"]},
            {"destination": "/sys", "type": "sysfs", "source": "sysfs", "options": readonly},
            {"destination": "/sys/fs/cgroup", "type": "cgroup", "source": "cgroup", "options": readonly},
            {"destination": container["volumeMounts"][0]["mountPath"], "type": "bind", "source": textfile_dir,
             "options": ["rbind", "rprivate", "rw"]},
            {"destination": DEVICES, "type": "bind", "source": pmu_dir, "options": ["rbind", "rprivate", "ro"]},
        ],
        "linux": {
            "namespaces": [{"type": t} for t in ("pid", "ipc", "uts", "mount", "network", "cgroup")],
            "seccomp": seccomp_for_runc(profile, capabilities),
            "maskedPaths": ["/proc/acpi", "/proc/asound", "/proc/kcore", "/proc/keys", "/proc/latency_stats",
                            "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug", "/sys/firmware",
                            "/sys/devices/virtual/powercap", "/proc/scsi"],
            "readonlyPaths": ["/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"],
        },
    }


def main(argv):
    if argv[1:2] == ["pod"] and len(argv) == 10:
        result = pod(*argv[2:])
    elif argv[1:2] == ["compose"] and len(argv) == 5:
        result = compose(*argv[2:])
    elif argv[1:2] == ["runc"] and len(argv) == 8:
        json.dump(runc(*argv[2:]), sys.stdout, indent=1)
        return 0
    else:
        sys.stderr.write(__doc__)
        return 2
    yaml.safe_dump(result, sys.stdout, sort_keys=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
