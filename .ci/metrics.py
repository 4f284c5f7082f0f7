#!/usr/bin/env python3
"""The checks' Prometheus side: a monitor's /metrics, every wait bounded.

  metrics.py free                    a TCP port free on 127.0.0.1 now
  metrics.py fetch ADDRESS PORT      GET http://ADDRESS:PORT/metrics once, as
                                     Prometheus and the kubelet ask for it;
                                     fail unless the answer is 200 with the
                                     text format's Content-Type and
                                     Connection: close; print the body
  metrics.py wait ADDRESS PORT METRIC AT-LEAST [LABEL=VALUE...]
                                     fetch again until the samples of METRIC
                                     that carry each LABEL=VALUE add up to
                                     AT-LEAST (60 s at most); print them
  metrics.py wait-each ADDRESS PORT METRIC GROUP COUNT AT-LEAST [LABEL=VALUE...]
                                     the same, until the samples, grouped by
                                     their label GROUP, form COUNT groups,
                                     each adding up to AT-LEAST; fail at
                                     once if more than COUNT groups appear
ADDRESS is an IPv4 or IPv6 address, as it is, without brackets.
"""
import http.client
import re
import socket
import sys
import time

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
DEADLINE = 60  # seconds; only a failing check waits that long
RETRY = 0.2  # seconds between two fetches while waiting
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)(?: \S+)?$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def free():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(address, port):
    connection = http.client.HTTPConnection(address, port, timeout=10)
    try:
        connection.request("GET", "/metrics", headers={"Accept": "text/plain", "User-Agent": "udp-echo-check"})
        answer = connection.getresponse()
        body = answer.read().decode()
    finally:
        connection.close()
    if answer.status != 200:
        raise RuntimeError(f"GET /metrics: {answer.status} {answer.reason}")
    if answer.getheader("Content-Type") != CONTENT_TYPE:
        raise RuntimeError(f"GET /metrics: Content-Type {answer.getheader('Content-Type')!r}, not {CONTENT_TYPE!r}")
    if (answer.getheader("Connection") or "").lower() != "close":
        raise RuntimeError(f"GET /metrics: Connection {answer.getheader('Connection')!r}, not close")
    return body


def samples(body, metric, wanted):
    found = []
    for line in body.splitlines():
        match = SAMPLE.match(line)
        if not match or match.group(1) != metric:
            continue
        labels = dict(LABEL.findall(match.group(2) or ""))
        if all(labels.get(k) == v for k, v in wanted.items()):
            found.append((line, float(match.group(3))))
    return found


def wait(address, port, metric, at_least, wanted):
    deadline = time.monotonic() + DEADLINE
    last = "nothing fetched"
    while time.monotonic() < deadline:
        try:
            found = samples(fetch(address, port), metric, wanted)
            if found and sum(v for _, v in found) >= at_least:
                print("\n".join(line for line, _ in found))
                return
            last = "; ".join(line for line, _ in found) or f"no sample of {metric} with {wanted}"
        except (OSError, RuntimeError, http.client.HTTPException) as error:
            last = str(error)
        time.sleep(RETRY)
    sys.exit(f"{metric} {wanted} did not reach {at_least} within {DEADLINE} s: {last}")


def wait_each(address, port, metric, group, count, at_least, wanted):
    deadline = time.monotonic() + DEADLINE
    last = "nothing fetched"
    while time.monotonic() < deadline:
        try:
            found = samples(fetch(address, port), metric, wanted)
        except (OSError, RuntimeError, http.client.HTTPException) as error:
            last = str(error)
            time.sleep(RETRY)
            continue
        groups = {}
        for line, value in found:
            key = dict(LABEL.findall(SAMPLE.match(line).group(2) or "")).get(group)
            groups[key] = groups.get(key, 0) + value
        shown = ", ".join(f"{group}={k}: {v:g}" for k, v in sorted(groups.items(), key=lambda kv: str(kv[0])))
        if len(groups) > count:
            sys.exit(f"{metric} {wanted}: {len(groups)} values of {group}, not {count}: {shown}")
        if len(groups) == count and all(v >= at_least for v in groups.values()):
            print(shown)
            return
        last = shown or f"no sample of {metric} with {wanted}"
        time.sleep(RETRY)
    sys.exit(f"{metric} {wanted} did not reach {count} values of {group} of {at_least} each within {DEADLINE} s: {last}")


def main():
    command = sys.argv[1]
    if command == "free":
        print(free())
    elif command == "fetch":
        try:
            print(fetch(sys.argv[2], int(sys.argv[3])), end="")
        except (OSError, RuntimeError, http.client.HTTPException) as error:
            sys.exit(str(error))
    elif command == "wait":
        wanted = dict(a.split("=", 1) for a in sys.argv[6:])
        wait(sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]), wanted)
    elif command == "wait-each":
        wanted = dict(a.split("=", 1) for a in sys.argv[8:])
        wait_each(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]), float(sys.argv[7]), wanted)
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
