#!/usr/bin/env python3
"""The checks' UDP side, on 127.0.0.1 or ::1 only, every wait bounded.

  udp_client.py free                 a UDP port free on all addresses now
  udp_client.py bindable PORT        exit 0 if PORT can be bound now
  udp_client.py echo PORT HEX...     send each payload (hex, "-" for empty)
                                     from one socket on 127.0.0.1, wait up
                                     to 30 s for each echo, check it byte
                                     for byte, print the log lines the server
                                     must have written for them
  udp_client.py echo-at ADDRESS PORT HEX...
                                     the same from and to ADDRESS, 127.0.0.1
                                     or ::1 (the log writes an IPv6 sender
                                     as [::1]:PORT)
  udp_client.py hold PORT SECONDS    hold PORT on all addresses, print "held",
                                     and let it go after SECONDS
"""
import socket
import sys
import time

ECHO_LIMIT = 1024  # what the server receives, reports and sends back of a datagram
ECHO_DEADLINE = 30  # seconds; only a failing check waits that long


def bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def free():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


LOOPBACKS = {"127.0.0.1": (socket.AF_INET, "127.0.0.1"), "::1": (socket.AF_INET6, "[::1]")}


def echo(port, payloads, address="127.0.0.1"):
    if address not in LOOPBACKS:
        sys.exit(f"echo-at: {address} is not 127.0.0.1 or ::1")
    family, written = LOOPBACKS[address]
    lines = []
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        client_port = s.getsockname()[1]
        for payload in payloads:
            s.sendto(payload, (address, port))
            # A bound generous on a loaded machine (a server that waits for
            # journald may take seconds); datagrams from other senders on
            # the loopback are not the echo, and are passed over.
            deadline = time.monotonic() + ECHO_DEADLINE
            while True:
                s.settimeout(max(deadline - time.monotonic(), 0.001))
                try:
                    answer, sender = s.recvfrom(4096)
                except socket.timeout:
                    sys.exit(f"no echo from port {port} of a {len(payload)}-byte datagram within {ECHO_DEADLINE} s")
                if sender[:2] == (address, port):
                    break
            kept = payload[:ECHO_LIMIT]
            if answer != kept:
                sys.exit(f"wrong echo from {sender}: {answer[:32].hex()}... for {kept[:32].hex()}...")
            lines.append(f"Received from {written}:{client_port} request {len(kept)} bytes. Content:"
                         + "".join(f" {b:02x}" for b in kept))
            lines.append(f"Response sent with {len(kept)} bytes")
    print("\n".join(lines))


def hold(port, seconds):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", port))
        print("held", flush=True)
        time.sleep(seconds)


def main():
    command = sys.argv[1]
    if command == "free":
        print(free())
    elif command == "bindable":
        sys.exit(0 if bindable(int(sys.argv[2])) else 1)
    elif command == "echo":
        echo(int(sys.argv[2]), [b"" if h == "-" else bytes.fromhex(h) for h in sys.argv[3:]])
    elif command == "echo-at":
        echo(int(sys.argv[3]), [b"" if h == "-" else bytes.fromhex(h) for h in sys.argv[4:]], sys.argv[2])
    elif command == "hold":
        hold(int(sys.argv[2]), float(sys.argv[3]))
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
