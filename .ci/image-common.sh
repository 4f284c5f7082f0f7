# Shared by .ci/image and .ci/kubernetes (sourced, not run).
#  - image_reference: the image's reference, the one the image build tags and
#    the manifests under deploy/kubernetes name. UDP_ECHO_IMAGE overrides it
#    (for a private test run); by default it is localhost/udp-echo:VERSION,
#    VERSION being the CMake project's. Each architecture's image is tagged
#    REFERENCE-ARCH, and REFERENCE itself is the index of both.
#  - wait_for_port, echo_check: the echo-and-log check that every form of the
#    server (each architecture's image, the pod as the kubelet would start it)
#    must pass.
#  - podman_setup, podman_private, without_cgroup_v2: how podman runs
#    containers on these machines; container_serves: the echo-and-log check of
#    a running container through `podman logs`, then its stop.
# Needs python3 (for .ci/udp_client.py), podman and util-linux.

common_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

project_version() {
    sed -n 's/^project(udp-echo VERSION \([0-9][0-9.]*\) .*/\1/p' "$common_dir/../CMakeLists.txt"
}

image_reference() {
    if [[ -n ${UDP_ECHO_IMAGE:-} ]]; then
        echo "$UDP_ECHO_IMAGE"
    else
        local version
        version="$(project_version)"
        [[ -n $version ]] || { echo "no project version in CMakeLists.txt" >&2; return 1; }
        echo "localhost/udp-echo:$version"
    fi
}

# wait_for_port PID LOG ERR: waits (30 s at most, for a loaded machine) for the server's
# local-address line, of any address, and prints its port; fails if the
# server ends first.
wait_for_port() {
    local pid="$1" log="$2" err="$3" port="" tries
    for ((tries = 0; tries < 600; tries++)); do
        port="$(sed -n 's/^Listener local address is .*:\([0-9]*\)$/\1/p' "$log")"
        [[ -n $port ]] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if [[ -z $port ]]; then
        echo "the server did not report its port; its log: $(cat "$log"); its errors: $(cat "$err")" >&2
        return 1
    fi
    echo "$port"
}

# echo_check PID LOG ERR PORT [ADDRESS]: the server (PID, writing LOG and ERR,
# started with the arguments PORT and ADDRESS) must echo an empty datagram,
# one of 1024 bytes and one of 1500 bytes, of which the first 1024 come back,
# byte for byte: over 127.0.0.1 with no ADDRESS or with 127.0.0.1; over ::1
# with ::1; over both, 127.0.0.1 first, with ::, which serves both families.
# Its log must then be, line for line, its three start-up lines, the local
# address being 0.0.0.0 with no ADDRESS and ADDRESS ([ADDRESS] for IPv6)
# with one, and a report and a result line for each datagram, an IPv4 sender
# written as on an IPv4 socket; with nothing on standard error. Prints one
# line saying what passed.
echo_check() {
    local pid="$1" log="$2" err="$3" argument="$4" address="${5:-}" port expected tries local_address clients
    case $address in
        "") local_address=0.0.0.0 clients=(127.0.0.1) ;;
        127.0.0.1) local_address=127.0.0.1 clients=(127.0.0.1) ;;
        ::1) local_address="[::1]" clients=(::1) ;;
        ::) local_address="[::]" clients=(127.0.0.1 ::1) ;;
        *) echo "echo_check: no client for the address $address" >&2; return 1 ;;
    esac
    port="$(wait_for_port "$pid" "$log" "$err")" || return 1
    local full long client
    full="$(python3 -c 'print(bytes(range(256)).hex() * 4)')"
    long="$(python3 -c 'print(bytes((i * 7 + 3) % 256 for i in range(1500)).hex())')"
    expected="$(mktemp)"
    (
        printf '%s\n' "Configured to $argument port" "Created listen socket 3" \
            "Listener local address is $local_address:$port"
        for client in "${clients[@]}"; do
            python3 "$common_dir/udp_client.py" echo-at "$client" "$port" - "$full" "$long" || exit 1
        done
    ) >"$expected" || { rm -f "$expected"; return 1; }
    for ((tries = 0; tries < 600; tries++)); do
        cmp -s "$log" "$expected" && break
        sleep 0.05
    done
    if ! cmp -s "$log" "$expected"; then
        echo "the log differs from the expected one (< log, > expected):" >&2
        diff <(cut -c 1-120 "$log") <(cut -c 1-120 "$expected") >&2 || true
        rm -f "$expected"
        return 1
    fi
    rm -f "$expected"
    if [[ -s $err ]]; then
        echo "the server wrote errors: $(cat "$err")" >&2
        return 1
    fi
    echo "echo and log exact on port $port of $local_address, over ${clients[*]}: 0, 1024 and 1500 (1024 echoed)" \
        "bytes each, $(wc -l <"$log") log lines"
}

# podman on these machines. crun is refused raising the resource limits that
# it copies from the host (no CAP_SYS_RESOURCE), so each limit it sets is
# given no higher than crun has it already: open files at the shell's hard
# limit, processes at 4096 (conmon, crun's parent, has 32768, below the
# shell's). The host's cgroups are mixed v1 and v2, which crun refuses: podman
# runs in a mount namespace of its own without the v2 hierarchy, and manages
# the v1 cgroups itself (cgroupfs). A pod's infra container and --init need
# catatonit: Debian's, installed or else unpacked into build/podman-helpers
# (not installed, as kubectl is not). podman_setup DIR writes
# DIR/containers.conf with these settings and points CONTAINERS_CONF at it,
# for every podman command of the script.
podman_setup() {
    local conf="$1/containers.conf" catatonit
    catatonit="$(command -v catatonit || true)"
    if [[ -z $catatonit ]]; then
        local helpers="$common_dir/../build/podman-helpers"
        catatonit="$helpers/usr/bin/catatonit"
        if [[ ! -x $catatonit ]]; then
            mkdir -p "$helpers"
            (cd "$helpers" && { apt-get download catatonit 2>/dev/null || { apt-get update && apt-get download catatonit; }; }) ||
                { echo "could not download Debian's catatonit" >&2; return 1; }
            dpkg-deb -x "$helpers"/catatonit_*.deb "$helpers"
            rm -f "$helpers"/catatonit_*.deb
        fi
    fi
    cat >"$conf" <<END
[containers]
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=4096:4096"]
init_path = "$catatonit"
[engine]
cgroup_manager = "cgroupfs"
helper_binaries_dir = ["$(dirname "$catatonit")", "/usr/local/libexec/podman", "/usr/local/lib/podman", "/usr/libexec/podman", "/usr/lib/podman"]
END
    export CONTAINERS_CONF="$conf"
}
# without_cgroup_v2: in a mount namespace of the caller's own, takes away the
# host's cgroup v2 hierarchy.
without_cgroup_v2() {
    if mountpoint -q /sys/fs/cgroup/unified; then umount /sys/fs/cgroup/unified; fi
}
# podman_private ARGUMENT...: podman in a mount namespace of its own, without
# the cgroup v2 hierarchy.
podman_private() {
    unshare --mount --propagation private bash -c '
        source "$0/image-common.sh"
        without_cgroup_v2
        exec podman "$@"' "$common_dir" "$@"
}

# container_serves NAME USER PORT [ADDRESS]: the running container NAME,
# started with the arguments PORT and ADDRESS and no network but its own
# loopback (which has IPv6 if ADDRESS is :: or ::1), must
# run its server as USER (uid:gid) and pass echo_check there, with the log
# that `podman logs` reads; then `podman stop` must end it at once with 143,
# the status with which SIGTERM ends the server as a container's first
# process too (137 would be the SIGKILL that follows a grace period waited
# out). $podman is the podman command to use (podman_private unless set);
# $before_stop, if set, a command to run before the stop, whose failure is
# the check's.
container_serves() {
    local name="$1" user="$2" pid status code
    shift 2
    local podman="${podman:-podman_private}"
    pid="$($podman inspect --format '{{.State.Pid}}' "$name")" || return 1
    ((pid > 0)) || { echo "$name is not running: $($podman logs "$name" 2>&1 | head -c 400)" >&2; return 1; }
    status="$(cat "/proc/$pid/status")"
    local ids
    ids="$(awk '$1 == "Uid:" { u = $2 } $1 == "Gid:" { g = $2 } END { print u ":" g }' <<<"$status")"
    [[ $ids == "$user" ]] || { echo "the server in $name runs as $ids, not $user" >&2; return 1; }
    # The container's network namespace has only its loopback: the client is
    # run inside it, and podman logs is read afresh for each comparison of
    # echo_check.
    nsenter --net --target "$pid" bash -c '
        source "$0/image-common.sh"
        pid="$1" name="$2" podman="$3"
        shift 3
        log="$(mktemp)" err="$(mktemp)"
        trap "rm -f $log $err $log.new $err.new" EXIT
        for ((i = 0; i < 300; i++)); do
            $podman logs "$name" >"$log" 2>"$err"
            [[ -s $log ]] && break
            sleep 0.1
        done
        ( for ((i = 0; i < 1200; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            $podman logs "$name" >"$log.new" 2>"$err.new"; mv "$log.new" "$log"; mv "$err.new" "$err"
            sleep 0.1
        done ) &
        reader=$!
        echo_check "$pid" "$log" "$err" "$@"; status=$?
        kill "$reader" 2>/dev/null; wait "$reader" 2>/dev/null
        exit "$status"
    ' "$common_dir" "$pid" "$name" "$podman" "$@" || return 1
    echo "the server runs as $ids"
    [[ -z ${before_stop:-} ]] || "$before_stop" || return 1
    $podman stop -t 30 "$name" >/dev/null || return 1
    code="$($podman inspect --format '{{.State.ExitCode}}' "$name")"
    [[ $code == 143 ]] || { echo "podman stop: $name ended with $code, not 143 as SIGTERM ends the server" >&2; return 1; }
    echo "podman stop: the server ended at once with 143, as SIGTERM ends it"
}

# probe_verdict WANT STATUS OUTPUT COUNT [ADDRESSES [SERVED]]: the run of
# udp-echo-probe that ended with STATUS and wrote OUTPUT (a file: its summary
# as text, with -q or without, or as JSON, with --json) must have sent COUNT
# datagrams to each of ADDRESSES addresses (1 by default). WANT "echoes":
# status 0, and every datagram echoed once, none lost, late, duplicated,
# corrupted, from elsewhere or unsent; each echo truncated where the size is
# above SERVED bytes (1024, what the server echoes, by default), and none
# truncated below. WANT "silence": status 1, and nothing received. WANT
# "lossy": status 1, some datagrams received and some not, none corrupted.
# Prints one line with the run's counts.
probe_verdict() {
    python3 - "$@" <<'END'
import json, re, sys

want, status, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
addresses = int(sys.argv[5]) if len(sys.argv) > 5 else 1
served = int(sys.argv[6]) if len(sys.argv) > 6 else 1024
text = open(path, encoding="utf-8", errors="replace").read()
NAMES = ["sent", "received", "lost", "late", "duplicated", "reordered", "corrupted", "truncated",
         "from_elsewhere", "unsolicited", "not_sent"]
COUNTS = re.compile(r"(\d+) late, (\d+) duplicated, (\d+) reordered, (\d+) corrupted, (\d+) truncated, "
                    r"(\d+) from elsewhere, (\d+) unsolicited, (\d+) not sent( \(the last: [^)]*\))?$")


def fail(message):
    sys.exit(f"probe_verdict: {message}\nthe probe's output:\n{text}")


def from_text():
    """The run's counts and each address's, read from the summary's text:
    an address's are its "all flows:" line's, else its one flow's, else (a
    single address with several flows) the run's."""
    start = re.match(r"PROBE .* port \d+: (\d+) bytes", text)
    if not start:
        fail("no start line")
    blocks, address, record = {}, None, None
    run = None
    for line in text.splitlines():
        line = line.strip()
        if re.fullmatch(r"(\[[^]]+\]|[0-9.]+):\d+", line):
            address = line
            blocks[address] = []
        elif line == "in all:":
            address = "in all"
        elif m := re.match(r"(flow \d+, port \d+: |port \d+: |all flows: )?(\d+) sent, (\d+) received, ", line):
            record = {"kind": (m.group(1) or "").split(",")[0].split(":")[0].strip(),
                      "sent": int(m.group(2)), "received": int(m.group(3))}
            if address is None or address == "in all":
                run = record
            else:
                blocks[address].append(record)
        elif (m := COUNTS.match(line)) and record is not None:
            record.update(zip(NAMES[3:], map(int, m.groups()[:len(NAMES) - 3])))
            record = None
    if run is None:
        fail("no summary")
    per_address = []
    for address, records in blocks.items():
        whole = [r for r in records if r["kind"] == "all flows"] or (records if len(records) == 1 else [run])
        per_address.append({**whole[0], "address": address})
    return run, per_address or [{**run, "address": "the one address"}], int(start.group(1))


if text.lstrip().startswith("{"):
    summary = json.loads(text)
    run, per_address, size = summary["total"], summary["addresses"], summary["size"]
    for block in per_address:
        block["address"] = f'{block["address"]}:{block["port"]}'
    if summary["exit_status"] != status:
        fail(f"the JSON's exit_status {summary['exit_status']} is not the status {status}")
else:
    run, per_address, size = from_text()

faults = []
if len(per_address) != addresses:
    faults.append(f"{len(per_address)} addresses probed, not {addresses}")
for block in per_address:
    if want == "echoes":
        expected = {"sent": count, "received": count, "lost": 0, "late": 0, "duplicated": 0, "corrupted": 0,
                    "truncated": count if size > served else 0, "from_elsewhere": 0, "not_sent": 0}
    elif want == "silence":
        expected = {"sent": count, "received": 0, "lost": count}
    else:
        expected = {"sent": count, "corrupted": 0}
    for name, value in expected.items():
        # The text does not count the lost: its loss is a share.
        if name in block and block[name] != value:
            faults.append(f"{block['address']}: {name} {block[name]}, not {value}")
if want == "lossy" and not 0 < run["received"] < run["sent"]:
    faults.append(f"{run['received']} of {run['sent']} received, where some but not all should be")
wanted_status = 0 if want == "echoes" else 1
if status != wanted_status:
    faults.append(f"status {status}, not {wanted_status}")
if faults:
    fail("; ".join(faults))
shown = ", ".join(f"{run[name]} {name.replace('_', ' ')}" for name in NAMES if name in run)
print(f"the probe: status {status}, {len(per_address)} address(es) of {size} bytes; in all {shown}")
END
}
