// Checks of the objects that deploy/kubernetes builds (the output of
// `kubectl kustomize`, YAML), for .ci/kubernetes:
//
//   check.mjs schema FILE...            every object against the Kubernetes
//                                       API's OpenAPI schema (kubernetes-models),
//                                       strictly: no field that the schema does
//                                       not know, none given twice
//   check.mjs sources FILE...           the kustomizations' own files: no
//                                       field given twice
//   check.mjs restricted FILE           the Deployment's pod template, rule by
//                                       rule, against the "restricted" profile
//                                       and this project's own rules; the
//                                       Deployment runs at least one replica
//   check.mjs service FILE              each Service: UDP port 7, selecting the
//                                       pods, reaching the container's UDP
//                                       port, which the server is told to
//                                       serve; both families: the Service
//                                       PreferDualStack, the server told to
//                                       listen on "::"
//   check.mjs per-node BASE OVERLAY     the DaemonSet's departures from the
//                                       base's pod: host networking and the
//                                       one capability, nothing else
//   check.mjs job JOB SERVER            the probe's Job (JOB) beside the
//                                       server's objects (SERVER): its pod
//                                       as the server's, a Job that runs once
//                                       within its deadline, and a probe
//                                       with a count, a deadline and a loss
//                                       threshold, of a Service of SERVER's
//                                       at the right port, whose pods no
//                                       Service selects
//   check.mjs target JOB SERVER         what the probe asks for, as shell
//                                       assignments, for running it against
//                                       the server as the cluster would
//   check.mjs monitor MONITOR SERVER    the monitor's Deployment (MONITOR)
//                                       beside the server's objects: its pod
//                                       as the server's, one replica, a probe
//                                       that runs without end and serves
//                                       /metrics on the pod's addresses at
//                                       its declared port, which the scrape
//                                       annotations and the kubelet's probes
//                                       name, of Services of SERVER's at the
//                                       right ports, whose pods no Service
//                                       selects
//   check.mjs monitor-target MONITOR SERVER
//                                       what the monitor asks for, as shell
//                                       assignments, for running it against
//                                       the server as the cluster would
//   check.mjs image REFERENCE FILE...   every container's image is REFERENCE
//   check.mjs settings FILE KIND        the container's settings, as shell
//                                       assignments, for running it as the
//                                       kubelet would
//   check.mjs break CASE FILE           a broken copy of FILE, on standard output
//
// Each prints one line per object or rule; the exit status is 1 if any fails.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import ts from "typescript";
import { parseAllDocuments, stringify } from "yaml";

// The schema's Kubernetes version, for the version of kubernetes-models that
// package-lock.json pins; docs/kubernetes.md names it too.
export const schemaPackage = "4.5.1";
export const schemaKubernetes = "v1.33.0";

const require = createRequire(import.meta.url);

// A field given twice is refused, as the API server's strict field
// validation refuses it (yaml's default, uniqueKeys, makes it a parse error).
function load(file) {
    const objects = [];
    for (const doc of parseAllDocuments(readFileSync(file, "utf8"))) {
        if (doc.errors.length) throw new Error(`${file}: ${doc.errors[0].message.replace(/\s+/g, " ")}`);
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

// The fields the schema knows. The models' validators, compiled from the
// API's OpenAPI schema, let any other field through, as the API server does
// only with field validation off; their type declarations, generated from the
// same schema, list every field of every object. TypeScript's checker reads
// them, and unknownFields walks an object along its kind's declaration,
// naming each field that the declaration lacks, as the API server with
// fieldValidation=Strict refuses it.
const modelsDir = dirname(require.resolve("kubernetes-models/package.json"));
const declarationOf = (group, version, kind) => join(modelsDir, ...(group ? [group] : []), version, `${kind}.d.ts`);
let declarations;
function declaredType(group, version, kind) {
    const file = declarationOf(group, version, kind);
    declarations ??= new Map();
    if (!declarations.has(file)) {
        const program = ts.createProgram([file], { noEmit: true, skipLibCheck: true, types: [] });
        const checker = program.getTypeChecker();
        const exports = checker.getExportsOfModule(checker.getSymbolAtLocation(program.getSourceFile(file)));
        const symbol = exports.find((s) => s.name === `I${kind}`);
        if (!symbol) throw new Error(`${file} declares no I${kind}`);
        const target = symbol.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(symbol) : symbol;
        declarations.set(file, { checker, type: checker.getDeclaredTypeOfSymbol(target) });
    }
    return declarations.get(file);
}
function unknownFields(checker, value, declared, path, found = []) {
    if (value === null || typeof value !== "object") return found;
    let type = checker.getNonNullableType(declared);
    // A value of several forms (a quantity, a port by number or by name):
    // its one form that is an object, if any.
    if (type.isUnion()) {
        const objects = type.types.filter((t) => t.flags & ts.TypeFlags.Object);
        if (objects.length !== 1) return found;
        type = objects[0];
    }
    if (Array.isArray(value)) {
        // The validators refuse an array where the schema has none.
        if (checker.isArrayType(type)) {
            const element = checker.getTypeArguments(type)[0];
            value.forEach((v, i) => unknownFields(checker, v, element, `${path}[${i}]`, found));
        }
        return found;
    }
    const properties = checker.getPropertiesOfType(type);
    const [index] = checker.getIndexInfosOfType(type);
    for (const [key, v] of Object.entries(value)) {
        const at = path ? `${path}.${key}` : key;
        const property = properties.find((p) => p.name === key);
        if (property) unknownFields(checker, v, checker.getTypeOfSymbol(property), at, found);
        // A map (labels, resources): any key, each value of the map's type.
        else if (index) unknownFields(checker, v, index.type, at, found);
        else if (properties.length) found.push(at);
    }
    return found;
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
            } catch (error) {
                report(false, `${label(object)} (${object.apiVersion})`, error.message.replace(/\s+/g, " "));
                continue;
            }
            const { checker, type } = declaredType(group, version, object.kind);
            const unknown = unknownFields(checker, object, type, "");
            report(!unknown.length, `${label(object)} (${object.apiVersion}) matches the schema, strictly`,
                unknown.map((f) => `unknown field ${f}`).join(", "));
        }
    }
}

// The kustomizations' own files: an older kustomize keeps the last of two
// values given for one field, so that the API server never sees the first.
function sources(files) {
    for (const file of files) {
        try {
            load(file);
            report(true, `${file}: no field given twice`);
        } catch (error) {
            report(false, "no field given twice", error.message);
        }
    }
}

const workload = (objects, kind) => {
    const found = objects.filter((o) => o.kind === kind);
    if (found.length !== 1) throw new Error(`want one ${kind}, found ${found.length}`);
    return found[0];
};

// A quantity of memory ("16Mi", "8M", "1048576") in bytes.
const units = { "": 1, k: 1e3, M: 1e6, G: 1e9, Ki: 1024, Mi: 1024 ** 2, Gi: 1024 ** 3 };
function bytes(quantity) {
    const [, number, unit] = /^([0-9]+)(|k|M|G|Ki|Mi|Gi)$/.exec(String(quantity ?? "")) ?? [];
    if (number === undefined) throw new Error(`memory quantity ${quantity} not understood`);
    return Number(number) * units[unit];
}
// A quantity of CPU ("100m", "1", "0.5") in CPUs.
function cpus(quantity) {
    const [, number, milli] = /^([0-9]+(?:\.[0-9]+)?)(m?)$/.exec(String(quantity ?? "")) ?? [];
    if (number === undefined) throw new Error(`CPU quantity ${quantity} not understood`);
    return Number(number) / (milli ? 1000 : 1);
}
const quantityOf = { cpu: cpus, memory: bytes };

// The server's command line: its options, each with its value, come first,
// then the port and the address.
const serverOptions = new Set(["--log", "--workers"]);
function serverArguments(args = []) {
    const options = {};
    let i = 0;
    for (; i < args.length && serverOptions.has(args[i]); i += 2) options[args[i].slice(2)] = args[i + 1];
    return { options, port: args[i], address: args[i + 1] };
}

// The memory limit holds the runtime's start and then the server with its
// socket's buffers: 16 MiB with one worker, as the base's deployment.yaml
// measures and reasons it. Each further worker adds its resident memory
// (72 KiB, measured at rest from 1 to 256 workers) and its socket's receive
// buffer (rmem_default, 208 KiB), which a flood fills and which cgroup v2
// charges to the pod. `auto` starts one worker for each CPU of the limit (the
// cgroup's CPU quota), rounded up, at most 256.
const oneWorkerMemory = 16 * units.Mi;
const furtherWorkerMemory = (72 + 208) * units.Ki;
const mostWorkers = 256;
function workersOf(c) {
    const count = serverArguments(c.args).options.workers;
    if (count === undefined) return 1;
    if (count === "auto") return Math.min(mostWorkers, Math.max(1, Math.ceil(cpus(c.resources?.limits?.cpu))));
    return Number(count);
}
const memoryNeeded = (c) => oneWorkerMemory + (workersOf(c) - 1) * furtherWorkerMemory;

// What the kubelet does when no imagePullPolicy is given: Always for an image
// with no tag or the tag "latest", IfNotPresent otherwise.
const pullPolicy = (c) => c.imagePullPolicy ?? (/(:[^/:]+|@sha256:[0-9a-f]+)$/.test(c.image) && !/:latest$/.test(c.image)
    ? "IfNotPresent" : "Always");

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
    // The server needs nothing of the API: a token in the pod is a credential
    // for whoever takes the server over.
    "this project: no service account token": (podSpec) => podSpec.automountServiceAccountToken !== false &&
        `automountServiceAccountToken is ${podSpec.automountServiceAccountToken}, not false`,
    "this project: no process namespace shared between containers": (podSpec) =>
        podSpec.shareProcessNamespace === true && "shareProcessNamespace: true",
    // A Localhost profile is a file under the kubelet's seccomp folder on
    // every node, which these manifests cannot put there: the container would
    // not start.
    "this project: seccompProfile RuntimeDefault, since no node holds a profile of ours": (podSpec) =>
        atEachLevel(podSpec, "seccompProfile", (v) => v?.type === "RuntimeDefault", false),
    // A terminal joins standard error to standard output, where `kubectl
    // logs` then cannot tell the failure reports apart, and makes the log a
    // terminal's, written line by line.
    "this project: no terminal and no standard input": (podSpec) => each(podSpec, (c) =>
        ["tty", "stdin", "stdinOnce"].filter((f) => c[f] === true).map((f) => `${c.name} has ${f}: true`).join(", ")),
    // A localhost/ image is one the nodes hold and no registry serves.
    "this image: a local image, never pulled": (podSpec) => each(podSpec, (c) =>
        c.image?.startsWith("localhost/") && pullPolicy(c) === "Always" &&
        `${c.name} would pull ${c.image} (imagePullPolicy ${c.imagePullPolicy ?? "Always, by default for its tag"})`),
    "this project: each limit above zero, each request within its limit": (podSpec) => each(podSpec, (c) =>
        Object.entries(quantityOf).flatMap(([resource, quantity]) => {
            const limit = c.resources?.limits?.[resource];
            const request = c.resources?.requests?.[resource];
            if (limit === undefined) return [];
            if (quantity(limit) <= 0) return [`${c.name}'s ${resource} limit ${limit} is not above zero`];
            if (request !== undefined && quantity(request) > quantity(limit))
                return [`${c.name}'s ${resource} request ${request} is above its limit ${limit}`];
            return [];
        }).join(", ")),
    "this project: a memory limit that holds the runtime's start and the server's workers": (podSpec) => each(podSpec, (c) => {
        const limit = c.resources?.limits?.memory;
        return limit !== undefined && bytes(limit) < memoryNeeded(c) &&
            `${c.name}'s memory limit ${limit} is below the ${memoryNeeded(c)} bytes that the runtime's start and ${workersOf(c)} worker(s) need`;
    }),
};
// A rule that cannot read a value (a quantity it does not understand) breaks.
const judge = (test, podSpec) => {
    try {
        return test(podSpec) || "";
    } catch (error) {
        return error.message;
    }
};

// What a workload's selector leaves out of its own pod template's labels:
// the API server refuses a Deployment or a DaemonSet whose selector does not
// select its template, and one whose selector is empty.
function unselectedTemplate(object) {
    const selector = object.spec?.selector ?? {};
    const labels = object.spec?.template?.metadata?.labels ?? {};
    const matchLabels = selector.matchLabels ?? {};
    const expressions = selector.matchExpressions ?? [];
    if (!Object.keys(matchLabels).length && !expressions.length) return "its selector is empty";
    const holds = {
        In: (e) => (e.values ?? []).includes(labels[e.key]),
        NotIn: (e) => !(e.values ?? []).includes(labels[e.key]),
        Exists: (e) => e.key in labels,
        DoesNotExist: (e) => !(e.key in labels),
    };
    const unmet = [
        ...Object.entries(matchLabels).filter(([k, v]) => labels[k] !== v).map(([k, v]) => `${k}=${v}`),
        ...expressions.filter((e) => !(holds[e.operator] ?? (() => false))(e)).map((e) => `${e.key} ${e.operator} ${JSON.stringify(e.values ?? [])}`),
    ];
    return unmet.length ? `its selector asks ${unmet.join(", ")}, the template's labels ${JSON.stringify(labels)}` : "";
}
const reportSelector = (object) => {
    const unselected = unselectedTemplate(object);
    report(!unselected, `${label(object)}'s selector selects its pod template`, unselected);
};

function restricted(file) {
    const deployment = workload(load(file), "Deployment");
    reportSelector(deployment);
    const podSpec = admitted(deployment.spec.template).spec;
    for (const [rule, test] of Object.entries(rules)) {
        const broken = judge(test, podSpec);
        report(!broken, rule, broken);
    }
    // Unset, the API server makes it 1.
    const replicas = deployment.spec.replicas ?? 1;
    report(Number.isInteger(replicas) && replicas >= 1, "this project: the Deployment runs at least one replica",
        replicas >= 1 ? "" : `replicas: ${replicas}`);
}

// Each Service of the file (the per-node overlay adds a headless one) is
// held to the same rules against the one workload beside them.
function service(file) {
    const objects = load(file);
    const services = objects.filter((o) => o.kind === "Service");
    if (!services.length) throw new Error("want a Service, found none");
    const workloads = objects.filter((o) => o.spec?.template);
    if (workloads.length !== 1) throw new Error(`want one workload beside the Services, found ${workloads.length}`);
    for (const svc of services) serviceOf(svc, workloads[0]);
}

// The container port that a Service's port reaches, if any.
const targetOf = (port, container) => (container.ports ?? []).find((p) =>
    typeof port.targetPort === "string" ? p.name === port.targetPort : p.containerPort === (port.targetPort ?? port.port));

function serviceOf(svc, workloadObject) {
    const workloads = [workloadObject];
    const pod = workloadObject.spec.template;
    const port = (svc.spec?.ports ?? []).find((p) => p.port === 7);
    report(Boolean(port), `${label(svc)} has port 7`, port ? "" : `its ports: ${JSON.stringify(svc.spec?.ports ?? [])}`);
    if (!port) return;
    // Unset, a port's protocol is TCP.
    const protocol = (p) => p.protocol ?? "TCP (unset)";
    report(port.protocol === "UDP", `${label(svc)} port 7 is UDP`, port.protocol === "UDP" ? "" : `it is ${protocol(port)}`);
    // A Service with no selector selects no pod at all.
    const selector = svc.spec?.selector ?? {};
    const labels = pod.metadata?.labels ?? {};
    const selects = Object.keys(selector).length > 0 && Object.entries(selector).every(([k, v]) => labels[k] === v);
    report(selects, `${label(svc)} selects the pods`,
        selects ? "" : `its selector ${JSON.stringify(selector)}, the pods' labels ${JSON.stringify(labels)}`);
    const container = pod.spec.containers[0];
    const target = targetOf(port, container);
    report(Boolean(target), `${label(svc)} port 7's target is a port of the container`,
        target ? "" : `targetPort ${JSON.stringify(port.targetPort)}, the container's ports ${JSON.stringify(container.ports ?? [])}`);
    if (!target) return;
    report(target.protocol === "UDP", `${label(svc)} port 7 reaches the container's port ${target.containerPort}, a UDP one`,
        target.protocol === "UDP" ? "" : `it is ${protocol(target)}`);
    const server = serverArguments(container.args);
    report(String(target.containerPort) === String(server.port),
        `${label(workloads[0])}'s server is told to serve the container's port ${target.containerPort}`,
        String(target.containerPort) === String(server.port) ? "" : `it is told port ${server.port} (args ${JSON.stringify(container.args)})`);
    // Both families, on a cluster of one or of two: the Service takes an
    // address of each family the cluster has, and the server's one socket on
    // "::" answers IPv4 and IPv6 senders alike.
    const policy = svc.spec?.ipFamilyPolicy;
    report(policy === "PreferDualStack", `${label(svc)} has ipFamilyPolicy PreferDualStack`, policy === "PreferDualStack" ? "" : `it has ${policy}`);
    const { address } = server;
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
    const daemonSet = workload(load(overlayFile), "DaemonSet");
    reportSelector(daemonSet);
    const overlay = admitted(daemonSet.spec.template);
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
        const broken = judge(test, overlay.spec);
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

// The probe's command line: the options that take a value, the flags (alone
// or several after one dash), then the host and the port, 7 unless given.
const probeValueOptions = new Set(["-c", "-i", "-w", "-W", "-s", "-M", "--flows", "--window", "--threads", "--tos",
    "--source", "--source-port", "--max-loss", "--metrics", "--resolve-every", "--buckets"]);
const probeFlags = new Set(["-4", "-6", "-a", "-f", "-q", "--json"]);
function probeArguments(args = []) {
    const options = {};
    const flags = new Set();
    const operands = [];
    for (let i = 0; i < args.length; i++) {
        const a = String(args[i]);
        const [name, value] = a.startsWith("--") && a.includes("=") ? [a.slice(0, a.indexOf("=")), a.slice(a.indexOf("=") + 1)] : [a];
        if (probeValueOptions.has(name)) options[name] = value ?? args[++i];
        else if (probeFlags.has(a)) flags.add(a);
        else if (/^-[46afq]+$/.test(a)) for (const f of a.slice(1)) flags.add(`-${f}`);
        else if (/^-[ciwWsM]./.test(a)) options[a.slice(0, 2)] = a.slice(2);
        else operands.push(a);
    }
    return { options, flags, host: operands[0], port: operands[1] ?? "7", operands };
}

// A probe's Job, beside the server's objects. The probe's pod keeps the
// rules of the server's pod, but for those about the server alone; the
// memory it needs is its own (job.yaml says why 16 MiB).
const probeCommand = ["/udp-echo-probe"];
const probeMemory = 16 * units.Mi;
// The probe takes 64 addresses at most: with -a, an address that answers
// nothing is 1/64 of the datagrams at least.
const mostAddresses = 64;
// The server withholds its replies to the ports below 1024.
const lowestAnsweredPort = 1024;
const serverOnlyRules = new Set(["this project: a memory limit that holds the runtime's start and the server's workers"]);
// The Service of the server's objects that the probe names, by its name or
// a longer name of it (NAME.NAMESPACE.svc...).
const probedService = (services, host) => services.find((svc) => host === svc.metadata.name ||
    String(host ?? "").startsWith(`${svc.metadata.name}.`));
const seconds = (value) => (value === undefined || !/^[0-9]+(\.[0-9]+)?$/.test(String(value)) ? NaN : Number(value));

// The probe's own bound, in seconds: its deadline (-w) and the wait for the
// last echo (-W, a second unless given).
function probeBound(args) {
    const probe = probeArguments(args);
    return seconds(probe.options["-w"]) + (probe.options["-W"] === undefined ? 1 : seconds(probe.options["-W"]));
}

function jobRules(job, serverObjects) {
    const podSpec = job.spec?.template?.spec ?? {};
    const containers = podSpec.containers ?? [];
    const c = containers[0] ?? {};
    const probe = probeArguments(c.args);
    const services = serverObjects.filter((o) => o.kind === "Service");
    const workloads = serverObjects.filter((o) => o.spec?.template);
    const svc = probedService(services, probe.host);
    const servicePort = (svc?.spec?.ports ?? []).find((p) => String(p.port) === String(probe.port));
    const headless = svc?.spec?.clusterIP === "None";
    const podPorts = workloads.flatMap((w) => (svc?.spec?.ports ?? []).map((p) => targetOf(p, w.spec.template.spec.containers[0])))
        .filter(Boolean).map((p) => String(p.containerPort));
    const count = probe.options["-c"];
    const deadline = seconds(probe.options["-w"]);
    const wait = probe.options["-W"] === undefined ? 1 : seconds(probe.options["-W"]);
    const maxLoss = seconds(probe.options["--max-loss"]);
    const labels = job.spec?.template?.metadata?.labels ?? {};
    const selects = (selector) => Object.keys(selector ?? {}).length > 0 &&
        Object.entries(selector).every(([k, v]) => labels[k] === v);
    return {
        "the probe: a bounded count (-c)": () => !/^[1-9][0-9]*$/.test(String(count ?? "")) && `-c ${count}`,
        "the probe: a deadline (-w)": () => !(deadline > 0) && `-w ${probe.options["-w"]}`,
        "the probe: a loss threshold (--max-loss)": () => !(maxLoss >= 0 && maxLoss <= 100) &&
            `--max-loss ${probe.options["--max-loss"]}`,
        "the probe: a source port that the server answers (1024 and above), or the system's": () => {
            const port = probe.options["--source-port"];
            return port !== undefined && !(Number(port) >= lowestAnsweredPort) && `--source-port ${port}`;
        },
        "the probe: it probes a Service of the server's, by its name": () => !svc &&
            `it probes ${probe.host}; the Services are ${services.map((x) => x.metadata.name).join(", ")}`,
        // A Service's cluster address is one address; a headless Service's
        // name gives each pod's.
        "the probe: -a with a headless Service alone, and a headless Service with -a": () => svc &&
            (probe.flags.has("-a") !== headless) &&
            (headless ? `${svc.metadata.name} is headless, and the probe lacks -a` : `-a, but ${svc.metadata.name} has a cluster address`),
        "the probe: the Service's UDP port, or the pods' for a headless Service": () => {
            if (!svc) return "";
            if (headless) return !podPorts.includes(String(probe.port)) && `port ${probe.port}; the pods serve ${podPorts.join(", ")}`;
            return !(servicePort && servicePort.protocol === "UDP") &&
                `port ${probe.port}; the Service's UDP ports: ${(svc.spec?.ports ?? []).filter((p) => p.protocol === "UDP").map((p) => p.port).join(", ")}`;
        },
        [`the probe: with -a, --max-loss below 100/${mostAddresses}%, so that one silent address fails the Job`]: () =>
            probe.flags.has("-a") && !(maxLoss < 100 / mostAddresses) && `--max-loss ${probe.options["--max-loss"]}`,
        "a Job: its pod restarts Never or OnFailure": () => !["Never", "OnFailure"].includes(podSpec.restartPolicy) &&
            `restartPolicy ${podSpec.restartPolicy}`,
        // A retry would pass a path that fails one run in two.
        "a Job: backoffLimit 0, so that the probe's failure is the Job's": () => job.spec?.backoffLimit !== 0 &&
            `backoffLimit ${job.spec?.backoffLimit} (unset, 6)`,
        "a Job: activeDeadlineSeconds, above the probe's own bound (-w plus -W)": () => {
            const limit = job.spec?.activeDeadlineSeconds;
            if (limit === undefined) return "no activeDeadlineSeconds";
            return !(limit > deadline + wait) && `activeDeadlineSeconds ${limit} is not above -w ${deadline} plus -W ${wait}`;
        },
        "a Job: its containers declare no ports": () => containers.filter((x) => (x.ports ?? []).length)
            .map((x) => `${x.name} declares ${JSON.stringify(x.ports)}`).join(", "),
        "a Job: each container runs the probe, beside the image's entrypoint": () => containers
            .filter((x) => JSON.stringify(x.command) !== JSON.stringify(probeCommand))
            .map((x) => `${x.name} runs ${x.command ? JSON.stringify(x.command) : "the image's entrypoint, the server"}`).join(", "),
        "no Service selects the probe's pods": () => services.filter((x) => selects(x.spec?.selector))
            .map((x) => `${x.metadata.name} selects ${JSON.stringify(labels)}`).join(", "),
        "this project: a memory limit that holds the runtime's start and the probe": () => containers
            .filter((x) => x.resources?.limits?.memory !== undefined && bytes(x.resources.limits.memory) < probeMemory)
            .map((x) => `${x.name}'s memory limit ${x.resources.limits.memory} is below ${probeMemory} bytes`).join(", "),
    };
}

function job(jobFile, serverFile) {
    const j = workload(load(jobFile), "Job");
    const serverObjects = load(serverFile);
    const podSpec = j.spec.template.spec;
    for (const [rule, test] of Object.entries(rules)) {
        if (serverOnlyRules.has(rule)) continue;
        const broken = judge(test, podSpec);
        report(!broken, rule, broken);
    }
    for (const [rule, test] of Object.entries(jobRules(j, serverObjects))) {
        const broken = judge(test, podSpec);
        report(!broken, `${label(j)}: ${rule}`, broken);
    }
}

// The monitor (--metrics): each operand a target, HOST, HOST:PORT or
// [IPV6]:PORT, at port 7 unless given; --metrics's value [ADDRESS:]PORT.
const defaultPort = "7";
function monitorTargetOf(text) {
    const bracketed = /^\[([^\]]+)\](?::([0-9]+))?$/.exec(text);
    if (bracketed) return { host: bracketed[1], port: bracketed[2] ?? defaultPort };
    const [host, port] = text.includes(":") && text.indexOf(":") === text.lastIndexOf(":") ? text.split(":") : [text];
    return { host, port: port ?? defaultPort };
}
function metricsEndpoint(value) {
    if (value === undefined) return undefined;
    const at = String(value).lastIndexOf(":");
    return at < 0 ? { address: "127.0.0.1", port: String(value) } : { address: String(value).slice(0, at), port: String(value).slice(at + 1) };
}
const metricsPath = "/metrics";
// A monitor serves on every address of its pod, of both families, where
// Prometheus scrapes it: "[::]", as the server listens on "::".
const metricsAddress = "[::]";
// Of the shared rules, the monitor keeps those for every pod; its memory is
// the probe's.
function monitorRules(deployment, serverObjects) {
    const template = deployment.spec?.template ?? {};
    const podSpec = template.spec ?? {};
    const containers = podSpec.containers ?? [];
    const c = containers[0] ?? {};
    const monitor = probeArguments(c.args);
    const endpoint = metricsEndpoint(monitor.options["--metrics"]);
    const targets = monitor.operands.map(monitorTargetOf);
    const services = serverObjects.filter((o) => o.kind === "Service");
    const workloads = serverObjects.filter((o) => o.spec?.template);
    const annotations = template.metadata?.annotations ?? {};
    const labels = template.metadata?.labels ?? {};
    const selects = (selector) => Object.keys(selector ?? {}).length > 0 &&
        Object.entries(selector).every(([k, v]) => labels[k] === v);
    const declared = (c.ports ?? []).find((p) => endpoint && String(p.containerPort) === endpoint.port);
    // A kubelet's HTTP probe names the port by its name or its number.
    const probeAsks = (name) => {
        const get = c[name]?.httpGet;
        if (!get) return `${c.name} has no ${name}.httpGet`;
        const port = typeof get.port === "string" ? (c.ports ?? []).find((p) => p.name === get.port)?.containerPort : get.port;
        return !(get.path === metricsPath && endpoint && String(port) === endpoint.port) &&
            `${name} asks for ${get.path} at port ${JSON.stringify(get.port)}`;
    };
    return {
        "the monitor: serves its counts (--metrics)": () => !endpoint && `args ${JSON.stringify(c.args)}`,
        [`the monitor: serves on every address of the pod, "${metricsAddress}", where Prometheus reaches it`]: () =>
            endpoint && endpoint.address !== metricsAddress && `--metrics ${monitor.options["--metrics"]}`,
        "the monitor: its metrics port declared, a TCP port of the container": () => endpoint &&
            !(declared && (declared.protocol ?? "TCP") === "TCP") &&
            `--metrics port ${endpoint.port}; the container's ports ${JSON.stringify(c.ports ?? [])}`,
        "the monitor: prometheus.io/scrape \"true\"": () => annotations["prometheus.io/scrape"] !== "true" &&
            `prometheus.io/scrape ${JSON.stringify(annotations["prometheus.io/scrape"])}`,
        "the monitor: prometheus.io/port, its metrics port": () => endpoint &&
            annotations["prometheus.io/port"] !== endpoint.port &&
            `prometheus.io/port ${JSON.stringify(annotations["prometheus.io/port"])}, --metrics port ${endpoint.port}`,
        [`the monitor: prometheus.io/path ${metricsPath}`]: () => annotations["prometheus.io/path"] !== metricsPath &&
            `prometheus.io/path ${JSON.stringify(annotations["prometheus.io/path"])}`,
        "the monitor: the kubelet's readiness probe asks for /metrics at its port": () => probeAsks("readinessProbe"),
        "the monitor: the kubelet's liveness probe asks for /metrics at its port": () => probeAsks("livenessProbe"),
        // A count, a deadline or a threshold would end the run, and the
        // Deployment start it again from nothing.
        "the monitor: runs without end (no -c, -w or --max-loss)": () => ["-c", "-w", "--max-loss"]
            .filter((o) => monitor.options[o] !== undefined).map((o) => `${o} ${monitor.options[o]}`).join(", "),
        "the monitor: at least one target": () => !targets.length && `args ${JSON.stringify(c.args)}`,
        "the monitor: each target a Service of the server's, by its name": () => targets
            .filter((t) => !probedService(services, t.host)).map((t) => `it probes ${t.host}; the Services are ${services.map((x) => x.metadata.name).join(", ")}`).join(", "),
        "the monitor: each target at the Service's UDP port, or the pods' for a headless Service": () => targets.flatMap((t) => {
            const svc = probedService(services, t.host);
            if (!svc) return [];
            if (svc.spec?.clusterIP === "None") {
                const podPorts = workloads.flatMap((w) => (svc.spec?.ports ?? []).map((p) => targetOf(p, w.spec.template.spec.containers[0])))
                    .filter(Boolean).map((p) => String(p.containerPort));
                return podPorts.includes(t.port) ? [] : [`${t.host} port ${t.port}; the pods serve ${podPorts.join(", ")}`];
            }
            const port = (svc.spec?.ports ?? []).find((p) => String(p.port) === t.port && p.protocol === "UDP");
            return port ? [] : [`${t.host} port ${t.port}; the Service's UDP ports: ${(svc.spec?.ports ?? []).filter((p) => p.protocol === "UDP").map((p) => p.port).join(", ")}`];
        }).join(", "),
        "the monitor: -a for a headless Service, whose name gives every pod's address": () => !monitor.flags.has("-a") &&
            targets.filter((t) => probedService(services, t.host)?.spec?.clusterIP === "None")
                .map((t) => `${t.host} is headless, and the monitor lacks -a`).join(", "),
        // A second replica probes the Services twice over and gives every
        // series twice.
        "a Deployment of one replica": () => (deployment.spec?.replicas ?? 1) !== 1 && `replicas: ${deployment.spec.replicas}`,
        "its containers run the probe, beside the image's entrypoint": () => containers
            .filter((x) => JSON.stringify(x.command) !== JSON.stringify(probeCommand))
            .map((x) => `${x.name} runs ${x.command ? JSON.stringify(x.command) : "the image's entrypoint, the server"}`).join(", "),
        "no Service selects the monitor's pods": () => services.filter((x) => selects(x.spec?.selector))
            .map((x) => `${x.metadata.name} selects ${JSON.stringify(labels)}`).join(", "),
        "this project: a memory limit that holds the runtime's start and the probe": () => containers
            .filter((x) => x.resources?.limits?.memory !== undefined && bytes(x.resources.limits.memory) < probeMemory)
            .map((x) => `${x.name}'s memory limit ${x.resources.limits.memory} is below ${probeMemory} bytes`).join(", "),
    };
}

function monitorCheck(monitorFile, serverFile) {
    const deployment = workload(load(monitorFile), "Deployment");
    const serverObjects = load(serverFile);
    const podSpec = deployment.spec.template.spec;
    for (const [rule, test] of Object.entries(rules)) {
        if (serverOnlyRules.has(rule)) continue;
        const broken = judge(test, podSpec);
        report(!broken, rule, broken);
    }
    for (const [rule, test] of Object.entries(monitorRules(deployment, serverObjects))) {
        const broken = judge(test, podSpec);
        report(!broken, `${label(deployment)}: ${rule}`, broken);
    }
}

// The monitor's targets for the pod runtime stage, each with what stands in
// for the cluster: whether its Service is headless, and the pods' port that
// its port reaches; and the port it serves /metrics on.
function monitorTarget(monitorFile, serverFile) {
    const deployment = workload(load(monitorFile), "Deployment");
    const serverObjects = load(serverFile);
    const monitor = probeArguments(deployment.spec.template.spec.containers[0].args);
    const workloadObject = serverObjects.find((o) => o.spec?.template);
    const hosts = [], ports = [], headless = [], podPorts = [];
    for (const t of monitor.operands.map(monitorTargetOf)) {
        const svc = probedService(serverObjects.filter((o) => o.kind === "Service"), t.host);
        if (!svc) throw new Error(`the monitor's target ${t.host} is no Service of ${serverFile}`);
        const port = (svc.spec.ports ?? []).find((p) => String(p.port) === t.port) ?? svc.spec.ports[0];
        hosts.push(t.host);
        ports.push(t.port);
        headless.push(svc.spec.clusterIP === "None");
        podPorts.push(targetOf(port, workloadObject.spec.template.spec.containers[0])?.containerPort);
    }
    const words = (values) => `(${values.map(shellWord).join(" ")})`;
    console.log(`metrics_port=${shellWord(metricsEndpoint(monitor.options["--metrics"])?.port)}`);
    console.log(`all_addresses=${shellWord(monitor.flags.has("-a"))}`);
    console.log(`target_hosts=${words(hosts)}`);
    console.log(`target_ports=${words(ports)}`);
    console.log(`target_headless=${words(headless)}`);
    console.log(`target_pod_ports=${words(podPorts)}`);
}

// What the pod runtime stage needs to stand in for the cluster: the name
// the probe asks for, its port, whether the Service is headless, and the
// pods' port that the Service's port reaches.
function target(jobFile, serverFile) {
    const j = workload(load(jobFile), "Job");
    const serverObjects = load(serverFile);
    const probe = probeArguments(j.spec.template.spec.containers[0].args);
    const svc = probedService(serverObjects.filter((o) => o.kind === "Service"), probe.host);
    if (!svc) throw new Error(`the probe's host ${probe.host} is no Service of ${serverFile}`);
    const workloadObject = serverObjects.find((o) => o.spec?.template);
    const port = (svc.spec.ports ?? []).find((p) => String(p.port) === String(probe.port)) ?? svc.spec.ports[0];
    const podPort = targetOf(port, workloadObject.spec.template.spec.containers[0])?.containerPort;
    const lines = { host: probe.host, port: probe.port, headless: svc.spec.clusterIP === "None", pod_port: podPort,
        all_addresses: probe.flags.has("-a"), count: probe.options["-c"] };
    for (const [k, v] of Object.entries(lines)) console.log(`${k}=${shellWord(v)}`);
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
    console.log(`command=(${(c.command ?? []).map(shellWord).join(" ")})`);
    console.log(`capabilities=(${(c.securityContext?.capabilities?.add ?? []).map(shellWord).join(" ")})`);
}

// Broken copies, for the test of the checks themselves.
const probeArgsOf = (o) => o.spec.template.spec.containers[0].args;
function withoutOption(args, name) {
    const at = args.indexOf(name);
    if (at < 0) throw new Error(`the probe's arguments have no ${name}`);
    args.splice(at, probeValueOptions.has(name) ? 2 : 1);
}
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
    // Strict validation: the overlay without its removal of the Deployment's
    // replicas, a setting put one level too high, a field given twice.
    "daemonset-replicas": (o) => o.kind === "DaemonSet" && (o.spec.replicas = 2),
    "field-at-wrong-level": (o) => o.spec?.template && (o.spec.template.spec.containers[0].readOnlyRootFilesystem = true),
    // Each rule of the profile, broken alone (so that the refusal names it).
    "host-ipc": (o) => o.spec?.template && (o.spec.template.spec.hostIPC = true),
    "privileged": (o) => o.spec?.template && (o.spec.template.spec.containers[0].securityContext.privileged = true),
    // SYS_ADMIN breaks the baseline set first; CHOWN, of the baseline set,
    // breaks the restricted profile's NET_BIND_SERVICE alone.
    "adds-sys-admin-base": (o) => o.spec?.template && (o.spec.template.spec.containers[0].securityContext.capabilities.add = ["SYS_ADMIN"]),
    "adds-chown": (o) => o.spec?.template && (o.spec.template.spec.containers[0].securityContext.capabilities.add = ["CHOWN"]),
    "host-path": (o) => o.spec?.template && (o.spec.template.spec.volumes = [{ name: "host", hostPath: { path: "/" } }]),
    "volume-nfs": (o) => o.spec?.template && (o.spec.template.spec.volumes = [{ name: "shared", nfs: { server: "nfs.example", path: "/" } }]),
    "apparmor-unconfined-pod": (o) => o.spec?.template && (o.spec.template.spec.securityContext.appArmorProfile = { type: "Unconfined" }),
    "selinux-type": (o) => o.spec?.template && (o.spec.template.spec.containers[0].securityContext.seLinuxOptions = { type: "spc_t" }),
    "selinux-user-pod": (o) => o.spec?.template && (o.spec.template.spec.securityContext.seLinuxOptions = { user: "system_u" }),
    "proc-mount-unmasked": (o) => o.spec?.template && (o.spec.template.spec.containers[0].securityContext.procMount = "Unmasked"),
    "sysctl-unsafe": (o) => o.spec?.template && (o.spec.template.spec.securityContext.sysctls = [{ name: "kernel.msgmax", value: "65536" }]),
    // The rules judge init containers too.
    "init-container-privileged": (o) => o.spec?.template && (o.spec.template.spec.initContainers = [{
        ...structuredClone(o.spec.template.spec.containers[0]), name: "init",
        securityContext: { ...o.spec.template.spec.containers[0].securityContext, privileged: true } }]),
    // A required setting missing at both levels.
    "no-run-as-non-root": (o) => o.spec?.template && delete o.spec.template.spec.securityContext.runAsNonRoot,
    "no-seccomp-profile": (o) => o.spec?.template && delete o.spec.template.spec.securityContext.seccompProfile,
    "no-allow-privilege-escalation": (o) => o.spec?.template && delete o.spec.template.spec.containers[0].securityContext.allowPrivilegeEscalation,
    "other-uid": (o) => o.spec?.template && (o.spec.template.spec.securityContext.runAsUser = 1000),
    "no-cpu-limit": (o) => o.spec?.template && delete o.spec.template.spec.containers[0].resources.limits.cpu,
    // The Service: selecting other pods, or none; TCP, given or by default;
    // a target that is no port of the container, a TCP port; a server told
    // to serve another port.
    "service-selects-other": (o) => o.kind === "Service" && (o.spec.selector = { "app.kubernetes.io/name": "other" }),
    "service-no-selector": (o) => o.kind === "Service" && delete o.spec.selector,
    "service-protocol-tcp": (o) => o.kind === "Service" && (o.spec.ports[0].protocol = "TCP"),
    "service-protocol-unset": (o) => o.kind === "Service" && delete o.spec.ports[0].protocol,
    "target-port-other": (o) => o.kind === "Service" && (o.spec.ports[0].targetPort = "other"),
    "container-protocol-tcp": (o) => o.spec?.template && (o.spec.template.spec.containers[0].ports[0].protocol = "TCP"),
    "server-port-other": (o) => o.spec?.template && (o.spec.template.spec.containers[0].args[0] = "7778"),
    // Faults that no profile knows of.
    "replicas-zero": (o) => o.kind === "Deployment" && (o.spec.replicas = 0),
    "service-account-token": (o) => o.spec?.template && delete o.spec.template.spec.automountServiceAccountToken,
    "share-process-namespace": (o) => o.spec?.template && (o.spec.template.spec.shareProcessNamespace = true),
    "seccomp-localhost": (o) => o.spec?.template &&
        (o.spec.template.spec.securityContext.seccompProfile = { type: "Localhost", localhostProfile: "udp-echo.json" }),
    "memory-limit-2Mi": (o) => o.spec?.template && (o.spec.template.spec.containers[0].resources.limits.memory = "2Mi"),
    "pull-always": (o) => o.spec?.template && (o.spec.template.spec.containers[0].imagePullPolicy = "Always"),
    "cpu-limit-zero": (o) => o.spec?.template && (o.spec.template.spec.containers[0].resources.limits.cpu = "0"),
    "memory-request-above-limit": (o) => o.spec?.template && (o.spec.template.spec.containers[0].resources.requests.memory = "32Mi"),
    "tty": (o) => o.spec?.template && (o.spec.template.spec.containers[0].tty = true),
    "stdin": (o) => o.spec?.template && (o.spec.template.spec.containers[0].stdin = true),
    "stdin-once": (o) => o.spec?.template && (o.spec.template.spec.containers[0].stdinOnce = true),
    // Each of the resource rule's four quantities is required: a request
    // missing is refused as a limit missing is.
    "no-memory-request": (o) => o.spec?.template && delete o.spec.template.spec.containers[0].resources.requests.memory,
    "no-cpu-request": (o) => o.spec?.template && delete o.spec.template.spec.containers[0].resources.requests.cpu,
    // A workload whose selector no longer selects its own pods.
    "selector-other": (o) => o.kind === "Deployment" &&
        (o.spec.selector.matchLabels = { "app.kubernetes.io/name": "udp-echo-other" }),
    "daemonset-selector-other": (o) => o.kind === "DaemonSet" &&
        (o.spec.selector.matchLabels = { "app.kubernetes.io/name": "udp-echo-other" }),
    "selector-expression-other": (o) => o.kind === "Deployment" && (delete o.spec.selector.matchLabels,
        o.spec.selector.matchExpressions = [{ key: "app.kubernetes.io/name", operator: "In", values: ["other"] }]),
    // The overlay without one of the departures it must make.
    "daemonset-no-capability": (o) => o.kind === "DaemonSet" &&
        delete o.spec.template.spec.containers[0].securityContext.capabilities.add,
    "workers-need-memory": (o) => o.spec?.template && o.spec.template.spec.containers[0].args.unshift("--workers", "64"),
    // The probe's Job: each of its rules broken alone.
    "job-no-max-loss": (o) => o.kind === "Job" && withoutOption(probeArgsOf(o), "--max-loss"),
    "job-no-count": (o) => o.kind === "Job" && withoutOption(probeArgsOf(o), "-c"),
    "job-no-deadline": (o) => o.kind === "Job" && withoutOption(probeArgsOf(o), "-w"),
    "job-restart-always": (o) => o.kind === "Job" && (o.spec.template.spec.restartPolicy = "Always"),
    "job-backoff-default": (o) => o.kind === "Job" && delete o.spec.backoffLimit,
    "job-no-active-deadline": (o) => o.kind === "Job" && delete o.spec.activeDeadlineSeconds,
    "job-active-deadline-short": (o) => o.kind === "Job" && (o.spec.activeDeadlineSeconds = 20),
    "job-ports": (o) => o.kind === "Job" &&
        (o.spec.template.spec.containers[0].ports = [{ name: "echo", containerPort: 7777, protocol: "UDP" }]),
    "job-runs-the-server": (o) => o.kind === "Job" && delete o.spec.template.spec.containers[0].command,
    "job-other-host": (o) => o.kind === "Job" && (probeArgsOf(o).splice(-2, 1, "udp-echo-other")),
    "job-target-port": (o) => o.kind === "Job" && (probeArgsOf(o).splice(-1, 1, "7777")),
    "job-selected-by-the-service": (o) => o.kind === "Job" &&
        (o.spec.template.metadata.labels = { "app.kubernetes.io/name": "udp-echo" }),
    "job-runs-as-root": (o) => o.kind === "Job" && (o.spec.template.spec.securityContext.runAsUser = 0),
    "job-memory-4Mi": (o) => o.kind === "Job" && (o.spec.template.spec.containers[0].resources.limits.memory = "4Mi"),
    "job-source-port-53": (o) => o.kind === "Job" && probeArgsOf(o).unshift("--source-port", "53"),
    // The bounds themselves: the last port the server withholds its replies
    // from, and a deadline no more than the probe's own bound (-w plus -W),
    // with -W the default or given.
    "job-source-port-1023": (o) => o.kind === "Job" && probeArgsOf(o).unshift("--source-port", "1023"),
    "job-active-deadline-at-the-bound": (o) => o.kind === "Job" &&
        (o.spec.activeDeadlineSeconds = probeBound(probeArgsOf(o))),
    "job-active-deadline-within-the-wait": (o) => o.kind === "Job" && (probeArgsOf(o).unshift("-W", "5"),
        o.spec.activeDeadlineSeconds = probeBound(probeArgsOf(o)) - 1),
    "job-nodes-without-all": (o) => o.kind === "Job" && withoutOption(probeArgsOf(o), "-a"),
    "job-nodes-max-loss-2": (o) => o.kind === "Job" && (probeArgsOf(o)[probeArgsOf(o).indexOf("--max-loss") + 1] = "2"),
    "headless-service-with-address": (o) => o.kind === "Service" && o.spec.clusterIP === "None" && delete o.spec.clusterIP,
    // The monitor's Deployment: each of its rules broken alone.
    "monitor-no-metrics": (o) => o.kind === "Deployment" && withoutOption(probeArgsOf(o), "--metrics"),
    "monitor-metrics-loopback": (o) => o.kind === "Deployment" &&
        (probeArgsOf(o)[probeArgsOf(o).indexOf("--metrics") + 1] = "127.0.0.1:9799"),
    "monitor-metrics-ipv4": (o) => o.kind === "Deployment" &&
        (probeArgsOf(o)[probeArgsOf(o).indexOf("--metrics") + 1] = "0.0.0.0:9799"),
    "monitor-port-undeclared": (o) => o.kind === "Deployment" && (o.spec.template.spec.containers[0].ports[0].containerPort = 9800),
    "monitor-port-udp": (o) => o.kind === "Deployment" && (o.spec.template.spec.containers[0].ports[0].protocol = "UDP"),
    "monitor-no-scrape": (o) => o.kind === "Deployment" && delete o.spec.template.metadata.annotations["prometheus.io/scrape"],
    "monitor-scrape-port-other": (o) => o.kind === "Deployment" &&
        (o.spec.template.metadata.annotations["prometheus.io/port"] = "9798"),
    "monitor-scrape-path-root": (o) => o.kind === "Deployment" && (o.spec.template.metadata.annotations["prometheus.io/path"] = "/"),
    "monitor-annotations-on-deployment": (o) => o.kind === "Deployment" &&
        (o.metadata.annotations = o.spec.template.metadata.annotations, delete o.spec.template.metadata.annotations),
    "monitor-readiness-path": (o) => o.kind === "Deployment" &&
        (o.spec.template.spec.containers[0].readinessProbe.httpGet.path = "/healthz"),
    "monitor-no-liveness": (o) => o.kind === "Deployment" && delete o.spec.template.spec.containers[0].livenessProbe,
    "monitor-with-count": (o) => o.kind === "Deployment" && probeArgsOf(o).unshift("-c", "100"),
    "monitor-with-max-loss": (o) => o.kind === "Deployment" && probeArgsOf(o).unshift("--max-loss", "1"),
    "monitor-no-target": (o) => o.kind === "Deployment" && probeArgsOf(o).splice(probeArgsOf(o).indexOf("--metrics") + 2),
    "monitor-other-host": (o) => o.kind === "Deployment" && probeArgsOf(o).splice(-1, 1, "udp-echo-other:7"),
    "monitor-target-port": (o) => o.kind === "Deployment" && probeArgsOf(o).splice(-1, 1, probeArgsOf(o).at(-1).replace(/:7$/, ":7777")),
    "monitor-nodes-without-all": (o) => o.kind === "Deployment" && withoutOption(probeArgsOf(o), "-a"),
    "monitor-two-replicas": (o) => o.kind === "Deployment" && (o.spec.replicas = 2),
    "monitor-runs-the-server": (o) => o.kind === "Deployment" && delete o.spec.template.spec.containers[0].command,
    "monitor-selected-by-the-service": (o) => o.kind === "Deployment" &&
        (o.spec.template.metadata.labels = { "app.kubernetes.io/name": "udp-echo" }),
    "monitor-memory-4Mi": (o) => o.kind === "Deployment" && (o.spec.template.spec.containers[0].resources.limits.memory = "4Mi"),
    "monitor-runs-as-root": (o) => o.kind === "Deployment" && (o.spec.template.spec.securityContext.runAsUser = 0),
    "monitor-keeps-capabilities": (o) => o.kind === "Deployment" &&
        delete o.spec.template.spec.containers[0].securityContext.capabilities.drop,
};
// Copies at the other side of each bound, which the checks must pass: the
// first port the server answers, a deadline a second above the probe's bound.
const keepers = {
    "job-source-port-1024": (o) => o.kind === "Job" && probeArgsOf(o).unshift("--source-port", "1024"),
    "job-active-deadline-above-the-bound": (o) => o.kind === "Job" && (probeArgsOf(o).unshift("-W", "5"),
        o.spec.activeDeadlineSeconds = probeBound(probeArgsOf(o)) + 1),
};
Object.assign(breakers, keepers);
// A broken copy that only the text can carry: a field given twice, the
// Deployment's replicas.
const textBreakers = {
    "duplicate-field": (text) => text.replace(/^( +)replicas: .*$/m, (line, indent) => `${line}\n${indent}replicas: 3`),
};
function breakCopy(name, file) {
    const breaker = breakers[name];
    const textBreaker = textBreakers[name];
    if (!breaker && !textBreaker) {
        throw new Error(`no broken copy named ${name}; there are ${[...Object.keys(breakers), ...Object.keys(textBreakers)].join(", ")}`);
    }
    const objects = load(file);
    const before = JSON.stringify(objects);
    if (breaker) objects.forEach((o) => breaker(o));
    let text = objects.map((o) => stringify(o)).join("---\n");
    if (textBreaker) text = textBreaker(text);
    else if (JSON.stringify(objects) === before) throw new Error(`${name} changed nothing in ${file}`);
    if (textBreaker && text === objects.map((o) => stringify(o)).join("---\n")) throw new Error(`${name} changed nothing in ${file}`);
    process.stdout.write(text);
}

const [command, ...rest] = process.argv.slice(2);
try {
    switch (command) {
        case "schema": await schema(rest); break;
        case "sources": sources(rest); break;
        case "restricted": restricted(rest[0]); break;
        case "service": service(rest[0]); break;
        case "per-node": perNode(rest[0], rest[1]); break;
        case "image": image(rest[0], rest.slice(1)); break;
        case "settings": settings(rest[0], rest[1]); break;
        case "job": job(rest[0], rest[1]); break;
        case "target": target(rest[0], rest[1]); break;
        case "monitor": monitorCheck(rest[0], rest[1]); break;
        case "monitor-target": monitorTarget(rest[0], rest[1]); break;
        case "break": breakCopy(rest[0], rest[1]); break;
        default: throw new Error(`unknown command ${command}`);
    }
} catch (error) {
    console.log(`FAIL: ${error.message}`);
    failed = true;
}
process.exit(failed ? 1 : 0);
