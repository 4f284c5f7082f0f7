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
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
