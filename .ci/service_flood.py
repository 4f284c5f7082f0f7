#!/usr/bin/env python3
"""The service check's flood: the log under a flood of datagrams, in the
container that .ci/service booted, on 127.0.0.1 only, every wait bounded.

  service_flood.py PID1 ROOT PROBE SECONDS

PID1 is the container's systemd (as this machine sees it), ROOT its root
directory, PROBE udp-echo-probe, SECONDS each flood's length. For each of
two sizes it floods one instance whose log is the journal as shipped, one
whose journal limit is raised, and one that logs to a file through the
packaged drop-in; then, with the logrotate example installed, it forces a
rotation in the middle of a flood of a third file-log instance, and counts
every line across the rotated file and the new one; and it waits for
journald to say what its rate limit dropped.

The table it prints (echo rates, reports kept, log growth) is a measurement,
which moves with the machine and its load: no figure of it fails the check.
What fails it is a broken promise of the README and the guides: a wrong echo;
a file log that lacks the report of an echoed datagram or holds one twice;
across a rotation, a report missing from both files or in both, a line split
or cut, a file that does not start and end at a line's edge, or an instance
whose file was not made anew; with the journal's limit raised, other lines
than the server's; a journal as shipped that dropped lines without journald
saying how many. A failure ends
the program with status 1 and says why on standard error.
"""
import collections
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import time

POLL = 0.5  # seconds between two counts of a log's reports
POLLS = 600  # of POLL: 300 s, which only a failing check waits
STABLE_POLLS = 6  # 3 s without growth: the log has been written out
SIZES = (64, 1024)
MORE = 20000  # datagrams per client of a second flood, beyond any limit journald sets
WAIT_LIMIT = 600  # seconds: the longest rate-limit interval this check waits out
REPORT = b"Received from "
ROTATION_TRIES = 3  # floods with a rotation in them, until one lands before its flood ends
UDP_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "udp_client.py")


def fail(message):
    sys.exit(f"service check failed: {message}")


def ok(message):
    print(f"ok: {message}", flush=True)


class Container:
    def __init__(self, pid1, root):
        self.pid1, self.root = pid1, root

    def run(self, *command, check=True, data=None):
        result = subprocess.run(["nsenter", "-t", str(self.pid1), "-a", *command], input=data,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        if check and result.returncode != 0:
            fail(f"{' '.join(command)}: {result.stderr.decode(errors='replace').strip()}")
        return result

    def journal(self, port):
        """The lines the server of udp-echo@PORT wrote to the journal."""
        out = self.run("journalctl", "--no-pager", "-q", "-o", "cat", f"_SYSTEMD_UNIT={unit(port)}").stdout
        return out.splitlines()

    def drop_in(self, port, name, content):
        directory = f"/etc/systemd/system/{unit(port)}.d"
        self.run("mkdir", "-p", directory)
        self.run("tee", f"{directory}/{name}", data=content.encode())
        self.run("systemctl", "daemon-reload")

    def journal_bytes(self):
        total = 0
        for directory, _, files in os.walk(os.path.join(self.root, "var/log/journal")):
            total += sum(os.lstat(os.path.join(directory, f)).st_size for f in files)
        return total


def unit(port):
    return f"udp-echo@{port}.service"


def free_port(ct):
    """A free port that no instance of this run has used: the checks read an
    instance's journal by its unit, which an earlier instance of the same
    number would have written to as well."""
    for _ in range(20):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("0.0.0.0", 0))
            port = s.getsockname()[1]
        if not ct.journal(port):
            return port
    fail("no free port without an earlier instance's journal after 20 tries")


def startup_lines(port):
    return [f"Configured to {port} port".encode(), b"Created listen socket 3",
            f"Listener local address is 0.0.0.0:{port}".encode()]


def wait_for(test, what):
    for _ in range(POLLS):
        if test():
            return
        time.sleep(POLL)
    fail(f"{what} within {POLLS * POLL:.0f} s")


class FileLog:
    """A file log read as it grows: its reports counted, complete lines only."""

    def __init__(self, path):
        self.path, self.offset, self.rest, self.reports = path, 0, b"", 0

    def count(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        self.reports += sum(1 for line in lines if line.startswith(REPORT))
        return self.reports


def probe_command(probe, port, size, *options):
    """The probe's flood of udp-echo@PORT: 4 flows, each a socket and a
    thread of its own with 16 datagrams in flight, every echo checked byte
    for byte; its summary as JSON. OPTIONS bound it: -w SECONDS or -c COUNT."""
    return [probe, "-f", "--flows", "4", "--threads", "4", "--window", "16", "-s", str(size), "-W", "0.2", "--json",
            *options, "127.0.0.1", str(port)]


def probe_figures(output, port):
    """(sent, echoed, rate) from the probe's JSON summary; a wrong echo (one
    changed, duplicated, or from elsewhere) fails the check."""
    text = output.decode(errors="replace").strip()
    try:
        summary = json.loads(text)
    except ValueError:
        fail(f"the probe on udp-echo@{port} gave no summary: {text[:300]}")
    total = summary["total"]
    if total["corrupted"] or total["duplicated"] or total["from_elsewhere"]:
        fail(f"wrong echoes from udp-echo@{port}: {json.dumps(total)}")
    duration = summary["duration_s"]
    rate = int(total["received"] / duration) if duration > 0 else 0
    return total["sent"], total["received"], rate


def flood(probe, port, size, counter, echoes_needed, *options):
    """Floods udp-echo@PORT with SIZE-byte datagrams; then waits until
    counter() (the reports in its log) has not grown for 3 s and, if
    echoes_needed, holds every echo. Returns (rate, reports, echoed, sent)."""
    result = subprocess.run(probe_command(probe, port, size, *options), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=600)
    if result.returncode != 0:
        fail(f"the probe failed on udp-echo@{port}: status {result.returncode}: "
             f"{(result.stdout + result.stderr).decode(errors='replace').strip()[:300]}")
    sent, echoed, rate = probe_figures(result.stdout, port)
    # The server writes its log out when it goes idle, and journald may be far behind.
    previous, stable, reports = -1, 0, 0
    for _ in range(POLLS):
        reports = counter()
        stable = stable + 1 if reports == previous else 0
        if stable >= STABLE_POLLS and (not echoes_needed or reports >= echoed):
            break
        previous = reports
        time.sleep(POLL)
    return rate, reports, echoed, sent


def breakdown(lines):
    """The report lines that come more than once, and the senders of the
    reports with their counts. The probe's payloads carry its flow and
    sequence number, so each of its reports is unique: a line twice is one
    written (or stored) twice, a sender other than its four clients is a
    datagram from elsewhere on the machine's loopback."""
    counts = collections.Counter(hashlib.blake2b(line, digest_size=16).digest() for line in lines
                                 if line.startswith(REPORT))
    twice = [line for line in lines if line.startswith(REPORT)
             and counts[hashlib.blake2b(line, digest_size=16).digest()] > 1]
    shown = "; ".join(sorted({line[:160].decode(errors="replace") for line in twice})[:5])
    senders = collections.Counter(line.split(b" ")[2].decode(errors="replace") for line in lines
                                  if line.startswith(REPORT))
    return (f"    report lines more than once: {len(twice) or 'none'}{': ' + shown if shown else ''}\n"
            f"    senders: {'; '.join(f'{k} {v}' for k, v in sorted(senders.items()))}")


def file_lines(path):
    with open(path, "rb") as f:
        return f.read().split(b"\n")[:-1]


def time_span(text):
    """A systemd time span ("30s", "1min 30s", "500ms", "30") in seconds."""
    factors = {"us": 1e-6, "usec": 1e-6, "ms": 1e-3, "msec": 1e-3, "": 1, "s": 1, "sec": 1, "second": 1,
               "seconds": 1, "m": 60, "min": 60, "minute": 60, "minutes": 60, "h": 3600, "hr": 3600, "hour": 3600,
               "hours": 3600}
    total = 0.0
    parts = re.findall(r"([0-9.]+)\s*([a-z]*)", text.strip())
    if not parts or any(unit not in factors for _, unit in parts):
        fail(f"journald's RateLimitIntervalSec={text} not understood")
    for number, unit in parts:
        total += float(number) * factors[unit]
    return total


def rate_limit_interval(root):
    """journald's RateLimitIntervalSec in the container, as its configuration
    files give it (the last one read wins), else journald's default, 30 s."""
    files = [os.path.join(root, "etc/systemd/journald.conf")]
    drop_ins = {}
    for directory in ("usr/lib/systemd/journald.conf.d", "usr/local/lib/systemd/journald.conf.d",
                      "run/systemd/journald.conf.d", "etc/systemd/journald.conf.d"):
        path = os.path.join(root, directory)
        if os.path.isdir(path):
            for name in os.listdir(path):
                if name.endswith(".conf"):
                    drop_ins[name] = os.path.join(path, name)  # a later directory's file of a name wins
    files += [drop_ins[name] for name in sorted(drop_ins)]
    value = "30s"
    for path in files:
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    match = re.match(r"\s*RateLimitIntervalSec\s*=\s*(.*?)\s*$", line)
                    if match:
                        value = match.group(1) or "30s"
    return value, time_span(value)


def main():
    pid1, root, probe, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    ct = Container(pid1, root)
    table = ["| log | size | echoes/s | echoes | lost | reports kept | log growth per echo |", "|---|---|---|---|---|---|---|"]
    notes = []

    def row(name, size, rate, echoed, sent, reports, before, after, lines):
        growth = f"{(after - before) / echoed:.0f} B" if after > before and echoed else "-"
        kept = f"{100 * reports / echoed:.1f} %" if echoed else "-"
        table.append(f"| {name} | {size} | {rate} | {echoed} | {sent - echoed} | {reports} ({kept}) | {growth} |")
        if reports > sent:
            notes.append(f"note: {name}, {size} bytes: {reports} reports for {sent} datagrams sent\n{breakdown(lines)}")

    def journal_reports(port):
        return lambda: sum(1 for line in ct.journal(port) if line.startswith(REPORT))

    def start(port):
        ct.run("systemctl", "start", unit(port))
        wait_for(lambda: len(ct.journal(port)) >= 3, f"{unit(port)} wrote no start-up lines")

    setting, interval = rate_limit_interval(root)
    if interval > WAIT_LIMIT:
        fail(f"journald's rate-limit interval here is {setting}, longer than the {WAIT_LIMIT} s this check waits")
    shipped = {}
    file_ports = []
    for size in SIZES:
        # The journal as shipped. journald says what it suppressed only where
        # it did suppress: should a slow flood stay within its limit, a second
        # one follows, beyond any limit journald sets (its 10,000 lines per
        # interval, scaled with the free space: 60,000 with a terabyte free).
        port = free_port(ct)
        start(port)
        flooded_at = time.monotonic()
        before = ct.journal_bytes()
        rate, reports, echoed, sent = flood(probe, port, size, journal_reports(port), False, "-w", str(seconds))
        row("journal, as shipped", size, rate, echoed, sent, reports, before, ct.journal_bytes(), ct.journal(port))
        if reports >= echoed:
            notes.append(f"note: udp-echo@{port}: the journal as shipped kept all {reports} reports of {echoed} echoes;"
                         f" flooding it with 4 x {MORE} more")
            _, reports, more_echoed, more_sent = flood(probe, port, size, journal_reports(port), False, "-c", str(MORE))
            echoed, sent = echoed + more_echoed, sent + more_sent
            flooded_at = time.monotonic()
            if reports >= echoed and interval != 0:
                fail(f"the journal as shipped kept all {reports} reports of {echoed} echoes: no rate limit?")
        lines = ct.journal(port)
        kinds = collections.Counter(line.split(b" ")[0].decode(errors="replace") for line in lines)
        shipped[size] = dict(port=port, sent=sent, echoed=echoed, reports=reports, lines=len(lines),
                             kinds=", ".join(f"{n} {k}" for k, n in kinds.items()), at=flooded_at)

        # The journal with its limit raised out of a flood's reach, for
        # comparison. (LogRateLimitIntervalSec=0 or LogRateLimitBurst=0 in a
        # unit means "not set", and journald then applies its own limit.)
        port = free_port(ct)
        ct.drop_in(port, "raise-rate-limit.conf", "[Service]\nLogRateLimitBurst=100000000\n")
        start(port)
        before = ct.journal_bytes()
        rate, reports, echoed, sent = flood(probe, port, size, journal_reports(port), False, "-w", str(seconds))
        lines = ct.journal(port)
        row("journal, LogRateLimitBurst=100000000", size, rate, echoed, sent, reports, before, ct.journal_bytes(), lines)
        # Besides the start-up lines, only reports and their results.
        others = collections.Counter(line for line in lines if not line.startswith(REPORT)
                                     and not re.fullmatch(rb"Response sent with [0-9]* bytes", line)
                                     and not line.startswith(b"Can't send response: "))
        if others != collections.Counter(startup_lines(port)):
            shown = "\n".join(f"{n} {line[:160].decode(errors='replace')}" for line, n in others.most_common(5))
            fail(f"with its limit raised the journal holds other lines than the reports:\n{shown}")
        ct.run("systemctl", "stop", unit(port))

        # The file log, through the packaged drop-in: it keeps every report.
        port = free_port(ct)
        path = start_file_log(ct, port)
        before = os.path.getsize(path)
        log = FileLog(path)
        rate, reports, echoed, sent = flood(probe, port, size, log.count, True, "-w", str(seconds))
        lines = file_lines(path)
        row("file, the drop-in", size, rate, echoed, sent, reports, before, os.path.getsize(path), lines)
        digests = collections.Counter(hashlib.blake2b(line, digest_size=16).digest() for line in lines
                                      if line.startswith(REPORT))
        twice = sum(1 for n in digests.values() if n > 1)
        if reports < echoed or twice:
            fail(f"the file log holds {reports} reports for {echoed} echoes ({sent} sent), {twice} of them more than once:\n"
                 f"{breakdown(lines)}")
        responses = sum(1 for line in lines if re.fullmatch(rb"Response sent with [0-9]* bytes", line))
        # A reply that cannot be sent is reported on standard error, in the journal.
        if not echoed <= responses <= reports:
            fail(f"the file log holds {responses} sent-count lines for {reports} reports and {echoed} echoes")
        ok(f"after a {seconds} s flood of {size}-byte datagrams the file log holds {reports} reports, none twice,"
           f" for {echoed} echoes ({sent} sent)")
        check_file_log_owner(ct, port)
        file_ports.append(port)

    rotate_under_flood(ct, probe, seconds, file_ports)

    # journald reports what its rate limit dropped when the next line after
    # the interval gets through: one more datagram once it has passed.
    print(f"journald's rate-limit interval here: {setting} ({interval:g} s)", flush=True)
    for size in SIZES:
        s = shipped[size]
        if interval == 0:
            print(f"journald limits no rate here (RateLimitIntervalSec={setting}): nothing to say it suppressed")
            break
        wait = s["at"] + interval + 1 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        echo(s["port"], "6c617465")
        suppressed = []

        def said():
            out = ct.run("journalctl", "--no-pager", "-q", "-o", "cat", "-u", unit(s["port"])).stdout.decode(errors="replace")
            suppressed[:] = [int(n) for n in re.findall(rf"^Suppressed (\d+) messages from {re.escape(unit(s['port']))}", out, re.M)]
            return bool(suppressed)
        wait_for(said, f"journald said nothing of what it dropped from udp-echo@{s['port']}")
        # Each datagram that reached the server made two lines, after the
        # three start-up lines: a measurement, since journald may let a line
        # more through, and a datagram from elsewhere on the loopback counts too.
        written = s["lines"] + sum(suppressed) - 3
        ok(f"journald: 'Suppressed {sum(suppressed)} messages from {unit(s['port'])}' (journalctl -u); with the"
           f" {s['lines']} lines kept ({s['kinds']}) that is {written} lines written for the {s['echoed']} to {s['sent']}"
           f" datagrams received, {written / s['echoed']:.3f} lines per echo (two for each datagram; a measurement)")
        ct.run("systemctl", "stop", unit(s["port"]))

    print()
    print(f"The log under a {seconds} s flood (4 clients x 16 in flight), in the container:")
    print("\n".join(table))
    if notes:
        print("\n".join(notes))
    print(flush=True)


def start_file_log(ct, port):
    """Starts udp-echo@PORT with the packaged file-log drop-in; returns the
    path of its log as this machine sees it, holding its start-up lines."""
    ct.run("mkdir", "-p", f"/etc/systemd/system/{unit(port)}.d")
    ct.run("cp", "/usr/share/doc/udp-echo/examples/file-log.conf", f"/etc/systemd/system/{unit(port)}.d/")
    ct.run("systemctl", "daemon-reload")
    ct.run("systemctl", "start", unit(port))
    path = os.path.join(ct.root, f"var/log/udp-echo/{port}.log")
    wait_for(lambda: os.path.exists(path) and len(file_lines(path)) >= 3, f"udp-echo@{port} wrote no start-up lines to its file")
    if file_lines(path) != startup_lines(port):
        fail(f"the file log of udp-echo@{port} is not its start-up lines: {file_lines(path)[:5]}")
    return path


def server_uid(ct, port):
    pid = ct.run("systemctl", "show", "-p", "MainPID", "--value", unit(port)).stdout.decode().strip()
    status = ct.run("cat", f"/proc/{pid}/status").stdout.decode()
    return re.search(r"^Uid:\s+(\d+)", status, re.M).group(1)


def check_file_log_owner(ct, port):
    """The log is the server's own, mode 0600, in the dynamic user's
    LogsDirectory=, to which /var/log/udp-echo leads."""
    uid = server_uid(ct, port)
    mode = ct.run("stat", "-c", "%u %a", f"/var/log/udp-echo/{port}.log").stdout.decode().strip()
    if mode != f"{uid} 600":
        fail(f"/var/log/udp-echo/{port}.log is '{mode}' (owner, mode), not the server's (uid {uid}) with mode 600")
    link = ct.run("readlink", "/var/log/udp-echo").stdout.decode().strip()
    folder = ct.run("stat", "-c", "%u", "/var/log/private/udp-echo").stdout.decode().strip()
    if link != "private/udp-echo" or folder != uid:
        fail(f"/var/log/udp-echo leads to '{link}', owned by {folder}: not the LogsDirectory= of uid {uid}")


# The lines a file log holds after its start-up lines: each report with as
# many bytes in hexadecimal as it says, and the sent count that follows it.
REPORT_LINE = re.compile(rb"Received from 127\.0\.0\.1:\d+ request (\d+) bytes\. Content:((?: [0-9a-f]{2})*)")
SENT_LINE = re.compile(rb"Response sent with (\d+) bytes")


def rotated_lines(data, name, startup):
    """The lines of one file of a rotation, checked: it starts and ends at a
    line's edge, each line is whole, and each sent count follows its report
    in the same file. Returns (report lines, sent counts)."""
    if data and not data.endswith(b"\n"):
        fail(f"{name} does not end at a line's edge: it ends {data[-120:]!r}")
    lines = data.split(b"\n")[:-1]
    if startup:
        if lines[:3] != startup:
            fail(f"{name} does not start with the start-up lines: {lines[:3]}")
        lines = lines[3:]
    reports, sent, previous = [], 0, None
    for number, line in enumerate(lines, 1):
        report = REPORT_LINE.fullmatch(line)
        if report and len(report.group(2)) == 3 * int(report.group(1)):
            reports.append(line)
            previous = int(report.group(1))
            continue
        result = SENT_LINE.fullmatch(line)
        if result and previous is not None and int(result.group(1)) == previous:
            sent += 1
            previous = None
            continue
        after = f", after {lines[number - 2][:120]!r}" if number > 1 else " (the file's first line)"
        fail(f"{name}: line {number} is not whole, or not after its report: {line[:200]!r}{after}")
    return reports, sent


def rotate_under_flood(ct, probe, seconds, idle_ports):
    """The logrotate example, installed as the guide says, forced half-way
    through a flood of a file-log instance of its own (the other file-log
    instances, idle, rotate with it): every report in exactly one of the two
    files, every line whole, each file starting and ending at a line's edge,
    and each idle instance's file made anew by the reload. A rotation that
    lands after its flood ended proves nothing of a rotation under load: the
    flood is tried again on a fresh instance. The counts are printed."""
    ct.run("cp", "/usr/share/doc/udp-echo/examples/logrotate", "/etc/logrotate.d/udp-echo")
    size = SIZES[0]
    for attempt in range(1, ROTATION_TRIES + 1):
        port = free_port(ct)
        path = start_file_log(ct, port)
        load_run = subprocess.Popen(probe_command(probe, port, size, "-w", str(seconds)), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        try:
            time.sleep(seconds / 2)
            rotation = ct.run("logrotate", "-f", "-s", "/root/logrotate.state", "/etc/logrotate.conf", check=False)
            flooding = load_run.poll() is None
            out, err = load_run.communicate(timeout=600)
        finally:
            if load_run.poll() is None:
                load_run.kill()
                load_run.wait()
        if rotation.returncode != 0:
            fail(f"logrotate -f /etc/logrotate.conf: status {rotation.returncode}: "
                 f"{(rotation.stdout + rotation.stderr).decode(errors='replace').strip()}")
        if load_run.returncode != 0:
            fail(f"the probe on udp-echo@{port}: status {load_run.returncode}: "
                 f"{(out + err).decode(errors='replace').strip()[:300]}")
        sent, echoed, _ = probe_figures(out, port)
        rotated = path + ".1"
        if not os.path.isfile(rotated):
            fail(f"logrotate left {sorted(os.listdir(os.path.dirname(path)))} for udp-echo@{port}")
        # The rotated file is written out before the reopen, the new one
        # when the server goes idle: both are whole once neither grows.
        wait_for(lambda: os.path.isfile(path), f"udp-echo@{port} made no new {port}.log after the reload")
        previous, stable = None, 0
        for _ in range(POLLS):
            sizes = (os.path.getsize(rotated), os.path.getsize(path))
            stable = stable + 1 if sizes == previous else 0
            if stable >= STABLE_POLLS:
                break
            previous = sizes
            time.sleep(POLL)
        with open(rotated, "rb") as f:
            old_data = f.read()
        with open(path, "rb") as f:
            new_data = f.read()
        old_reports, old_sent = rotated_lines(old_data, f"{port}.log.1", startup_lines(port))
        new_reports, new_sent = rotated_lines(new_data, f"{port}.log", None)
        check_file_log_owner(ct, port)
        digests = collections.Counter(hashlib.blake2b(line, digest_size=16).digest() for line in old_reports + new_reports)
        twice = sum(n - 1 for n in digests.values() if n > 1)
        reports = len(old_reports) + len(new_reports)
        print(f"rotation {attempt}, {seconds / 2:g} s into a {seconds} s flood of {size}-byte datagrams"
              f" ({'the flood still on' if flooding else 'the flood over'} when logrotate returned):"
              f" {len(old_reports)} reports in {port}.log.1 and {len(new_reports)} in the new {port}.log,"
              f" {reports} in all for {echoed} echoes ({sent} sent), {twice} twice;"
              f" {old_sent + new_sent} sent counts", flush=True)
        if twice or reports < echoed or not echoed <= old_sent + new_sent <= reports:
            fail(f"across the rotation of udp-echo@{port}: {reports} reports ({twice} more than once) and"
                 f" {old_sent + new_sent} sent counts for {echoed} echoes of {sent} datagrams")
        if old_reports and new_reports:
            break
        print(f"note: the rotation landed {'before' if not old_reports else 'after'} the flood; again", flush=True)
    else:
        fail(f"in {ROTATION_TRIES} floods of {seconds} s no rotation landed within the flood")
    for idle in idle_ports:
        if not os.path.isfile(os.path.join(ct.root, f"var/log/udp-echo/{idle}.log.1")):
            fail(f"logrotate did not rotate the log of the idle udp-echo@{idle}")
        wait_for(lambda: os.path.isfile(os.path.join(ct.root, f"var/log/udp-echo/{idle}.log")),
                 f"the idle udp-echo@{idle} made no new {idle}.log after the reload")
        check_file_log_owner(ct, idle)
    ok(f"logrotate, forced during a flood of udp-echo@{port}, renamed its log and the reload reopened it: each of"
       f" the {reports} reports in one file only, every line whole and after its report, both files starting and"
       f" ending at a line's edge; the idle udp-echo@{', @'.join(map(str, idle_ports))} made theirs anew, their"
       f" own, mode 0600")


def echo(port, payload):
    """The datagram's echo through udp_client.py, and the log lines it must make."""
    result = subprocess.run([sys.executable, UDP_CLIENT, "echo", str(port), payload], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=120)
    if result.returncode != 0:
        fail(f"udp-echo@{port} does not echo: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout.decode().rstrip("\n")


if __name__ == "__main__":
    main()
