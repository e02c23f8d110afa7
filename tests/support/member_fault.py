"""A group member fails, seen from inside the tunnel's namespace of
scripts/tunnel-shell (its command).

    python3 member_fault.py MEMBER PORT FAULT RUN_DIR KAVRI_TUNNEL [--download]

Tells the extension the app is in the foreground, has it poll its
subscription (the stall watchdog's settings come with it), selects MEMBER
and waits for a good beat through it. With --download, a paced download
through the tunnel is then under way, and a new connection is tried every
half second from then on (somebody trying to use the tunnel). Then MEMBER
fails as FAULT says:

    stop      its engine is stopped (SIGSTOP): it answers nothing
    cut       its relay closes every connection right after the handshake
    drop-udp  the UDP to its PORT is dropped on the tunnel namespace's link

and the script waits until the extension has reported a switch away from it
("member_switch"), and with --download a shed ("heal" with the action
"shed"). It prints one JSON object: "switched_after_ms" (from the fault to
the first time the group's selection was seen to leave MEMBER, or null),
"events" (every telemetry event the control plane received from the fault
on, each its "event" and the fields that describe it) and "done" (whether
all it waited for came). The stopped engine is let go on the way out.
Every wait is bounded.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

CONTROLLER = "http://127.0.0.1:9090/proxies/proxy"
SECRET = "kavri-dev-secret"
DEADLINE_SECONDS = 150
EVENT_FIELDS = ("hb_result", "hb_member", "hb_miss_streak", "from", "to", "reason", "action", "result",
                "heal_result", "members_tried", "ms_to_first_hb_ok")


def controller(method="GET", body=None):
    request = urllib.request.Request(CONTROLLER, method=method, data=json.dumps(body).encode() if body else None,
                                     headers={"Authorization": "Bearer " + SECRET})
    try:
        with urllib.request.urlopen(request, timeout=5) as reply:
            text = reply.read(1 << 20)
            return json.loads(text) if text else {}
    except (OSError, ValueError):
        return None


def selected():
    group = controller()
    return group.get("now") if isinstance(group, dict) else None


class Telemetry:
    """The reports in the control plane's log, read as they come."""

    def __init__(self, log):
        self.log = log
        self.offset = 0
        self.reports = []

    def read(self):
        try:
            with open(self.log, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return
        end = data.rfind(b"\n") + 1
        self.offset += end
        for line in data[:end].decode("utf-8", "replace").splitlines():
            at = line.find("[Kavri] telemetry: ")
            if at >= 0:
                try:
                    self.reports.append(json.loads(line[at + len("[Kavri] telemetry: "):]))
                except ValueError:
                    pass

    def events(self, since=0):
        self.read()
        return [r for r in self.reports[since:] if r.get("report") == "event"]

    def wait(self, match, since, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(match(e) for e in self.events(since)):
                return True
            time.sleep(0.2)
        return False


def members_side():
    """The inode of this run's members' namespace: the one named as ours is,
    with "-out" for "-in" (another run's members look just the same)."""
    ours = os.stat("/proc/self/ns/net").st_ino
    for name in os.listdir("/run/netns"):
        if name.endswith("-in") and os.stat(f"/run/netns/{name}").st_ino == ours:
            return os.stat(f"/run/netns/{name[:-3]}-out").st_ino
    sys.exit("not in the tunnel's namespace of scripts/tunnel-shell")


def process_with(*parts):
    """The process of this run's members' side with every part in its command line."""
    side = members_side()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            if not all(part in command for part in parts) or os.stat(f"/proc/{pid}/ns/net").st_ino != side:
                continue
        except OSError:
            continue
        return int(pid)
    sys.exit(f"no process with {parts} in its command line among this run's members")


def link():
    for name in os.listdir("/sys/class/net"):
        if name.startswith("kts"):
            return name
    sys.exit("no link to the members' side")


def drop_udp(port):
    device = link()
    for command in (
        ["tc", "qdisc", "add", "dev", device, "root", "handle", "1:", "htb", "default", "10"],
        ["tc", "class", "add", "dev", device, "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit"],
        ["tc", "class", "add", "dev", device, "parent", "1:", "classid", "1:20", "htb", "rate", "10gbit"],
        ["tc", "qdisc", "add", "dev", device, "parent", "1:20", "handle", "20:", "blackhole"],
        ["tc", "filter", "add", "dev", device, "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
         "protocol", "17", "0xff", "match", "ip", "dport", str(port), "0xffff", "flowid", "1:20"],
    ):
        subprocess.run(command, check=True, stderr=subprocess.DEVNULL, timeout=10)


def main():
    member, port, fault, run_dir, tunnel = sys.argv[1:6]
    download = "--download" in sys.argv[6:]
    telemetry = Telemetry(os.path.join(run_dir, "control-plane.log"))
    for command in ([tunnel, "app-state", "foreground"], [tunnel, "message", "poll-now"]):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=30)
    if controller("PUT", {"name": member}) is None or selected() != member:
        sys.exit(f"the group did not take {member}")
    since = len(telemetry.events())
    if not telemetry.wait(lambda e: e.get("event") == "hb" and e.get("hb_result") == "ok"
                          and e.get("hb_member") == member, since, 60):
        sys.exit(f"no good beat through {member}")

    stop = threading.Event()
    helpers = []
    if download:
        helpers.append(subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--limit-rate", "200k",
                                         "--max-time", str(DEADLINE_SECONDS), "http://203.0.113.10/stream"]))

        def tries():
            while not stop.wait(0.5):
                subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "3", "http://203.0.113.10/hello"],
                               timeout=10)

        threading.Thread(target=tries, daemon=True).start()
        time.sleep(1)  # the download under way

    since = len(telemetry.events())
    stopped = None
    started = time.monotonic()
    if fault == "stop":
        stopped = process_with("sing-box", f"/members/{member}/server.json")
        os.kill(stopped, signal.SIGSTOP)
    elif fault == "cut":
        os.kill(process_with("fault-relay", f"198.51.100.1:{port} "), signal.SIGUSR1)
    elif fault == "drop-udp":
        drop_udp(port)
    else:
        sys.exit(f"no fault {fault}")

    switched_after_ms = None
    deadline = started + DEADLINE_SECONDS
    done = False
    try:
        while time.monotonic() < deadline:
            if switched_after_ms is None:
                now = selected()
                if now is not None and now != member:
                    switched_after_ms = int((time.monotonic() - started) * 1000)
            events = telemetry.events(since)
            switched = any(e.get("event") == "member_switch" and e.get("from") == member for e in events)
            shed = any(e.get("event") == "heal" and e.get("action") == "shed" for e in events)
            if switched and (shed or not download):
                done = True
                break
            time.sleep(0.2)
    finally:
        stop.set()
        for helper in helpers:
            helper.kill()
            helper.wait()
        if stopped:
            os.kill(stopped, signal.SIGCONT)
    print(json.dumps({
        "switched_after_ms": switched_after_ms,
        "events": [{k: e[k] for k in ("event",) + EVENT_FIELDS if k in e} for e in telemetry.events(since)],
        "done": done,
    }))


if __name__ == "__main__":
    main()
