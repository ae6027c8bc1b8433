#!/usr/bin/env python3
"""The fleet run's side of scripts/fleet.sh: waits for the fleet's events,
checks every device's replay with replay_report.py's checks, and measures the
broker's load from what the one subscriber received.

  fleet_report.py wait-event  RUN EVENT [--timeout S]
  fleet_report.py wait-replay RUN [--timeout S] [--quiet S]
  fleet_report.py usage       RUN            (before the agents are stopped)
  fleet_report.py summary     RUN [--rates FILE]

RUN is the run folder: fleet.json (the run's settings and the times of the
broker's stop and return), devices/<id>/record.jsonl and pid, sub.log (every
message with its receive time, mosquitto_sub's "-F '%U %t %p'"). "summary"
prints the figures, writes the messages per second to --rates (the input of
plots.py), ends with the line
  fleet: N devices, M missing, D duplicates, peak P msg/s
and exits with 1 when a device's replay fails a check. Checks that measure
time (group gaps, the wait before the replay) are reported, never failed on:
they depend on the machine's load.
"""
import argparse
import contextlib
import io
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_report  # noqa: E402


# replay_report's checks that measure time.
TIMED_CHECKS = ("consecutive groups", "the replay began")


def load_run(run):
    with open(os.path.join(run, "fleet.json"), encoding="utf-8") as f:
        return json.load(f)


def devices(run):
    base = os.path.join(run, "devices")
    return sorted(d for d in os.listdir(base) if os.path.isdir(os.path.join(base, d)))


def device_path(run, dev, name):
    return os.path.join(run, "devices", dev, name)


def pid_alive(run, dev):
    try:
        with open(device_path(run, dev, "pid"), encoding="utf-8") as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return False
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def holds_event(text, wanted, since_ms):
    """Whether a record holds one of the wanted events at or after since_ms."""
    for line in text.splitlines():
        if not any(w in line for w in wanted):
            continue
        if since_ms is None:
            return True
        try:
            if json.loads(line).get("t_ms", 0) >= since_ms:
                return True
        except ValueError:
            continue
    return False


def wait_event(args):
    """Returns once every device's record holds the event (an alternative of
    names separated by |), at or after --since (epoch seconds) when given: an
    agent that met the broker late at start has a loss and a return of its
    own before the fleet's outage. 1 when an agent exited or --timeout
    passed."""
    wanted = ['"event":"%s"' % e for e in args.event.split("|")]
    since_ms = None if args.since is None else args.since * 1000
    pending = set(devices(args.run))
    deadline = time.time() + args.timeout
    while pending:
        for dev in sorted(pending):
            try:
                with open(device_path(args.run, dev, "record.jsonl"), encoding="utf-8") as f:
                    text = f.read()
            except OSError:
                text = ""
            if holds_event(text, wanted, since_ms):
                pending.discard(dev)
            elif not pid_alive(args.run, dev):
                print("fleet: the agent of %s exited (see %s)"
                      % (dev, device_path(args.run, dev, "err")), file=sys.stderr)
                return 1
        if not pending:
            break
        if time.time() > deadline:
            print("fleet: no \"%s\" event within %d s from %d device(s): %s"
                  % (args.event, args.timeout, len(pending), " ".join(sorted(pending)[:10])),
                  file=sys.stderr)
            return 1
        time.sleep(0.5)
    return 0


def device_run(run, dev, sub_log):
    """replay_report's view of one device, with the library's log (the pacing
    in force) and the settings the run gave it (the pacing asked for)."""
    kwargs = {"agent_log": device_path(run, dev, "work/agent.log")}
    ini = device_path(run, dev, "work/Brenmoor.ini")
    if os.path.exists(ini):
        kwargs["ini"] = ini
    return replay_report.Run([device_path(run, dev, "record.jsonl")], sub_log, **kwargs)


def check_device(run):
    """replay_report's summary of one device, read back: (missing,
    duplicates, failed checks, failed timed checks)."""
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        replay_report.summary(run)
    missing = duplicates = None
    failed, timed = [], []
    for line in text.getvalue().splitlines():
        line = line.strip()
        if line.startswith("missing from the replay"):
            missing = int(line.split(":")[1])
        elif line.startswith("duplicates in the replay"):
            duplicates = int(line.split(":")[1])
        elif line.startswith("FAIL "):
            (timed if line[5:].startswith(TIMED_CHECKS) else failed).append(line[5:])
    if missing is None or duplicates is None:
        failed.append("no summary from replay_report.py")
    return missing or 0, duplicates or 0, failed, timed


def pacing_in_force(run, dev):
    """(group size, pause, wait, jitter) the library logged, or None."""
    pacing = replay_report.Pacing(device_path(run, dev, "work/agent.log"))
    return pacing.values() if pacing.from_log else None


def topic_device(topic):
    """The device of /agent/<device-id>/<kind>."""
    parts = topic.split("/")
    return parts[2] if len(parts) == 4 and parts[1] == "agent" else None


def wait_replay(args):
    """Returns once every device's replay window arrived, or no replayed group
    came for --quiet seconds after every device's first one; 1 on --timeout.
    Reads the subscriber log as it grows."""
    window = {}
    for dev in devices(args.run):
        run = device_run(args.run, dev, os.devnull)
        window[dev] = set(run.window_ids)
    got = {dev: set() for dev in window}
    started = set()
    last_group = None
    deadline = time.time() + args.timeout
    sub_log = os.path.join(args.run, "sub.log")
    with open(sub_log, encoding="utf-8", errors="replace") as f:
        partial = ""
        while time.time() < deadline:
            chunk = f.read()
            lines = (partial + chunk).split("\n")
            partial = lines.pop()
            for line in lines:
                if '"data_list"' not in line:
                    continue
                parts = line.split(" ", 2)
                dev = topic_device(parts[1]) if len(parts) == 3 else None
                if dev not in got:
                    continue
                started.add(dev)
                last_group = time.time()
                try:
                    items = json.loads(parts[2]).get("data_list", [])
                except (json.JSONDecodeError, AttributeError):
                    continue
                for item in items if isinstance(items, list) else []:
                    h = replay_report.handler_of(item)
                    body = item.get(h) if isinstance(item, dict) and h else None
                    if isinstance(body, dict):
                        got[dev].add(body.get("id"))
            if all(window[d] <= got[d] for d in window):
                return 0
            if len(started) == len(got) and time.time() - last_group >= args.quiet:
                return 0
            time.sleep(1.0)
    print("fleet: no end of the replay within %d s" % args.timeout, file=sys.stderr)
    return 1


def proc_usage(pid):
    """(CPU seconds, peak resident MB) of a live process, or None."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
            fields = f.read().split(") ", 1)[1].split()
        with open("/proc/%d/status" % pid, encoding="utf-8") as f:
            hwm = next((int(line.split()[1]) for line in f if line.startswith("VmHWM:")), 0)
    except (OSError, IndexError, ValueError, StopIteration):
        return None
    ticks = os.sysconf("SC_CLK_TCK")
    # utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    return (int(fields[11]) + int(fields[12])) / ticks, hwm / 1024.0


def usage(args):
    """Writes usage.json: each agent's and the broker's CPU time and peak
    memory so far (the agents' stop is not in it)."""
    out = {"agents": {}, "broker": None}
    for dev in devices(args.run):
        try:
            with open(device_path(args.run, dev, "pid"), encoding="utf-8") as f:
                u = proc_usage(int(f.read().strip()))
        except (OSError, ValueError):
            u = None
        if u:
            out["agents"][dev] = {"cpu_s": u[0], "peak_rss_mb": u[1]}
    try:
        with open(os.path.join(args.run, "broker.pid"), encoding="utf-8") as f:
            u = proc_usage(int(f.read().strip()))
        if u:
            out["broker"] = {"cpu_s": u[0], "peak_rss_mb": u[1]}
    except (OSError, ValueError):
        pass
    with open(os.path.join(args.run, "usage.json"), "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1)
    return 0


def rates(messages_by_device, recon_s, t0):
    """Per second since t0: [second, live, replayed packets, replayed reports].
    A report packet with "data_list" is replayed, and so is a capability that
    arrives after the broker's return (live ones go out once, at start)."""
    bins = {}
    for msgs in messages_by_device.values():
        for t, topic, payload in msgs:
            sec = int(t - t0)
            b = bins.setdefault(sec, [sec, 0, 0, 0])
            if isinstance(payload, dict) and "data_list" in payload:
                b[2] += 1
                items = payload["data_list"]
                b[3] += len(items) if isinstance(items, list) else 0
            elif topic.endswith("/capability") and t >= recon_s:
                b[2] += 1
            else:
                b[1] += 1
    if not bins:
        return []
    return [bins.get(s, [s, 0, 0, 0]) for s in range(min(0, min(bins)), max(bins) + 1)]


def spread(values):
    if not values:
        return "-"
    return "min %.2f, median %.2f, max %.2f" % (
        min(values), statistics.median(values), max(values))


def summary(args):
    meta = load_run(args.run)
    by_device = {}
    for m in replay_report.read_sub_log(os.path.join(args.run, "sub.log")):
        dev = topic_device(m[1])
        if dev is not None:
            by_device.setdefault(dev, []).append(m)

    devs = devices(args.run)
    missing = duplicates = 0
    failed = []
    timing_notes = {}
    first_groups = []
    with tempfile.TemporaryDirectory(prefix="fleet-report.") as tmp:
        # replay_report reads one device's subscriber log: each device gets its part.
        parts = {}
        with open(os.path.join(args.run, "sub.log"), encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.split(" ", 2)
                dev = topic_device(fields[1]) if len(fields) == 3 else None
                if dev is not None:
                    parts.setdefault(dev, []).append(line)
        for dev in devs:
            dev_log = os.path.join(tmp, dev + ".log")
            with open(dev_log, "w", encoding="utf-8") as f:
                f.writelines(parts.get(dev, []))
            run = device_run(args.run, dev, dev_log)
            m, d, bad, timed = check_device(run)
            missing += m
            duplicates += d
            for text in timed:
                key = text.split(" (")[0]
                timing_notes[key] = timing_notes.get(key, 0) + 1
            if bad:
                failed.append((dev, bad))
            if run.groups and run.recon:
                first_groups.append(run.groups[0][0] - run.recon["t_ms"] / 1000)
    in_force = {pacing_in_force(args.run, dev) for dev in devs}

    t0 = meta["started"]
    stopped_s, back_s = meta.get("broker_stopped"), meta.get("broker_back")
    bins = rates(by_device, back_s if back_s else float("inf"), t0)
    replay_bins = [b for b in bins if b[2] > 0]
    peak = peak_replayed = 0
    if replay_bins:
        first, last = replay_bins[0][0], replay_bins[-1][0]
        during = [b for b in bins if first <= b[0] <= last]
        peak_bin = max(during, key=lambda b: b[1] + b[2])
        peak = peak_bin[1] + peak_bin[2]
        peak_replayed = max(b[2] for b in during)
        peak_reports = max(b[3] for b in during)
    first_live = next((b[0] for b in bins if b[1]), 0)
    live_before = [b[1] for b in bins
                   if stopped_s and first_live < b[0] < stopped_s - t0 - 1]

    n = len(devs)
    print("Fleet replay after a broker outage")
    print("  devices                   : %d, %d handlers each, a report per second each"
          % (n, meta.get("handlers", 2)))
    asked = meta["pacing"]
    print("  pacing asked              : %s"
          % (", ".join("%s %s" % (k, v) for k, v in
                       [("group size", asked.get("group_size")), ("pause", asked.get("pause")),
                        ("wait", asked.get("wait")), ("jitter", meta.get("jitter") or None)]
                       if v is not None) or "the library's defaults"))
    if None in in_force:
        jitter = None
        print("  pacing in force           : the library logged none: its fixed pacing"
              " (groups of 5, 5 s pause, 10 s wait, no jitter)")
    else:
        jitter = max(p[3] for p in in_force)
        print("  pacing in force           : %s" % "; ".join(
            "groups of %d, %d s pause, %d s wait, jitter 0..%d s" % p for p in sorted(in_force)))
    if stopped_s and back_s:
        print("  outage                    : %.1f s (broker stopped at +%.1f s, back at +%.1f s)"
              % (back_s - stopped_s, stopped_s - t0, back_s - t0))
    print("  live before the outage    : %s msg/s" % spread(live_before))
    if replay_bins:
        print("  replay                    : +%d s to +%d s; first group %s s after each reconnection"
              % (first, last, spread(first_groups)))
        print("  peak during the replay    : %d msg/s at +%d s (%d live, %d replayed);"
              " replayed alone peak %d packets/s, %d reports/s"
              % (peak, peak_bin[0], peak_bin[1], peak_bin[2], peak_replayed, peak_reports))
    print("  messages per second (10 s means, live + replayed packets):")
    for i in range(0, len(bins), 10):
        chunk = bins[i:i + 10]
        live = sum(b[1] for b in chunk) / len(chunk)
        rep = sum(b[2] for b in chunk) / len(chunk)
        mark = ""
        if stopped_s and back_s and chunk[0][0] < back_s - t0 and chunk[-1][0] >= stopped_s - t0:
            mark = "  (outage)"
        print("    +%4d s  %7.1f live  %7.1f replayed%s" % (chunk[0][0], live, rep, mark))

    try:
        with open(os.path.join(args.run, "usage.json"), encoding="utf-8") as f:
            use = json.load(f)
    except (OSError, ValueError):
        use = {"agents": {}, "broker": None}
    cpu = [a["cpu_s"] for a in use["agents"].values()]
    rss = [a["peak_rss_mb"] for a in use["agents"].values()]
    print("  agent CPU time (s)        : %s; all agents %.1f s" % (spread(cpu), sum(cpu)))
    print("  agent peak memory (MB)    : %s" % spread(rss))
    if use.get("broker"):
        print("  broker after its return   : CPU %.2f s, peak memory %.1f MB"
              % (use["broker"]["cpu_s"], use["broker"]["peak_rss_mb"]))
    for text, count in sorted(timing_notes.items()):
        print("  timing, not checked       : %d device(s) missed: %s" % (count, text))
    for dev, bad in failed[:10]:
        print("  FAIL %s: %s" % (dev, "; ".join(bad)))
    if len(failed) > 10:
        print("  ... and %d more device(s) failing" % (len(failed) - 10))

    if args.rates:
        data = {"devices": n, "jitter": jitter or 0, "jitter_asked": meta.get("jitter") or 0,
                "pacing": meta["pacing"],
                "outage": [stopped_s - t0, back_s - t0] if stopped_s and back_s else None,
                "peak": peak, "bins": bins}
        with open(args.rates, "w", encoding="utf-8") as f:
            json.dump(data, f, separators=(",", ":"))
    print("fleet: %d devices, %d missing, %d duplicates, peak %d msg/s"
          % (n, missing, duplicates, peak))
    return 1 if failed or missing or duplicates or not replay_bins else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("wait-event")
    p.add_argument("run")
    p.add_argument("event")
    p.add_argument("--timeout", type=int, default=60)
    p.add_argument("--since", type=float)
    p = sub.add_parser("wait-replay")
    p.add_argument("run")
    p.add_argument("--timeout", type=int, default=600)
    p.add_argument("--quiet", type=float, default=9.0)
    p = sub.add_parser("usage")
    p.add_argument("run")
    p = sub.add_parser("summary")
    p.add_argument("run")
    p.add_argument("--rates")
    args = parser.parse_args()
    return {"wait-event": wait_event, "wait-replay": wait_replay,
            "usage": usage, "summary": summary}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
