#!/usr/bin/env python3
"""Pictures of a replay, drawn with Debian's python3-matplotlib.

  plots.py timeline --record agent.jsonl --sub-log sub.log --output FILE.png
  plots.py fleet RATES.json [RATES.json] --output FILE.png

"timeline": one agent's run (scripts/demo.sh): for each handler, its reports
by sequence number over time: delivered live, not delivered, and replayed
(at the time the subscriber received them, so each replayed group stands as
one column), the outage shaded and each replayed group marked.

"fleet": the messages per second the fleet's subscriber received
(scripts/fleet.sh's --rates files), live and replayed, the outage shaded;
two files are drawn side by side (e.g. without and with jitter).
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_report  # noqa: E402

try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("plots: python3-matplotlib is missing (run scripts/setup.sh)", file=sys.stderr)
    sys.exit(77)  # a test that draws is skipped, not failed

LIVE = "#2e8b57"
LOST = "#d62728"
REPLAYED = "#1f77b4"
OUTAGE = "#bbbbbb"


def timeline(args):
    run = replay_report.Run(args.record, args.sub_log)  # the pacing is not drawn
    if not run.reports:
        print("plots: no reports in %s" % ", ".join(args.record), file=sys.stderr)
        return 1
    t0 = min(r["ts"] for r in run.reports) / 1000.0
    handlers = run.handlers or sorted({r["handler"] for r in run.reports})
    fig, axes = plt.subplots(len(handlers), 1, figsize=(9, 2.2 + 1.6 * len(handlers)),
                             sharex=True, squeeze=False)
    group_no = 0
    for ax, h in zip(axes[:, 0], handlers):
        mine = [r for r in run.reports if r["handler"] == h]
        live = [r for r in mine if r["live"]]
        lost = [r for r in mine if not r["live"]]
        ax.scatter([r["ts"] / 1000.0 - t0 for r in live], [r["seq"] for r in live],
                   s=9, color=LIVE, label="delivered live", zorder=3)
        ax.scatter([r["ts"] / 1000.0 - t0 for r in lost], [r["seq"] for r in lost],
                   s=18, marker="x", color=LOST, label="not delivered", zorder=3)
        xs, ys = [], []
        for t, items in run.groups:
            seqs = []
            for item in items:
                ih = replay_report.handler_of(item)
                body = item.get(ih) if isinstance(item, dict) and ih else None
                produced = run.by_id.get(body.get("id")) if isinstance(body, dict) else None
                if produced and produced["handler"] == h:
                    seqs.append(produced["seq"])
            if not seqs:
                continue
            group_no += 1
            xs += [t - t0] * len(seqs)
            ys += seqs
            ax.axvline(t - t0, color=REPLAYED, linewidth=0.6, alpha=0.35, zorder=1)
            ax.annotate("g%d" % group_no, (t - t0, max(seqs)), xytext=(2, 3),
                        textcoords="offset points", fontsize=6, color=REPLAYED)
        ax.scatter(xs, ys, s=12, marker="s", color=REPLAYED, label="replayed (received)",
                   zorder=3)
        if run.loss and run.recon:
            ax.axvspan(run.loss["t_ms"] / 1000.0 - t0, run.recon["t_ms"] / 1000.0 - t0,
                       color=OUTAGE, alpha=0.5, label="outage", zorder=0)
        ax.set_ylabel("%s: report no." % h)
        ax.grid(alpha=0.25)
    axes[0, 0].legend(loc="upper left", fontsize=7, ncol=4)
    axes[-1, 0].set_xlabel("seconds since the first report")
    fig.suptitle("One agent through a broker outage: %d replayed groups, "
                 "each a column of up to five reports" % len(run.groups), fontsize=10)
    fig.tight_layout()
    fig.savefig(args.output, dpi=args.dpi)
    return 0


def fleet(args):
    runs = []
    for path in args.rates:
        with open(path, encoding="utf-8") as f:
            runs.append(json.load(f))
    top = max((b[1] + b[2] for r in runs for b in r["bins"]), default=1)
    fig, axes = plt.subplots(1, len(runs), figsize=(6.5 * len(runs), 4), sharey=True,
                             squeeze=False)
    for ax, r in zip(axes[0], runs):
        secs = [b[0] for b in r["bins"]]
        live = [b[1] for b in r["bins"]]
        replayed = [b[2] for b in r["bins"]]
        ax.bar(secs, live, width=1.0, color=LIVE, label="live", align="edge")
        ax.bar(secs, replayed, width=1.0, bottom=live, color=REPLAYED,
               label="replayed packets", align="edge")
        if r.get("outage"):
            ax.axvspan(r["outage"][0], r["outage"][1], color=OUTAGE, alpha=0.5, label="outage")
        jitter, asked = r.get("jitter") or 0, r.get("jitter_asked") or 0
        if jitter:
            spread = "jitter 0-%g s" % jitter
        elif asked:
            spread = "no jitter (%g s asked, not in this library)" % asked
        else:
            spread = "no jitter"
        ax.set_title("%d devices, %s: peak %d msg/s" % (r["devices"], spread, r["peak"]),
                     fontsize=10)
        ax.set_xlabel("seconds since the start")
        ax.set_ylim(0, top * 1.1)
        ax.grid(alpha=0.25)
    axes[0, 0].set_ylabel("messages per second at the subscriber")
    axes[0, 0].legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(args.output, dpi=args.dpi)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("timeline")
    p.add_argument("--record", required=True, action="append")
    p.add_argument("--sub-log", required=True)
    p.add_argument("--agent-log", help="accepted as replay_report.py takes it; not used")
    p.add_argument("--output", required=True)
    p.add_argument("--dpi", type=int, default=90)
    p = sub.add_parser("fleet")
    p.add_argument("rates", nargs="+")
    p.add_argument("--output", required=True)
    p.add_argument("--dpi", type=int, default=90)
    args = parser.parse_args()
    if args.mode == "fleet" and len(args.rates) > 2:
        parser.error("at most two runs side by side")
    return timeline(args) if args.mode == "timeline" else fleet(args)


if __name__ == "__main__":
    sys.exit(main())
