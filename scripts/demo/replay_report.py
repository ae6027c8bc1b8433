#!/usr/bin/env python3
"""Reads what BrenmoorAgent produced and what the subscriber received, and
tells whether the replay after the broker outage brought every report of the
replay window to the subscriber, in paced groups.

  replay_report.py wait    --record agent.jsonl [--record agent2.jsonl] --sub-log sub.log [--timeout S]
  replay_report.py summary --record agent.jsonl [--record agent2.jsonl] --sub-log sub.log
  replay_report.py pacing  ... (prints the pacing in force, one line)

Each mode also takes --agent-log agent.log: the log the library writes to,
where it records at start the replay pacing in force ("Brenmoor - replay
pacing: ..."); the checks follow that pacing. Without it, or without that
line, the library's defaults apply: groups of 5, 5 s after each, 10 s before.
With --ini Brenmoor.ini the summary also checks that the logged pacing is the
one the settings file asks for.

With two records the agent was killed during the outage and started again
(with its store kept, KeepStore=1): the first record is the killed run's,
the second the new run's, and the replay must bring the reports of both.

The record holds one JSON object per line (see examples/agent/README.md).
The subscriber log is mosquitto_sub's "-F '%U %t %p'" output: receive time
in seconds, topic, payload. "summary" exits with 1 when a check fails.
"""
import argparse
import json
import re
import sys
import time

WINDOW_MARGIN_MS = 60000  # the library replays from one minute before the loss
PACING_LINE = re.compile(r"Brenmoor - replay pacing: (\d+) reports per group, (\d+) s after each "
                         r"group, (\d+) s before a pass, 0\.\.(\d+) s extra")


class Pacing:
    """The library's replay pacing: its defaults, or the last one its log shows."""

    def __init__(self, log_path=None):
        self.group_size, self.pause_s, self.wait_s, self.jitter_s = 5, 5, 10, 0
        self.from_log = False
        if not log_path:
            return
        try:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = PACING_LINE.search(line)
                    if m:
                        self.group_size, self.pause_s, self.wait_s, self.jitter_s = map(int, m.groups())
                        self.from_log = True
        except FileNotFoundError:
            pass

    @staticmethod
    def asked_by(ini_path):
        """The pacing a settings file asks for (defaults for the keys it lacks)."""
        asked = Pacing()
        keys = {"ReplayGroupSize": "group_size", "ReplayPause": "pause_s",
                "ReplayWait": "wait_s", "ReplayJitter": "jitter_s"}
        try:
            with open(ini_path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    if key in keys and value.strip().isdigit():
                        setattr(asked, keys[key], int(value))
        except FileNotFoundError:
            pass
        return asked

    def values(self):
        return (self.group_size, self.pause_s, self.wait_s, self.jitter_s)

    def describe(self):
        extra = " (+0..%d s at random)" % self.jitter_s if self.jitter_s else ""
        return "groups of <= %d reports, %d s after each, %d s%s before the replay" % (
            self.group_size, self.pause_s, self.wait_s, extra)

    # Receive times on the subscriber's side may be up to about a second early.
    def min_group_gap(self):
        return max(0.0, self.pause_s - 1.0)

    def min_replay_delay(self):
        return max(0.0, self.wait_s - 1.0)


WINDOW_LINE = re.compile(r"Brenmoor - replay window (\d+) - (\d+): ")
ENDED_LINE = re.compile(r"Brenmoor - replay ended: window (\d+) - (\d+) published to its end")


def cut_short_windows(log_path):
    """The windows of the passes the library's log shows begun and not ended:
    a pass cut short (by a loss) leaves its outage owed, and the next pass
    replays the whole window again, what the first one sent included."""
    begun, ended = [], []
    if not log_path:
        return begun
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = WINDOW_LINE.search(line)
                if m:
                    begun.append((int(m.group(1)), int(m.group(2))))
                m = ENDED_LINE.search(line)
                if m:
                    ended.append((int(m.group(1)), int(m.group(2))))
    except FileNotFoundError:
        return []
    for w in ended:
        if w in begun:
            begun.remove(w)
    return begun


def read_record(path):
    events = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                try:
                    events.append(json.loads(line))
                except json.JSONDecodeError:
                    pass  # a line cut short by a kill
    return events


def read_sub_log(path):
    """Returns [(receive time s, topic, parsed payload or None)]."""
    messages = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 2)
                if len(parts) < 3:
                    continue
                try:
                    t = float(parts[0])
                except ValueError:
                    continue
                try:
                    payload = json.loads(parts[2])
                except json.JSONDecodeError:
                    payload = None
                messages.append((t, parts[1], payload))
    except FileNotFoundError:
        pass
    return messages


def handler_of(message):
    """A message's handler: its first member's name, or the second's after "opTS"."""
    if not isinstance(message, dict) or not message:
        return None
    keys = list(message)
    if keys[0] == "opTS":
        return keys[1] if len(keys) > 1 else None
    return keys[0]


class Run:
    """Everything known about one run, from both sides."""

    def __init__(self, record_paths, sub_log_path, agent_log=None, ini=None):
        self.pacing = Pacing(agent_log)
        self.ini = ini
        events = [e for path in record_paths for e in read_record(path)]
        self.restarted = len(record_paths) > 1
        self.record_paths = record_paths
        self.reports = [e for e in events if e.get("event") == "report"]
        self.by_id = {r["id"]: r for r in self.reports}
        self.losses = [e for e in events if e.get("event") == "lost"]
        self.recons = [e for e in events if e.get("event") == "reconnected"]
        self.stopped = any(e.get("event") == "stopped" for e in events)
        # The library's own counters, as the last run saw them at its end.
        self.stats = next((e for e in reversed(events) if e.get("event") == "stats"), None)
        started = next((e for e in events if e.get("event") == "handlers_started"), {})
        self.cap_topic = started.get("capability_topic")
        self.rep_topic = started.get("report_topic")
        self.handlers = [h["name"] for h in started.get("handlers", [])]

        # A restarted run reports a loss at start: the outage it continues
        # began in the run before. An agent that met no broker at its first
        # start has an outage of its own from then; one whose link dropped
        # (a keepalive missed on a loaded machine) has more than one.
        self.outage_losses = [e for e in self.losses
                              if not (e.get("at_start") and self.restarted)]
        # The first connection of a restarted run is its return.
        returns = sorted(self.recons + [e for e in events if e.get("event") == "connected"],
                         key=lambda r: r["t_ms"])
        self.outages = []  # [(loss, return or None)]
        for loss in sorted(self.outage_losses, key=lambda e: e["t_ms"]):
            back = next((r for r in returns if r["t_ms"] >= loss["t_ms"]), None)
            self.outages.append((loss, back))
        self.loss, self.recon = self.outages[0] if self.outages else (None, None)
        # Each outage's window, from the seconds the agent reported: from a
        # minute before the loss to the end of the reconnection's second.
        self.windows = [(loss["reported_s"] * 1000 - WINDOW_MARGIN_MS,
                         back["reported_s"] * 1000 + 999)
                        for loss, back in self.outages if back is not None]
        self.window = (min(lo for lo, _ in self.windows),
                       max(hi for _, hi in self.windows)) if self.windows else None
        # How many windows hold each report: the passes that replay it (a
        # pass cut short and the one that replays its outage again).
        self.cut_short = cut_short_windows(agent_log)
        self.windows_of = {}
        for r in self.reports:
            n = sum(1 for lo, hi in self.windows if lo <= r["ts"] <= hi)
            if n:
                n += sum(1 for lo, hi in self.cut_short if lo <= r["ts"] <= hi)
                self.windows_of[r["id"]] = n
        self.window_ids = [r["id"] for r in self.reports if r["id"] in self.windows_of]

        # The subscriber's side: live reports, replayed groups and capabilities.
        recon_s = self.recon["t_ms"] / 1000 if self.recon else float("inf")
        self.live_received = set()
        self.groups = []        # [(receive time, [report dicts])]
        self.replayed_caps = []  # [(receive time, handler)]
        self.entries = {}       # handler -> [[group sizes] per replayed capability]
        for t, topic, payload in read_sub_log(sub_log_path):
            if topic == self.rep_topic and isinstance(payload, dict):
                if "data_list" in payload:
                    items = payload["data_list"]
                    items = items if isinstance(items, list) else []
                    self.groups.append((t, items))
                    hs = {handler_of(i) for i in items}
                    if len(hs) == 1:
                        self.entries.setdefault(next(iter(hs)), [[]])[-1].append(len(items))
                else:
                    h = handler_of(payload)
                    if h and isinstance(payload.get(h), dict):
                        self.live_received.add(payload[h].get("id"))
            elif topic == self.cap_topic and t >= recon_s:
                self.replayed_caps.append((t, handler_of(payload)))
                self.entries.setdefault(handler_of(payload), []).append([])

    def replayed_items(self):
        """[(group index, report id or None, item)] in arrival order."""
        out = []
        for gi, (_, items) in enumerate(self.groups):
            for item in items:
                h = handler_of(item)
                body = item.get(h) if isinstance(item, dict) and h else None
                out.append((gi, body.get("id") if isinstance(body, dict) else None, item))
        return out


def fmt_clock(ms):
    return time.strftime("%H:%M:%S", time.localtime(ms / 1000)) + ".%03d" % (ms % 1000)


def summary(run):
    checks = []

    def check(ok, text):
        checks.append((bool(ok), text))

    replayed = run.replayed_items()
    replay_ids = [rid for _, rid, _ in replayed]
    counts = {}
    for rid in replay_ids:
        counts[rid] = counts.get(rid, 0) + 1
    window = set(run.window_ids)
    missing = [i for i in run.window_ids if counts.get(i, 0) == 0]
    # Windows of two outages may overlap (the minute before a loss): a
    # report in both is replayed by both passes.
    duplicates = sorted(i for i, n in counts.items() if n > run.windows_of.get(i, 1))
    # A kill can fall between the library's recording of a report and the
    # agent's record of it: at most one such report per handler.
    unrecorded = [i for i in counts if i not in run.by_id] if run.restarted else []
    outside = [i for i in counts if i not in window and i not in unrecorded]
    not_live = [r["id"] for r in run.reports if not r["live"]]
    during = [r["id"] for r in run.reports
              if any(back and loss["t_ms"] <= r["ts"] <= back["t_ms"] for loss, back in run.outages)]
    mismatched = []
    for _, rid, item in replayed:
        produced = run.by_id.get(rid)
        if rid in unrecorded:
            continue
        if produced is None or handler_of(item) != produced["handler"] or \
                item.get("opTS", {}).get("$date") != produced["ts"]:
            mismatched.append(rid)

    sizes = [len(items) for _, items in run.groups]
    group_handlers = [{handler_of(i) for i in items} for _, items in run.groups]
    gaps = [b[0] - a[0] for a, b in zip(run.groups, run.groups[1:])]

    per_handler = {h: [n for entry in e for n in entry] for h, e in run.entries.items()}

    pacing = run.pacing
    group_limit = pacing.group_size
    print("Replay after a broker outage")
    print("  pacing in force           : %s%s"
          % (pacing.describe(), "" if pacing.from_log else " (defaults: no pacing line in the log)"))
    by_handler = ", ".join("%s %d" % (h, sum(1 for r in run.reports if r["handler"] == h))
                           for h in run.handlers)
    print("  reports produced          : %d (%s)" % (len(run.reports), by_handler))
    print("  delivered live            : %d (broker acknowledged); %d received live"
          % (sum(1 for r in run.reports if r["live"]), len(run.live_received)))
    for loss, back in run.outages:
        if back is None:
            continue
        print("  outage                    : lost %s, back %s (%.1f s); reported as %d s and %d s"
              % (fmt_clock(loss["t_ms"]), fmt_clock(back["t_ms"]),
                 (back["t_ms"] - loss["t_ms"]) / 1000, loss["reported_s"], back["reported_s"]))
    if run.windows:
        print("  produced during the outage: %d; not delivered live: %d" % (len(during), len(not_live)))
        print("  replay window (opTS, ms)  : %s, %d reports"
              % (" ".join("[%d, %d]" % w for w in run.windows), len(run.window_ids)))
    print("  replayed reports received : %d in %d groups, sizes %s"
          % (len(replay_ids), len(run.groups),
             " | ".join("%s: %s" % (h, " ".join(map(str, s))) for h, s in per_handler.items())
             or "-"))
    print("  replayed capabilities     : %d (%s)"
          % (len(run.replayed_caps), ", ".join(str(h) for _, h in run.replayed_caps) or "-"))
    if run.groups and run.recon:
        print("  first group after         : %.1f s from the reconnection"
              % (run.groups[0][0] - run.recon["t_ms"] / 1000))
    if gaps:
        print("  gaps between groups (s)   : %s (min %.2f)"
              % (" ".join("%.1f" % g for g in gaps), min(gaps)))
    if run.restarted:
        print("  agent runs                : 2 (killed during the outage, started again)")
        print("  replayed, not in a record : %d (%s)" % (len(unrecorded), ", ".join(unrecorded) or "-"))
    if run.stats:
        s = run.stats
        print("  library counters          : %d recorded, %d overwritten, %d dropped, %d replayed"
              % (s["reports_recorded"], s["reports_overwritten"], s["reports_dropped"],
                 s["reports_replayed"]))
        print("                              %d passes completed, %d cut short, outage owed %s, "
              "store %d rows in %d bytes"
              % (s["passes_completed"], s["passes_cut_short"], "yes" if s["outage_owed"] else "no",
                 s["store_rows"], s["store_bytes"]))
    print("  missing from the replay   : %d" % len(missing))
    print("  duplicates in the replay  : %d" % len(duplicates))

    check(run.outages and all(back is not None for _, back in run.outages),
          "every outage ended: %d loss(es), %d reconnection(s) recorded"
          % (len(run.outage_losses), len(run.recons)))
    if run.restarted:
        check(len(unrecorded) <= len(run.handlers),
              "at most one report per handler recorded by the library but not by the killed agent")
        killed_run = {r["id"] for r in read_record(run.record_paths[0]) if r.get("event") == "report"}
        check(any(i in killed_run for i in window) and any(i not in killed_run for i in window),
              "the window holds reports of the killed run and of the new run")
    check(run.groups, "the replay reached the subscriber (%d groups)" % len(run.groups))
    check(run.window_ids and not missing,
          "every report of the replay window was replayed (missing: %s)"
          % (", ".join(missing[:10]) or "none"))
    check(not duplicates, "no report was replayed more often than the windows holding it (%s)"
          % (", ".join(duplicates[:10]) or "none"))
    check(not outside, "nothing outside the window was replayed (%s)"
          % (", ".join(str(i) for i in outside[:10]) or "none"))
    check(not mismatched, "replayed reports match what was produced (handler, opTS)")
    check(during and all(counts.get(i, 0) >= 1 for i in during),
          "every report produced during the outage was replayed (%d)" % len(during))
    check(all(counts.get(i, 0) >= 1 for i in not_live),
          "every report not delivered live was replayed (%d)" % len(not_live))
    check(sizes and max(sizes) <= group_limit and all(len(h) == 1 for h in group_handlers),
          "groups hold 1-%d reports of one handler (sizes %s)"
          % (group_limit, " ".join(map(str, sizes)) or "-"))
    check(all(all(n == group_limit for n in entry[:-1])
              for e in run.entries.values() for entry in e),
          "each capability's groups are full but its last")
    check(all(g >= pacing.min_group_gap() for g in gaps),
          "consecutive groups at least %.0f s apart (min %s)"
          % (pacing.min_group_gap(), "%.2f s" % min(gaps) if gaps else "-"))
    first_group = {}
    for (t, _), hs in zip(run.groups, group_handlers):
        for h in hs:
            first_group.setdefault(h, t)
    check(all(any(ch == h and ct <= t for ct, ch in run.replayed_caps)
              for h, t in first_group.items()),
          "each handler's capability was replayed before its reports")
    check(run.groups and run.recon and
          run.groups[0][0] - run.recon["t_ms"] / 1000 >= pacing.min_replay_delay(),
          "the replay began at least %.0f s after the reconnection" % pacing.min_replay_delay())
    if run.ini:
        asked = Pacing.asked_by(run.ini)
        check(pacing.from_log and pacing.values() == asked.values(),
              "the library logged the pacing that Brenmoor.ini asks for (%s)" % asked.describe())
    check(run.stopped, "the agent stopped cleanly")

    print("Checks")
    for ok, text in checks:
        print("  %s %s" % ("PASS" if ok else "FAIL", text))
    failed = sum(1 for ok, _ in checks if not ok)
    print("%d passed, %d failed" % (len(checks) - failed, failed))
    return 1 if failed else 0


def wait(args):
    """Returns once the replay is over: every window report arrived, or no
    group came for --quiet seconds after the first one; 1 on --timeout."""
    deadline = time.time() + args.timeout
    # Quiet for longer than the pause between two groups.
    quiet = max(args.quiet, Pacing(args.agent_log).pause_s + 4.0)
    while time.time() < deadline:
        run = Run(args.record, args.sub_log, args.agent_log)
        if run.recon is not None and run.groups:
            got = {rid for _, rid, _ in run.replayed_items()}
            if run.window_ids and all(i in got for i in run.window_ids):
                return 0
            if time.time() - run.groups[-1][0] >= quiet:
                return 0
        time.sleep(0.5)
    print("replay_report: no end of the replay within %d s" % args.timeout, file=sys.stderr)
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["wait", "summary", "pacing"])
    parser.add_argument("--record", required=True, action="append")
    parser.add_argument("--sub-log", required=True)
    parser.add_argument("--agent-log")
    parser.add_argument("--ini", help="the agent's Brenmoor.ini: the logged pacing must match it")
    parser.add_argument("--timeout", type=int, default=240)
    parser.add_argument("--quiet", type=float, default=9.0)
    args = parser.parse_args()
    if args.mode == "wait":
        return wait(args)
    if args.mode == "pacing":
        print(Pacing(args.agent_log).describe())
        return 0
    return summary(Run(args.record, args.sub_log, args.agent_log, args.ini))


if __name__ == "__main__":
    sys.exit(main())
