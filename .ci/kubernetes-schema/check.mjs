// Checks of the objects that deploy/kubernetes builds (the output of
// `kubectl kustomize`, YAML), for .ci/kubernetes:
//
//   check.mjs schema FILE...            every object against the Kubernetes
//                                       API's OpenAPI schema (kubernetes-models)
//   check.mjs restricted FILE           the Deployment's pod template, rule by
//                                       rule, against the "restricted" profile
//   check.mjs service FILE              the Service: UDP port 7, reaching the
//                                       container's port; both families: the
//                                       Service PreferDualStack, the server
//                                       told to listen on "::"
//   check.mjs per-node BASE OVERLAY     the DaemonSet's departures from the
//                                       base's pod: host networking and the
//                                       one capability, nothing else
//   check.mjs image REFERENCE FILE...   every container's image is REFERENCE
//   check.mjs settings FILE KIND        the container's settings, as shell
//                                       assignments, for running it as the
//                                       kubelet would
//   check.mjs break CASE FILE           a broken copy of FILE, on standard output
//
// Each prints one line per object or rule; the exit status is 1 if any fails.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { parseAllDocuments, stringify } from "yaml";

// The schema's Kubernetes version, for the version of kubernetes-models that
// package-lock.json pins; docs/kubernetes.md names it too.
export const schemaPackage = "4.5.1";
export const schemaKubernetes = "v1.33.0";

const require = createRequire(import.meta.url);

function load(file) {
    const objects = [];
    for (const doc of parseAllDocuments(readFileSync(file, "utf8"))) {
        if (doc.errors.length) throw new Error(`${file}: ${doc.errors[0].message}`);
        const object = doc.toJS();
        if (object !== null) objects.push(object);
    }
    return objects;
}

const label = (o) => `${o?.kind ?? "?"}/${o?.metadata?.name ?? "?"}`;
let failed = false;
function report(ok, what, detail = "") {
    if (!ok) failed = true;
    console.log(`${ok ? "ok" : "FAIL"}: ${what}${detail ? ": " + detail : ""}`);
}

async function schema(files) {
    const installed = require("kubernetes-models/package.json").version;
    if (installed !== schemaPackage) {
        report(false, "schema", `kubernetes-models ${installed} is installed, not ${schemaPackage}; run npm ci`);
        return;
    }
    console.log(`schema: Kubernetes ${schemaKubernetes} OpenAPI, from kubernetes-models ${installed}`);
    for (const file of files) {
        const objects = load(file);
        if (!objects.length) report(false, file, "no objects");
        for (const object of objects) {
            const [group, version] = String(object.apiVersion ?? "").includes("/")
                ? object.apiVersion.split("/")
                : [null, object.apiVersion];
            const module = `kubernetes-models/${group ? group + "/" : ""}${version}/${object.kind}`;
            let Model;
            try {
                ({ [object.kind]: Model } = await import(module));
            } catch {
                report(false, label(object), `no schema for apiVersion ${object.apiVersion}, kind ${object.kind}`);
                continue;
            }
            try {
                new Model(object).validate();
                report(true, `${label(object)} (${object.apiVersion}) matches the schema`);
            } catch (error) {
                report(false, `${label(object)} (${object.apiVersion})`, error.message.replace(/\s+/g, " "));
            }
        }
    }
}

const workload = (objects, kind) => {
    const found = objects.filter((o) => o.kind === kind);
    if (found.length !== 1) throw new Error(`want one ${kind}, found ${found.length}`);
    return found[0];
};

// Each rule of the Pod Security Standards' "restricted" profile (with the
// "baseline" rules it includes) that a pod like this one can break, and the
// settings this project adds to it (uid and gid 65532, a read-only root).
// A rule returns "" when the pod keeps it, or what breaks it.
const id = 65532;
const containersOf = (podSpec) => [...(podSpec.initContainers ?? []), ...(podSpec.containers ?? [])];
const baselineCapabilities = new Set(["AUDIT_WRITE", "CHOWN", "DAC_OVERRIDE", "FOWNER", "FSETID", "KILL", "MKNOD",
    "NET_BIND_SERVICE", "SETFCAP", "SETGID", "SETPCAP", "SETUID", "SYS_CHROOT"]);
const safeSysctls = new Set(["kernel.shm_rmid_forced", "net.ipv4.ip_local_port_range", "net.ipv4.tcp_syncookies",
    "net.ipv4.ping_group_range", "net.ipv4.ip_unprivileged_port_start", "net.ipv4.ip_local_reserved_ports",
    "net.ipv4.tcp_keepalive_time", "net.ipv4.tcp_fin_timeout", "net.ipv4.tcp_keepalive_intvl",
    "net.ipv4.tcp_keepalive_probes"]);
const restrictedVolumes = ["configMap", "csi", "downwardAPI", "emptyDir", "ephemeral", "persistentVolumeClaim",
    "projected", "secret"];
// The value that a container runs with: its own, else the pod's.
const both = (podSpec, c, field) => c.securityContext?.[field] ?? podSpec.securityContext?.[field];
// A setting that the pod may give for its containers and each container for
// itself. The admission judges each level that sets it, so that a container's
// value does not excuse the pod's: every value set must be allowed, and where
// required, each container must get one from either level.
const atEachLevel = (podSpec, field, allowed, required) => {
    const bad = [];
    const pod = podSpec.securityContext?.[field];
    if (pod !== undefined && !allowed(pod)) bad.push(`the pod has ${field} ${JSON.stringify(pod)}`);
    for (const c of containersOf(podSpec)) {
        const own = c.securityContext?.[field];
        if (own !== undefined && !allowed(own)) bad.push(`${c.name} has ${field} ${JSON.stringify(own)}`);
        else if (required && own === undefined && pod === undefined) bad.push(`${c.name} has no ${field}`);
    }
    return bad.join("; ");
};
// The settings that both the pod and a container can give.
const podOrContainer = ["runAsNonRoot", "runAsUser", "runAsGroup", "seccompProfile", "seLinuxOptions",
    "appArmorProfile", "windowsOptions"];
const each = (podSpec, test) => containersOf(podSpec).map((c) => test(c)).filter(Boolean).join("; ");
export const rules = {
    "baseline: host namespaces (hostNetwork, hostPID, hostIPC)": (podSpec) =>
        ["hostNetwork", "hostPID", "hostIPC"].filter((f) => podSpec[f] === true).map((f) => `${f}: true`).join(", "),
    "baseline: no privileged container": (podSpec) => each(podSpec, (c) => c.securityContext?.privileged === true && `${c.name} is privileged`),
    "baseline: capabilities added only from the baseline set": (podSpec) => each(podSpec, (c) =>
        (c.securityContext?.capabilities?.add ?? []).filter((a) => !baselineCapabilities.has(a)).map((a) => `${c.name} adds ${a}`).join(", ")),
    "baseline: no hostPath volume": (podSpec) => (podSpec.volumes ?? []).filter((v) => v.hostPath).map((v) => v.name).join(", "),
    "baseline: no host port": (podSpec) => each(podSpec, (c) =>
        (c.ports ?? []).filter((p) => p.hostPort).map((p) => `${c.name} hostPort ${p.hostPort}`).join(", ")),
    "baseline: no unconfined AppArmor, SELinux type or proc mount": (podSpec) => each(podSpec, (c) => {
        const bad = [];
        for (const context of [podSpec.securityContext, c.securityContext]) {
            if (context?.appArmorProfile?.type === "Unconfined") bad.push("AppArmor Unconfined");
            const type = context?.seLinuxOptions?.type;
            if (type && !["container_t", "container_init_t", "container_kvm_t", "container_engine_t"].includes(type)) bad.push(`SELinux type ${type}`);
            if (context?.seLinuxOptions?.user || context?.seLinuxOptions?.role) bad.push("SELinux user or role");
        }
        if (c.securityContext?.procMount && c.securityContext.procMount !== "Default") bad.push(`procMount ${c.securityContext.procMount}`);
        return bad.length ? `${c.name}: ${bad.join(", ")}` : "";
    }),
    "baseline: only safe sysctls": (podSpec) => (podSpec.securityContext?.sysctls ?? []).filter((s) => !safeSysctls.has(s.name)).map((s) => s.name).join(", "),
    "restricted: volumes of the allowed types alone": (podSpec) => (podSpec.volumes ?? [])
        .filter((v) => !Object.keys(v).some((k) => restrictedVolumes.includes(k))).map((v) => v.name).join(", "),
    "restricted: allowPrivilegeEscalation false": (podSpec) => each(podSpec, (c) =>
        c.securityContext?.allowPrivilegeEscalation !== false && `${c.name} has allowPrivilegeEscalation ${c.securityContext?.allowPrivilegeEscalation}`),
    "restricted: runAsNonRoot true": (podSpec) => atEachLevel(podSpec, "runAsNonRoot", (v) => v === true, true),
    "restricted: runAsUser not 0": (podSpec) => atEachLevel(podSpec, "runAsUser", (v) => v !== 0, false),
    "restricted: seccompProfile RuntimeDefault or Localhost": (podSpec) =>
        atEachLevel(podSpec, "seccompProfile", (v) => ["RuntimeDefault", "Localhost"].includes(v?.type), true),
    "restricted: capabilities drop ALL": (podSpec) => each(podSpec, (c) =>
        !(c.securityContext?.capabilities?.drop ?? []).includes("ALL") && `${c.name} does not drop ALL`),
    "restricted: capabilities add NET_BIND_SERVICE at most": (podSpec) => each(podSpec, (c) =>
        (c.securityContext?.capabilities?.add ?? []).filter((a) => a !== "NET_BIND_SERVICE").map((a) => `${c.name} adds ${a}`).join(", ")),
    "this image: uid and gid 65532": (podSpec) => each(podSpec, (c) =>
        (both(podSpec, c, "runAsUser") !== id || both(podSpec, c, "runAsGroup") !== id) &&
        `${c.name} runs as ${both(podSpec, c, "runAsUser")}:${both(podSpec, c, "runAsGroup")}`),
    "this image: readOnlyRootFilesystem true": (podSpec) => each(podSpec, (c) =>
        c.securityContext?.readOnlyRootFilesystem !== true && `${c.name} has a writable root`),
    "this image: CPU and memory requested and limited": (podSpec) => each(podSpec, (c) =>
        !["requests", "limits"].every((k) => c.resources?.[k]?.cpu && c.resources?.[k]?.memory) && `${c.name} lacks some`),
    "this project: each security setting at one level, the pod's or the container's": (podSpec) => each(podSpec, (c) =>
        podOrContainer.filter((f) => c.securityContext?.[f] !== undefined && podSpec.securityContext?.[f] !== undefined)
            .map((f) => `${f} in the pod and in ${c.name}`).join(", ")),
};

function restricted(file) {
    const podSpec = admitted(workload(load(file), "Deployment").spec.template).spec;
    for (const [rule, test] of Object.entries(rules)) {
        const broken = test(podSpec);
        report(!broken, rule, broken);
    }
}

function service(file) {
    const objects = load(file);
    const svc = workload(objects, "Service");
    const workloads = objects.filter((o) => o.spec?.template);
    if (workloads.length !== 1) throw new Error(`want one workload beside the Service, found ${workloads.length}`);
    const pod = workloads[0].spec.template;
    const port = (svc.spec?.ports ?? []).find((p) => p.port === 7);
    report(Boolean(port), `${label(svc)} has port 7`, port ? "" : `its ports: ${JSON.stringify(svc.spec?.ports ?? [])}`);
    if (!port) return;
    report(port.protocol === "UDP", `${label(svc)} port 7 is UDP`, port.protocol);
    const selector = svc.spec?.selector ?? {};
    const labels = pod.metadata?.labels ?? {};
    const selects = Object.keys(selector).length > 0 && Object.entries(selector).every(([k, v]) => labels[k] === v);
    report(selects, `${label(svc)} selects the pods`, JSON.stringify(selector));
    const container = pod.spec.containers[0];
    const target = (container.ports ?? []).find((p) =>
        typeof port.targetPort === "string" ? p.name === port.targetPort : p.containerPort === (port.targetPort ?? port.port));
    report(Boolean(target) && target.protocol === "UDP" && String(target.containerPort) === String(container.args?.[0]),
        `${label(svc)} port 7 reaches the container's port ${target?.containerPort}/${target?.protocol}, which the server is told to serve (args ${JSON.stringify(container.args)})`);
    // Both families, on a cluster of one or of two: the Service takes an
    // address of each family the cluster has, and the server's one socket on
    // "::" answers IPv4 and IPv6 senders alike.
    const policy = svc.spec?.ipFamilyPolicy;
    report(policy === "PreferDualStack", `${label(svc)} has ipFamilyPolicy PreferDualStack`, policy === "PreferDualStack" ? "" : `it has ${policy}`);
    const address = container.args?.[1];
    report(address === "::", `${label(workloads[0])} listens on "::", for both families`,
        address === "::" ? "" : `its address argument is ${JSON.stringify(address)} (args ${JSON.stringify(container.args)})`);
}

// The paths at which two values differ.
function differences(a, b, path = "") {
    if (JSON.stringify(a) === JSON.stringify(b)) return [];
    if (a && b && typeof a === "object" && typeof b === "object" && Array.isArray(a) === Array.isArray(b)) {
        const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
        return [...keys].flatMap((k) => differences(a[k], b[k], `${path}.${k}`));
    }
    return [`${path.slice(1)}: ${JSON.stringify(a)} -> ${JSON.stringify(b)}`];
}

// A pod template as the API server admits it: on the host's network, each
// container port's hostPort is set to the port itself, where it is not given.
function admitted(template) {
    const copy = structuredClone(template);
    if (copy.spec.hostNetwork === true) {
        for (const c of containersOf(copy.spec)) {
            for (const p of c.ports ?? []) p.hostPort ??= p.containerPort;
        }
    }
    return copy;
}

function perNode(baseFile, overlayFile) {
    const base = admitted(workload(load(baseFile), "Deployment").spec.template);
    const overlay = admitted(workload(load(overlayFile), "DaemonSet").spec.template);
    // What the overlay may change, and to what: host networking, with the
    // host port that comes with it, and the one capability with the port it
    // is for.
    const allowed = new Map([
        ["spec.hostNetwork", "undefined -> true"],
        ["spec.containers.0.ports.0.hostPort", "undefined -> 7"],
        ["spec.containers.0.securityContext.capabilities.add", 'undefined -> ["NET_BIND_SERVICE"]'],
        ["spec.containers.0.args.0", '"7777" -> "7"'],
        ["spec.containers.0.ports.0.containerPort", "7777 -> 7"],
    ]);
    const found = differences(base, overlay);
    for (const difference of found) {
        const [path, change] = difference.split(/: (.*)/s);
        report(allowed.get(path) === change, `departure ${difference}`, allowed.has(path) ? "" : "not allowed");
    }
    const missing = [...allowed.keys()].filter((path) => !found.some((d) => d.startsWith(path + ":")));
    report(!missing.length, "the departures are those listed: host networking and its host port, NET_BIND_SERVICE for port 7",
        missing.join(", "));
    // Of the profile's rules, host networking alone is broken, with the host
    // port that it brings.
    const expectedBreaks = {
        "baseline: host namespaces (hostNetwork, hostPID, hostIPC)": "hostNetwork: true",
        "baseline: no host port": "udp-echo hostPort 7",
    };
    for (const [rule, test] of Object.entries(rules)) {
        const broken = test(overlay.spec);
        const expected = expectedBreaks[rule] ?? "";
        report(broken === expected, `${rule}: ${broken ? "broken (" + broken + "), as listed" : "kept"}`,
            broken === expected ? "" : `want ${expected || "kept"}`);
    }
}

function image(reference, files) {
    for (const file of files) {
        for (const object of load(file)) {
            for (const c of containersOf(object.spec?.template?.spec ?? {})) {
                report(c.image === reference, `${label(object)} container ${c.name} runs ${c.image}`,
                    c.image === reference ? "" : `the image build tags ${reference}`);
            }
        }
    }
}

// A quantity of memory ("16Mi", "8M", "1048576") in bytes.
const units = { "": 1, k: 1e3, M: 1e6, G: 1e9, Ki: 1024, Mi: 1024 ** 2, Gi: 1024 ** 3 };
function bytes(quantity) {
    const [, number, unit] = /^([0-9]+)(|k|M|G|Ki|Mi|Gi)$/.exec(String(quantity ?? "")) ?? [];
    if (number === undefined) throw new Error(`memory quantity ${quantity} not understood`);
    return Number(number) * units[unit];
}
const shellWord = (s) => `'${String(s).replace(/'/g, "'\\''")}'`;
function settings(file, kind) {
    const podSpec = workload(load(file), kind).spec.template.spec;
    const c = podSpec.containers[0];
    const lines = {
        uid: both(podSpec, c, "runAsUser"),
        gid: both(podSpec, c, "runAsGroup"),
        non_root: both(podSpec, c, "runAsNonRoot") === true,
        no_new_privileges: c.securityContext?.allowPrivilegeEscalation === false,
        read_only_root: c.securityContext?.readOnlyRootFilesystem === true,
        drops_all: (c.securityContext?.capabilities?.drop ?? []).includes("ALL"),
        host_network: podSpec.hostNetwork === true,
        memory_limit: bytes(c.resources?.limits?.memory),
    };
    for (const [k, v] of Object.entries(lines)) console.log(`${k}=${shellWord(v)}`);
    console.log(`args=(${(c.args ?? []).map(shellWord).join(" ")})`);
    console.log(`capabilities=(${(c.securityContext?.capabilities?.add ?? []).map(shellWord).join(" ")})`);
}

// Broken copies, for the test of the checks themselves.
const breakers = {
    "port-string": (o) => o.kind === "Service" && (o.spec.ports[0].port = "7"),
    "protocol-UPD": (o) => o.kind === "Service" && (o.spec.ports[0].protocol = "UPD"),
    "service-port-missing": (o) => o.kind === "Service" && delete o.spec.ports[0].port,
    "container-port-string": (o) => o.spec?.template && (o.spec.template.spec.containers[0].ports[0].containerPort = "7777"),
    "service-no-ports": (o) => o.kind === "Service" && delete o.spec.ports,
    "runs-as-root": (o) => o.spec?.template && (o.spec.template.spec.containers[0].securityContext.runAsUser = 0),
    // The pod's level set against the profile, the container's set to what
    // the profile wants: the container's value must not hide the pod's.
    "pod-not-non-root": (o) => o.spec?.template && (o.spec.template.spec.securityContext.runAsNonRoot = false,
        o.spec.template.spec.containers[0].securityContext.runAsNonRoot = true),
    "pod-runs-as-root": (o) => o.spec?.template && (o.spec.template.spec.securityContext.runAsUser = 0,
        o.spec.template.spec.containers[0].securityContext.runAsUser = id),
    "pod-seccomp-unconfined": (o) => o.spec?.template && (o.spec.template.spec.securityContext.seccompProfile = { type: "Unconfined" },
        o.spec.template.spec.containers[0].securityContext.seccompProfile = { type: "RuntimeDefault" }),
    "set-at-both-levels": (o) => o.spec?.template &&
        (o.spec.template.spec.containers[0].securityContext.runAsGroup = o.spec.template.spec.securityContext.runAsGroup),
    "privilege-escalation": (o) => o.spec?.template && (o.spec.template.spec.containers[0].securityContext.allowPrivilegeEscalation = true),
    "keeps-capabilities": (o) => o.spec?.template && delete o.spec.template.spec.containers[0].securityContext.capabilities.drop,
    "writable-root": (o) => o.spec?.template && delete o.spec.template.spec.containers[0].securityContext.readOnlyRootFilesystem,
    "adds-sys-admin": (o) => o.spec?.template && o.spec.template.spec.containers[0].securityContext.capabilities.add?.push("SYS_ADMIN"),
    "host-pid": (o) => o.spec?.template && (o.spec.template.spec.hostPID = true),
    "other-image": (o) => o.spec?.template && (o.spec.template.spec.containers[0].image += "-other"),
    // Both families: a Service of the cluster's first family alone, a policy
    // the API does not know, a pod on IPv4 alone.
    "single-stack-service": (o) => o.kind === "Service" && delete o.spec.ipFamilyPolicy,
    "ip-family-policy-typo": (o) => o.kind === "Service" && (o.spec.ipFamilyPolicy = "PreferDualstack"),
    "address-dropped": (o) => o.spec?.template && o.spec.template.spec.containers[0].args.splice(1),
    "address-ipv4-any": (o) => o.spec?.template && (o.spec.template.spec.containers[0].args[1] = "0.0.0.0"),
};
function breakCopy(name, file) {
    const breaker = breakers[name];
    if (!breaker) throw new Error(`no broken copy named ${name}; there are ${Object.keys(breakers).join(", ")}`);
    const objects = load(file);
    const before = JSON.stringify(objects);
    objects.forEach((o) => breaker(o));
    if (JSON.stringify(objects) === before) throw new Error(`${name} changed nothing in ${file}`);
    process.stdout.write(objects.map((o) => stringify(o)).join("---\n"));
}

const [command, ...rest] = process.argv.slice(2);
try {
    switch (command) {
        case "schema": await schema(rest); break;
        case "restricted": restricted(rest[0]); break;
        case "service": service(rest[0]); break;
        case "per-node": perNode(rest[0], rest[1]); break;
        case "image": image(rest[0], rest.slice(1)); break;
        case "settings": settings(rest[0], rest[1]); break;
        case "break": breakCopy(rest[0], rest[1]); break;
        default: throw new Error(`unknown command ${command}`);
    }
} catch (error) {
    console.log(`FAIL: ${error.message}`);
    failed = true;
}
process.exit(failed ? 1 : 0);
