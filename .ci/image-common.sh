# Shared by .ci/image and .ci/kubernetes (sourced, not run).
#  - image_reference: the image's reference, the one the image build tags and
#    the manifests under deploy/kubernetes name. UDP_ECHO_IMAGE overrides it
#    (for a private test run); by default it is localhost/udp-echo:VERSION,
#    VERSION being the CMake project's. Each architecture's image is tagged
#    REFERENCE-ARCH, and REFERENCE itself is the index of both.
#  - wait_for_port, echo_check: the echo-and-log check that every form of the
#    server (each architecture's image, the pod as the kubelet would start it)
#    must pass.
# Needs python3 (for .ci/udp_client.py).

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
# local-address line and prints its port; fails if the server ends first.
wait_for_port() {
    local pid="$1" log="$2" err="$3" port="" tries
    for ((tries = 0; tries < 600; tries++)); do
        port="$(sed -n 's/^Listener local address is 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$log")"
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

# echo_check PID LOG ERR ARGUMENT: the server (PID, writing LOG and ERR, started
# with the port argument ARGUMENT) must echo, over 127.0.0.1, an empty
# datagram, one of 1024 bytes and one of 1500 bytes, of which the first 1024
# come back, byte for byte; and its log must then be, line for line, its
# three start-up lines and a report and a result line for each datagram,
# with nothing on standard error. Prints one line saying what passed.
echo_check() {
    local pid="$1" log="$2" err="$3" argument="$4" port expected tries
    port="$(wait_for_port "$pid" "$log" "$err")" || return 1
    local full long
    full="$(python3 -c 'print(bytes(range(256)).hex() * 4)')"
    long="$(python3 -c 'print(bytes((i * 7 + 3) % 256 for i in range(1500)).hex())')"
    expected="$(mktemp)"
    {
        printf '%s\n' "Configured to $argument port" "Created listen socket 3" \
            "Listener local address is 0.0.0.0:$port"
        python3 "$common_dir/udp_client.py" echo "$port" - "$full" "$long"
    } >"$expected" || { rm -f "$expected"; return 1; }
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
    echo "echo and log exact on port $port: 0, 1024 and 1500 (1024 echoed) bytes, 9 log lines"
}
