#!/usr/bin/env python3
"""Turns the shipped Kubernetes and compose files into what the container test runs, and
changes nothing but what this machine needs: no registry (the images come from the test's
own Debian base, node_exporter's binary from the host), no cluster (the DaemonSet's pod
template becomes a Pod for podman kube play, on the host's network so that the servers are
reached on 127.0.0.1, each seccompProfile said as podman reads it, and the emptyDir a
directory made as Kubernetes makes it), and no GPU (a fixture PMU directory is mounted in).

  adapt_for_test.py pod MANIFEST POD_NAME software|simulated SCRATCH PORT VIZOZURI
                        SIMULATED_PMU SCENARIO BASE_IMAGE
  adapt_for_test.py compose COMPOSE_FILE SCRATCH PORT BASE_IMAGE
The result goes to standard output."""
import sys

import yaml

EXPORTER = "/usr/bin/prometheus-node-exporter"
DEVICES = "/sys/bus/event_source/devices"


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


def pod(manifest, name, variant, scratch, port, vizozuri, simulated_pmu, scenario, base):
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
            container["image"] = base
            container["command"] = [EXPORTER]
            container["args"] = listen_on(container["args"], port)
            # On the host's network podman would publish the port, and refuses to.
            del container["ports"]
            host_path("exporter", EXPORTER, "File")
            mount("exporter", EXPORTER)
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
        host_path("monitor", vizozuri, "File")
        mount("monitor", "/usr/bin/ViZozuri")
        host_path("simulated-pmu", simulated_pmu, "File")
        mount("simulated-pmu", "/simulated/pmu.so")
        host_path("scenario", scenario, "File")
        mount("scenario", "/simulated/scenario")
        container["env"] = [
            {"name": "LD_PRELOAD", "value": "/simulated/pmu.so"},
            {"name": "SIMULATED_PMU_SCENARIO", "value": "/simulated/scenario"},
        ]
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


def compose(compose_file, scratch, port, base):
    with open(compose_file) as f:
        project = yaml.safe_load(f)
    monitor = project["services"]["vizozuri"]
    monitor["volumes"].append(scratch + "/software:" + DEVICES + ":ro")
    exporter = project["services"]["node-exporter"]
    exporter["image"] = base
    exporter["entrypoint"] = [EXPORTER]
    exporter["volumes"].append(EXPORTER + ":" + EXPORTER + ":ro")
    exporter["ports"] = ["127.0.0.1:%s:9100" % port]
    return project


def main(argv):
    if argv[1:2] == ["pod"] and len(argv) == 11:
        result = pod(*argv[2:])
    elif argv[1:2] == ["compose"] and len(argv) == 6:
        result = compose(*argv[2:])
    else:
        sys.stderr.write(__doc__)
        return 2
    yaml.safe_dump(result, sys.stdout, sort_keys=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
