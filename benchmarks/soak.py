#!/usr/bin/python3
"""A gateway's month in a few minutes: the real plug-in in neb-host, inside an edge sandbox
with the simulated tenant and a real Mosquitto broker, driven as a busy host drives it while
a fault schedule drawn from a seed breaks the daemons, the broker, the tenant and the host
itself, again and again and overlapping. Every value handed to writeData carries a number
and is looked for in the tenant; every cloud write carries its own value and is looked for
in the host's reads. At the end a table (and with --json the same as one JSON object) says
what arrived once, more than once and never, and the exit status is 1 when a goal is missed.

    benchmarks/soak.py [--minutes M] [--seed S] [--json FILE] [--keep]

Run as root from the checkout; nothing is built: the build directory is NEB_BUILD_DIR (or
build/), as for the system tests."""

import argparse
import collections
import json
import os
import random
import re
import sys
import threading
import time
import traceback

REPO = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(REPO, "edge"))
sys.path.insert(0, os.path.join(REPO, "tests", "system"))

import host_driver  # noqa: E402
from host_driver import MAPPER, NebHost, host_document, item, json_lines, write_host  # noqa: E402
from sandboxlib import Sandbox  # noqa: E402

DEFAULT_MINUTES = 20.0
DEFAULT_SEED = 20270104
DEVICE_ID = 7
EXTERNAL_ID = "neb-soak-7"
OTP = "otp-neb-soak-7"
SOURCES = ["Pump A", "Pump B", "Pump C"]
SERIES_PER_SOURCE = 17          # 51 telemetry values a cycle
ALARMS_PER_CYCLE = 2
CLEAR_AFTER_CYCLES = 3
WRITABLE = ["SETPOINT", "MODE", "LIMIT"]
CYCLE_PAUSE = 0.5               # seconds between two cycles
REPLY_TIMEOUT = 300             # a call without a reply this long counts as hung
CERT_RENEWAL_DUE = "400d"       # makes a 365-day certificate due for renewal
SPARE_SECONDS = 5.0             # --spare-known-limits: no cloud write this long before a kill

# Fault kinds: (how many in a 20-minute run, duration range in seconds at 20 minutes or
# None for an event without duration). Durations shrink with shorter runs.
FAULT_KINDS = collections.OrderedDict([
    ("mapper_killed", (3, None)),
    ("broker_restarted", (2, None)),
    ("broker_stopped", (2, (20, 60))),
    ("agent_killed", (2, None)),
    ("tenant_unreachable", (2, (60, 180))),
    ("tenant_slow", (2, (30, 90))),
    ("tedge_hanging", (2, (30, 90))),
    ("certificate_due", (1, (60, 120))),
    ("host_restarted", (2, None)),
    ("host_rebooted", (1, None)),
])
# Faults the driving loop carries out itself, between two cycles.
HOST_FAULTS = ("host_restarted", "host_rebooted")


def log(text):
    print("%s soak: %s" % (time.strftime("%H:%M:%S"), text), flush=True)


# ----------------------------------------------------------------------------------------
# The fault schedule
# ----------------------------------------------------------------------------------------
def schedule(seed, minutes):
    """[(start s, kind, duration s)] drawn from the seed; every kind at least once, more in
    longer runs; every fault starts within the first 70 % of the run and ends by 85 %, so
    that the rest of the run shows the healing. A due certificate is followed by a host
    restart (the plug-in checks the certificate once an hour per process)."""
    rng = random.Random(seed)
    length = minutes * 60.0
    scale = min(1.0, minutes / 20.0)
    faults = []
    for kind, (per_20, durations) in FAULT_KINDS.items():
        count = max(1, int(round(per_20 * minutes / 20.0)))
        if kind == "host_rebooted":
            count = 1
        for _ in range(count):
            start = rng.uniform(0.08, 0.7) * length
            duration = 0.0
            if durations:
                duration = rng.uniform(*durations) * scale
                duration = min(duration, 0.85 * length - start)
            faults.append((round(start, 1), kind, round(max(duration, 0.0), 1)))
    faults.sort()
    if not any(k == "host_restarted" and s > c for s, k, _ in faults
               for c in [s0 for s0, k0, _ in faults if k0 == "certificate_due"]):
        due = [s for s, k, _ in faults if k == "certificate_due"][0]
        faults.append((round(min(due + 5.0, 0.75 * length), 1), "host_restarted", 0.0))
        faults.sort()
    return faults


# ----------------------------------------------------------------------------------------
# The soak
# ----------------------------------------------------------------------------------------
class Soak:
    def __init__(self, args, build):
        self.args = args
        self.build = build
        self.minutes = args.minutes
        self.seed = args.seed
        self.faults = schedule(self.seed, self.minutes)
        self.sb = None
        self.host = None
        self.hosts = 0
        self.lock = threading.Lock()
        self.active = collections.Counter()   # fault kind -> how many are active now
        self.fault_counts = collections.Counter()
        self.fault_log = []                   # (time, kind, "start"/"end", note)
        self.values = {}                      # seq -> ledger entry
        self.clears = []                      # (seq of the raise, entry of the clear)
        self.next_seq = 1
        self.cycle = 0
        self.writes = []                      # cloud writes created, in creation order
        self.deliveries = []                  # (value, target, time) as reads handed them over
        self.worst = collections.defaultdict(dict)   # call -> fault kind -> ms
        self.hung_calls = []
        self.errors = []
        self.host_start = None
        self.host_end = None
        self.host_samples = []
        self.stop_writes = threading.Event()
        self.t0 = None
        self.renewals_before = 0
        self.aftermaths = []
        self.mapper_stopping = False
        self.faults_t0 = 0.0

    # ----- helpers -----
    def now(self):
        return time.monotonic() - self.t0

    def active_kinds(self):
        with self.lock:
            return sorted(k for k, n in self.active.items() if n > 0)

    def aftermath(self, kind):
        """An event without duration (a process killed or restarted) counts as active for
        one connection-check period after it (scaled like the durations): the calls and
        values of that time meet its consequences."""
        window = max(10.0, 120.0 * min(1.0, self.minutes / 20.0))
        timer = threading.Timer(window, self.note, (kind, "end"))
        timer.daemon = True
        timer.start()
        self.aftermaths.append(timer)

    def note(self, kind, what, text=""):
        with self.lock:
            if what == "start":
                self.active[kind] += 1
                self.fault_counts[kind] += 1
            elif what == "end":
                self.active[kind] -= 1
            self.fault_log.append((round(self.now(), 1), kind, what, text))
        log("%s %s %s" % (kind, what, text))

    def daemon_pids(self, pattern, exact=False):
        return host_driver.pids(self.sb, pattern, exact)

    def document(self):
        dev = host_driver.device(DEVICE_ID, EXTERNAL_ID, mode="1", otp=OTP, children="1")
        for index, name in enumerate(WRITABLE):
            dev["items"].append(item(DEVICE_ID * 100 + 10 + index, "%d_%s" % (DEVICE_ID, name),
                                     name.capitalize(), access_mode=0))
        return host_document([dev])

    # ----- the host -----
    def timed(self, call, op):
        kinds = self.active_kinds() or ["none"]
        started = time.monotonic()
        try:
            reply = self.host.op(op, timeout=REPLY_TIMEOUT)
        except AssertionError as exc:
            self.hung_calls.append({"call": call, "time": round(self.now(), 1),
                                    "faults": kinds, "error": str(exc)[:300]})
            log("call %s failed: %s" % (call, str(exc)[:300]))
            self.host = None
            return None
        ms = int((time.monotonic() - started) * 1000)
        for kind in kinds:
            self.worst[call][kind] = max(self.worst[call].get(kind, 0), ms)
        return reply

    def start_host(self):
        self.hosts += 1
        name = "neb-host" if self.hosts == 1 else "neb-host-%d" % self.hosts
        self.host = NebHost(self.sb, self.build, name, cwd=None, reply_timeout=REPLY_TIMEOUT)
        self.host.pid = None
        reply = self.timed("init", {"op": "init"})
        if reply is not None and reply.get("result") is not True:
            self.errors.append("init of host %d answered %s" % (self.hosts, reply))

    def host_resources(self):
        """Open descriptors, threads and RSS (kB) of the running neb-host."""
        found = self.daemon_pids("^%s --plugin" % re.escape(self.build["runner"]))
        if not found:
            return None
        pid = found[0]
        out = self.sb.run("ls /proc/%d/fd | wc -l; grep -E '^(Threads|VmRSS):' /proc/%d/status"
                          % (pid, pid)).stdout.split("\n")
        result = {"pid": pid, "descriptors": int(out[0].strip() or 0)}
        for line in out[1:]:
            if line.startswith("Threads:"):
                result["threads"] = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                result["rss_kb"] = int(line.split()[1])
        return result

    def stop_host(self, kill=False):
        if self.host is None:
            return
        sample = self.host_resources()
        if sample:
            self.host_samples.append(dict(sample, host=self.hosts, at="stop"))
        if kill:
            self.host.kill()
        else:
            for op in ({"op": "stop"}, {"op": "unload"}):
                if self.timed(op["op"], op) is None:
                    break
            if self.host is not None:
                self.host.close(check=False, timeout=REPLY_TIMEOUT)
        self.host = None

    # ----- one cycle -----
    def cycle_items(self):
        self.cycle += 1
        kinds = self.active_kinds()
        sent = time.monotonic()
        items = []
        entries = []
        for source in SOURCES:
            for series in range(SERIES_PER_SOURCE):
                seq = self.next_seq
                self.next_seq += 1
                name = "V%02d" % series
                items.append({"item": "%d_TELEMETRY" % DEVICE_ID, "value": seq,
                              "sourceItem": {"name": name}, "sourceDevice": {"name": source}})
                entries.append({"seq": seq, "kind": "measurement", "type": name,
                                "source": source})
        for index in range(ALARMS_PER_CYCLE):
            seq = self.next_seq
            self.next_seq += 1
            source = SOURCES[(self.cycle + index) % len(SOURCES)]
            alarm_type = "SoakAlarm%d" % seq
            items.append({"item": "%d_ALARM" % DEVICE_ID,
                          "value": json.dumps({"text": "soak alarm %d" % seq, "severity": "minor"}),
                          "sourceItem": {"name": alarm_type}, "sourceDevice": {"name": source}})
            entries.append({"seq": seq, "kind": "alarm", "type": alarm_type, "source": source})
        # Clear the alarms raised a few cycles ago.
        old = [e for e in self.values.values() if e["kind"] == "alarm"
               and e["cycle"] == self.cycle - CLEAR_AFTER_CYCLES and e["result"] is True]
        for raised in old:
            seq = self.next_seq
            self.next_seq += 1
            items.append({"item": "%d_ALARM_CLEAR" % DEVICE_ID, "value": "",
                          "sourceItem": {"name": raised["type"]},
                          "sourceDevice": {"name": raised["source"]}})
            entries.append({"seq": seq, "kind": "clear", "type": raised["type"],
                            "source": raised["source"], "raise": raised["seq"]})
        for entry in entries:
            entry.update(cycle=self.cycle, time=round(self.now(), 1), faults=kinds)
        return items, entries, sent

    def run_cycle(self):
        if self.host is None:
            time.sleep(1.0)
            return
        items, entries, _ = self.cycle_items()
        reply = self.timed("writeData", {"op": "write", "device": DEVICE_ID, "items": items})
        for entry in entries:
            entry["result"] = None if reply is None else reply.get("result") is True
            entry["reason"] = "" if reply is None else reply.get("lastError", "")
            if reply is None:
                entry["reason"] = "no reply (host hung)"
            self.values[entry["seq"]] = entry
        if self.host is None:
            return
        reply = self.timed("readData", {"op": "read", "device": DEVICE_ID})
        if reply is not None:
            for data in reply.get("dataItems", []):
                values = data.get("values", {})
                self.deliveries.append({"value": values.get("value"), "target": values.get("c8y_target"),
                                        "uid": data.get("uid"), "time": round(self.now(), 1),
                                        "faults": self.active_kinds()})

    # ----- cloud writes -----
    def write_loop(self):
        rng = random.Random(self.seed + 1)
        number = 0
        scale = max(0.3, min(1.0, self.minutes / 20.0))
        while not self.stop_writes.wait(rng.uniform(2.0, 10.0) * scale):
            if self.sparing():
                continue
            number += 1
            target = "uid:%d_%s" % (DEVICE_ID, rng.choice(WRITABLE))
            value = "w%05d" % number
            try:
                op = self.sb.set_value_operation(EXTERNAL_ID, target, value)
            except Exception as exc:  # the control socket: not a fault of the plug-in
                self.errors.append("operation not created: %r" % exc)
                continue
            self.writes.append({"id": op["id"], "target": target, "value": value,
                                "time": round(self.now(), 1), "faults": self.active_kinds()})

    def sparing(self):
        """With --spare-known-limits no cloud write is created in the 5 s before the mapper
        is killed or the gateway reboots, nor during a reboot until the mapper is gone: a
        mapper that ends while it runs a write's handler leaves that operation EXECUTING,
        since thin-edge.io keeps no record of a running handler (in the operator guide). A
        reboot ends the mapper too; the writes spooled before it wait in /var/tmp, and
        those created once the mapper is gone wait in the tenant, so neither needs sparing.
        A run then fails on new losses only."""
        if not self.args.spare_known_limits:
            return False
        if self.mapper_stopping:
            return True
        now = self.now()
        for start, kind, _ in self.faults:
            if kind not in ("mapper_killed", "host_rebooted"):
                continue
            # Timed faults count from the start of the schedule, host faults from the start.
            for due in (start + self.faults_t0, start):
                if 0 <= due - now <= SPARE_SECONDS:
                    return True
        return False

    # ----- faults -----
    def fault_loop(self):
        self.faults_t0 = self.now()
        timers = []
        for start, kind, duration in self.faults:
            if kind in HOST_FAULTS:
                continue
            timers.append(threading.Timer(start, self.run_fault, (kind, duration)))
        for timer in timers:
            timer.daemon = True
            timer.start()
        return timers

    def run_fault(self, kind, duration):
        try:
            getattr(self, "fault_" + kind)(duration)
        except Exception:
            self.errors.append("fault %s: %s" % (kind, traceback.format_exc()[-800:]))

    def fault_mapper_killed(self, _):
        found = self.daemon_pids(MAPPER)
        self.note("mapper_killed", "start", "pids %s" % found)
        for pid in found:
            self.sb.run("kill -KILL %d" % pid)
        self.aftermath("mapper_killed")

    def broker_pid(self):
        found = self.daemon_pids("mosquitto", exact=True)
        return found[0] if found else None

    def fault_broker_restarted(self, _):
        pid = self.broker_pid()
        self.note("broker_restarted", "start", "pid %s" % pid)
        if pid:
            command = self.sb.run("tr '\\0' ' ' < /proc/%d/cmdline" % pid).stdout.strip()
            self.sb.run("kill -CONT %d; kill -TERM %d" % (pid, pid))
            host_driver.wait_until(lambda: self.broker_pid() != pid, "broker to end", timeout=30)
            if command and self.broker_pid() is None:
                self.sb.run("setsid nohup %s >/dev/null 2>&1 < /dev/null &" % command)
        self.aftermath("broker_restarted")

    def fault_broker_stopped(self, duration):
        pid = self.broker_pid()
        self.note("broker_stopped", "start", "pid %s for %.0f s" % (pid, duration))
        if pid:
            self.sb.run("kill -STOP %d" % pid)
        time.sleep(duration)
        with self.lock:
            last = self.active["broker_stopped"] == 1
        if last:
            # The broker running now: the stopped one, or one started after it was killed.
            for found in self.daemon_pids("mosquitto", exact=True):
                self.sb.run("kill -CONT %d" % found)
        self.note("broker_stopped", "end")

    def fault_agent_killed(self, _):
        found = self.daemon_pids("tedge-agent", exact=True)
        self.note("agent_killed", "start", "pids %s" % found)
        for pid in found:
            self.sb.run("kill -KILL %d" % pid)
        self.aftermath("agent_killed")

    def fault_tenant_unreachable(self, duration):
        self.note("tenant_unreachable", "start", "for %.0f s" % duration)
        self.sb.set_faults(cloud_down=True)
        time.sleep(duration)
        with self.lock:
            last = self.active["tenant_unreachable"] == 1
        if last:
            self.sb.set_faults(cloud_down=False)
        self.note("tenant_unreachable", "end")

    def fault_tenant_slow(self, duration):
        self.note("tenant_slow", "start", "5 s per answer for %.0f s" % duration)
        self.sb.set_faults(response_delay_ms=5000)
        time.sleep(duration)
        with self.lock:
            last = self.active["tenant_slow"] == 1
        if last:
            self.sb.set_faults(response_delay_ms=0)
        self.note("tenant_slow", "end")

    def fault_tedge_hanging(self, duration):
        self.note("tedge_hanging", "start", "for %.0f s" % duration)
        self.sb.hang_tedge(True)
        time.sleep(duration)
        with self.lock:
            last = self.active["tedge_hanging"] == 1
        if last:
            self.sb.hang_tedge(False)
        self.note("tedge_hanging", "end")

    def fault_certificate_due(self, duration):
        """The device certificate falls within thin-edge.io's renewal window (as if months
        had passed); the fault heals when the tenant renewed it, or after its time."""
        self.note("certificate_due", "start", "minimum validity %s" % CERT_RENEWAL_DUE)
        self.renewals_before = len(self.sb.cloud("GET", "/state")["renewals"])
        self.sb.run(["tedge", "config", "set", "certificate.validity.minimum_duration",
                     CERT_RENEWAL_DUE])
        deadline = time.monotonic() + max(duration, 1.0)
        renewed = False
        while time.monotonic() < deadline or (not renewed and self.any_host_fault_pending()):
            if len(self.sb.cloud("GET", "/state")["renewals"]) > self.renewals_before:
                renewed = True
                break
            time.sleep(2.0)
        self.sb.run(["tedge", "config", "unset", "certificate.validity.minimum_duration"])
        self.note("certificate_due", "end", "renewed" if renewed else "not renewed")

    def any_host_fault_pending(self):
        return any(k in HOST_FAULTS and s > self.now() for s, k, _ in self.faults)

    def host_fault(self, kind):
        self.mapper_stopping = kind == "host_rebooted"
        self.note(kind, "start")
        self.stop_host()
        if kind == "host_rebooted":
            # A reboot: the service manager stops every daemon (SIGTERM, then SIGKILL for one
            # that is still there after 10 s) and /tmp comes back empty.
            daemons = ((MAPPER, False), ("tedge-agent", True), ("mosquitto", True))
            for pattern, exact in daemons:
                for pid in self.daemon_pids(pattern, exact):
                    self.sb.run("kill -CONT %d; kill -TERM %d" % (pid, pid))
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and any(self.daemon_pids(p, e) for p, e in daemons):
                time.sleep(0.2)
            for pattern, exact in daemons:
                for pid in self.daemon_pids(pattern, exact):
                    self.sb.run("kill -KILL %d" % pid)
            self.mapper_stopping = False
            # Only /tmp's own file system: a directory bound into it (a work directory
            # under the machine's /tmp) is not the gateway's. /var/tmp stays, as a
            # reboot leaves it.
            self.sb.run("find /tmp -xdev -mindepth 1 -delete 2>/dev/null")
        self.start_host()
        self.aftermath(kind)

    # ----- the run -----
    def run(self):
        log("seed %d, %.1f minutes, faults: %s" % (self.seed, self.minutes, json.dumps(self.faults)))
        workdir = self.args.workdir
        self.sb = Sandbox(workdir=workdir, preserve=[self.build["dir"]], keep_workdir=self.args.keep)
        self.sb.start()
        log("sandbox %s" % self.sb.workdir)
        try:
            return self.drive()
        finally:
            if self.host is not None:
                self.host.kill()
            self.sb.cleanup()

    def drive(self):
        self.sb.add_enrollment(EXTERNAL_ID, OTP)
        write_host(self.sb, self.document())
        self.t0 = time.monotonic()
        self.start_host()
        self.timed("drain", {"op": "drain"})
        for _ in range(3):
            self.run_cycle()
        sample = self.host_resources()
        self.host_start = sample
        log("host at start: %s" % sample)
        host_faults = [(s, k) for s, k, _ in self.faults if k in HOST_FAULTS]
        timers = self.fault_loop()
        writer = threading.Thread(target=self.write_loop, daemon=True)
        writer.start()
        length = self.minutes * 60.0
        while self.now() < length:
            if host_faults and self.now() >= host_faults[0][0]:
                self.host_fault(host_faults.pop(0)[1])
            if self.host is None:
                self.start_host()
            self.run_cycle()
            time.sleep(CYCLE_PAUSE)
        self.stop_writes.set()
        writer.join(30)
        for timer in timers:
            timer.join(600)
        for timer in list(self.aftermaths):
            timer.join(600)
        self.heal()
        healed_at = self.now()
        log("every fault healed at %.0f s; settling" % healed_at)
        self.settle()
        self.host_end = self.host_resources()
        log("host at end: %s" % self.host_end)
        self.stop_host()
        time.sleep(3)
        left = self.left_behind()
        # Mosquitto says when it drops messages a client's queue has no room for.
        self.broker_drops = sorted(set(re.findall(
            r"Outgoing messages are being dropped for client (\S+?)\.?$",
            self.sb.run("cat /var/log/mosquitto/mosquitto.log /tmp/mosquitto-c8y.log 2>/dev/null").stdout,
            re.M)))
        if self.args.keep:
            # The daemons' logs, for finding where something went astray.
            self.sb.run("mkdir -p /run/sandbox/daemon-logs && cp -a /tmp/*.log /var/log/services "
                        "/var/log/mosquitto /run/sandbox/daemon-logs/ 2>/dev/null; true")
        return self.report(left, healed_at)

    def heal(self):
        """Makes sure nothing is left broken: the cloud answers, tedge runs, the broker runs."""
        self.sb.set_faults(cloud_down=False, response_delay_ms=0)
        self.sb.hang_tedge(False)
        pid = self.broker_pid()
        if pid:
            self.sb.run("kill -CONT %d" % pid)

    def settle(self):
        """Cycles go on (the plug-in restarts what is down at its next health check, at most
        120 s after a failed one) until every cloud write has ended and a full check period
        passed, at most five minutes."""
        deadline = self.now() + 300
        quiet_since = None
        while self.now() < deadline:
            if self.host is None:
                self.start_host()
            self.run_cycle()
            state = self.sb.cloud("GET", "/state")
            open_ops = [o for o in state["operations"] if o["status"] in ("PENDING", "EXECUTING")]
            ok = not open_ops and self.values[max(self.values)]["result"] is True
            if ok and quiet_since is None:
                quiet_since = self.now()
            elif not ok:
                quiet_since = None
            if quiet_since is not None and self.now() - quiet_since > 15:
                break
            time.sleep(1.0)
        # Late arrivals and late doubles.
        time.sleep(5)

    def left_behind(self):
        """Processes in the sandbox besides its init, the broker and the thin-edge.io
        daemons: what a command of the plug-in left running."""
        out = self.sb.run("ps -eo pid=,ppid=,stat=,args=").stdout
        me = set()
        left = []
        for line in out.splitlines():
            parts = line.split(None, 3)
            if len(parts) < 4:
                continue
            pid, ppid, stat, args = parts
            if pid == "1" or args.startswith("ps -eo") or ppid == "1" and args.startswith("/bin/bash -c ps"):
                continue
            if re.search(r"(^|/)mosquitto( |$)|tedge-mapper c8y|(^|/)tedge-agent|c8y-sim|sandbox-init",
                         args):
                continue
            if "ps -eo" in args:
                me.add(pid)
                continue
            left.append({"pid": int(pid), "stat": stat, "args": args[:200]})
        return [p for p in left if str(p["pid"]) not in me]

    # ----- the ledger -----
    def report(self, left, healed_at):
        state = self.sb.cloud("GET", "/state")
        arrived = collections.Counter()
        for m in state["measurements"]:
            t = m.get("type", "")
            if re.match(r"^V\d\d$", t) and isinstance(m.get(t), dict):
                value = m[t].get(t, {}).get("value")
                if isinstance(value, (int, float)):
                    arrived[int(value)] += 1
        alarms = {}
        for a in state["alarms"]:
            if a["type"].startswith("SoakAlarm"):
                alarms.setdefault(a["type"], []).append(a)
        ledger = {"once": [], "more": [], "lost": [], "false": [], "false_without_reason": [],
                  "false_arrived": 0}
        for seq, entry in sorted(self.values.items()):
            if entry["kind"] == "measurement":
                count = arrived.get(seq, 0)
            elif entry["kind"] == "alarm":
                count = sum(a.get("count", 1) for a in alarms.get(entry["type"], []))
            else:
                count = sum(1 for a in alarms.get(entry["type"], []) if a["status"] == "CLEARED")
            entry["arrived"] = count
            if entry["result"] is True:
                ledger["once" if count == 1 else "more" if count > 1 else "lost"].append(entry)
            else:
                ledger["false"].append(entry)
                if not entry["reason"]:
                    ledger["false_without_reason"].append(entry)
                if count:
                    ledger["false_arrived"] += 1
        # Cloud writes.
        statuses = {o["id"]: o for o in state["operations"]}
        delivered = collections.Counter(d["value"] for d in self.deliveries)
        discarded = set()
        for index in range(1, self.hosts + 1):
            name = "neb-host" if index == 1 else "neb-host-%d" % index
            for line in json_lines(os.path.join(self.sb.workdir, name + ".log")):
                message = line.get("message", "")
                if message.startswith("Discarding Cumulocity write command older than the last delivered one"):
                    discarded.add(message.rsplit(", operation: ", 1)[-1].strip())
        writes = {"once": [], "more": [], "failed_with_reason": [], "failed_without_reason": [],
                  "superseded": [], "lost": [], "open": [], "out_of_order": []}
        for w in self.writes:
            op = statuses.get(w["id"], {})
            w["status"] = op.get("status")
            w["failureReason"] = op.get("failureReason", "")
            w["delivered"] = delivered.get(w["value"], 0)
            if w["status"] in ("PENDING", "EXECUTING"):
                writes["open"].append(w)
            if w["delivered"] == 1:
                writes["once"].append(w)
            elif w["delivered"] > 1:
                writes["more"].append(w)
            elif w["status"] == "FAILED":
                writes["failed_with_reason" if w["failureReason"] else "failed_without_reason"].append(w)
            elif w["id"] in discarded:
                writes["superseded"].append(w)
            elif w["status"] == "SUCCESSFUL":
                writes["lost"].append(w)
        order = {w["value"]: i for i, w in enumerate(self.writes)}
        last = {}
        for d in self.deliveries:
            index = order.get(d["value"])
            if index is None:
                continue
            if d["target"] in last and index < last[d["target"]]:
                writes["out_of_order"].append(dict(self.writes[index], delivered_at=d["time"]))
            last[d["target"]] = max(index, last.get(d["target"], -1))

        ledger_items = lambda entries: [  # noqa: E731
            {k: e.get(k) for k in ("seq", "kind", "type", "source", "cycle", "time", "faults",
                                   "arrived", "reason", "raise")} for e in entries]
        write_items = lambda entries: [  # noqa: E731
            {k: e.get(k) for k in ("id", "target", "value", "time", "faults", "status",
                                   "failureReason", "delivered", "delivered_at")} for e in entries]
        result = collections.OrderedDict([
            ("seed", self.seed), ("minutes", self.minutes),
            ("values_true", sum(len(ledger[k]) for k in ("once", "more", "lost"))),
            ("values_arrived_once", len(ledger["once"])),
            ("values_arrived_more", len(ledger["more"])),
            ("values_lost", len(ledger["lost"])),
            ("values_false", len(ledger["false"])),
            ("values_false_without_reason", len(ledger["false_without_reason"])),
            ("values_false_arrived", ledger["false_arrived"]),
            ("writes_created", len(self.writes)),
            ("writes_delivered_once", len(writes["once"])),
            ("writes_delivered_more", len(writes["more"])),
            ("writes_out_of_order", len(writes["out_of_order"])),
            ("writes_failed_with_reason", len(writes["failed_with_reason"])),
            ("writes_failed_without_reason", len(writes["failed_without_reason"])),
            ("writes_superseded", len(writes["superseded"])),
            ("writes_lost", len(writes["lost"])),
            ("operations_open", len(writes["open"])),
            ("processes_left", len(left)),
            ("cycles", self.cycle), ("host_processes", self.hosts),
            ("calls_hung", len(self.hung_calls)),
            ("broker_dropped_for", getattr(self, "broker_drops", [])),
            ("faults", {k: self.fault_counts.get(k, 0) for k in FAULT_KINDS}),
            ("worst_ms", {call: dict(sorted(kinds.items())) for call, kinds in sorted(self.worst.items())}),
            ("host_start", self.host_start), ("host_end", self.host_end),
            ("healed_at_s", round(healed_at, 1)),
            ("schedule", [{"start": s, "kind": k, "duration": d} for s, k, d in self.faults]),
            ("ledger", {
                "values_lost": ledger_items(ledger["lost"]),
                "values_more": ledger_items(ledger["more"]),
                "values_false_without_reason": ledger_items(ledger["false_without_reason"]),
                "writes_more": write_items(writes["more"]),
                "writes_out_of_order": write_items(writes["out_of_order"]),
                "writes_lost": write_items(writes["lost"]),
                "writes_failed": write_items(writes["failed_with_reason"] + writes["failed_without_reason"]),
                "operations_open": write_items(writes["open"]),
                "processes_left": left,
                "calls_hung": self.hung_calls,
                "host_samples": self.host_samples,
                "fault_log": self.fault_log,
                "errors": self.errors,
            }),
        ])
        result["goals_missed"] = goals_missed(result)
        return result


def goals_missed(r):
    missed = []
    checks = [
        ("values_lost", r["values_lost"] == 0),
        ("values_false_without_reason", r["values_false_without_reason"] == 0),
        ("writes_delivered_more", r["writes_delivered_more"] == 0),
        ("writes_out_of_order", r["writes_out_of_order"] == 0),
        ("writes_lost", r["writes_lost"] == 0),
        ("operations_open", r["operations_open"] == 0),
        ("processes_left", r["processes_left"] == 0),
        ("calls_hung", r["calls_hung"] == 0),
    ]
    start, end = r["host_start"], r["host_end"]
    if start and end:
        # Flat: a few descriptors of a moment (a command's pipes) and a quarter more memory
        # than after the first cycles are allowed.
        checks.append(("descriptors_flat", end["descriptors"] <= start["descriptors"] + 4))
        checks.append(("rss_flat", end["rss_kb"] <= start["rss_kb"] * 1.25 + 4096))
    else:
        checks.append(("host_measured", False))
    for name, ok in checks:
        if not ok:
            missed.append(name)
    return missed


def table(r):
    lines = ["soak: seed %d, %.1f minutes, %d cycles, %d host processes"
             % (r["seed"], r["minutes"], r["cycles"], r["host_processes"]),
             "",
             "| what | count |", "|---|---|"]
    for key in ("values_true", "values_arrived_once", "values_arrived_more", "values_lost",
                "values_false", "values_false_without_reason", "values_false_arrived",
                "writes_created", "writes_delivered_once", "writes_delivered_more",
                "writes_out_of_order", "writes_failed_with_reason", "writes_failed_without_reason",
                "writes_superseded", "writes_lost", "operations_open", "processes_left",
                "calls_hung"):
        lines.append("| %s | %d |" % (key, r[key]))
    lines += ["", "| fault | count | worst init ms | worst writeData ms | worst readData ms |",
              "|---|---|---|---|---|"]
    for kind in ["none"] + list(FAULT_KINDS):
        lines.append("| %s | %s | %s | %s | %s |" % (
            kind, r["faults"].get(kind, "-"),
            *[r["worst_ms"].get(call, {}).get(kind, "-") for call in ("init", "writeData", "readData")]))
    lines += ["", "| neb-host | descriptors | threads | RSS kB |", "|---|---|---|---|"]
    for name in ("host_start", "host_end"):
        sample = r[name] or {}
        lines.append("| %s | %s | %s | %s |" % (name[5:], sample.get("descriptors"),
                                                 sample.get("threads"), sample.get("rss_kb")))
    lines.append("")
    lines.append("goals missed: %s" % (", ".join(r["goals_missed"]) or "none"))
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=DEFAULT_MINUTES)
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--json", help="write the table as one JSON object to this file")
    parser.add_argument("--workdir", help="the sandbox's work directory (default: a new one)")
    parser.add_argument("--keep", action="store_true", help="keep the sandbox's work directory")
    parser.add_argument("--spare-known-limits", action="store_true",
                        help="create no cloud write just before the mapper is killed or the "
                             "gateway reboots, nor while the reboot stops the mapper (the handler "
                             "cut by the mapper's end, which the operator guide names)")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("soak.py: run as root (the sandbox needs namespaces)", file=sys.stderr)
        return 2
    build_dir = os.path.realpath(os.path.join(REPO, os.environ.get("NEB_BUILD_DIR", "build")))
    runner = os.path.join(build_dir, "runner", "neb-host")
    plugin = os.path.join(build_dir, "plugins", "libcumulocity.so")
    missing = [p for p in (runner, plugin) if not os.path.exists(p)]
    if missing:
        print("soak.py: not built: %s (build first, or set NEB_BUILD_DIR)" % ", ".join(missing),
              file=sys.stderr)
        return 2
    soak = Soak(args, {"runner": runner, "plugin": plugin, "dir": build_dir})
    result = soak.run()
    print(table(result), flush=True)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(result, handle, indent=1)
    return 1 if result["goals_missed"] else 0


if __name__ == "__main__":
    sys.exit(main())
