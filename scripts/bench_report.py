#!/usr/bin/env python3
"""Gathers the BENCH lines of a scripts/bench run, and compares two runs.

collect: reads NAME.out in the work folder for every benchmark named, prints
the figures as one table and, with --json, writes them with the machine:

  {"format": 1, "when": "...Z", "commit": "...",
   "machine": {"cores": 15, "cpu": "...", "load": "...", "wine": "..."},
   "failed": ["..."],
   "figures": [{"bench": "log_bench", "measure": "log, 16 threads",
                "value": 1.2e6, "unit": "lines/s",
                "baseline_of": "one-thread WriteFile per line",
                "baseline": 6.6e5, "ratio": 1.8, "better": "higher"}, ...]}

compare OLD NEW: the figures of both runs side by side, matched by bench and
measure, with the change of the ratio (each run against its own baseline).

markdown RUN: the figures of one run as a table for the README.
"""
import argparse
import datetime
import json
import os
import sys


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def read_figures(path, bench):
    figures = []
    with open(path, errors="replace") as f:
        for line in f:
            if not line.startswith("BENCH "):
                continue
            try:
                figure = json.loads(line[len("BENCH "):])
            except ValueError:
                sys.exit(f"{bench}: cannot read {line.strip()!r}")
            figures.append(figure)
    return figures


def fmt(v):
    if v >= 100:
        return f"{v:,.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def table(rows, header):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    out = ["  ".join(str(h).ljust(w) for h, w in zip(header, widths))]
    out.append("  ".join("-" * w for w in widths))
    for r in rows:
        out.append("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    return "\n".join(out)


def collect(args):
    figures = []
    for name in args.names:
        path = os.path.join(args.work, name + ".out")
        if os.path.exists(path):
            figures += read_figures(path, name)
    rows = [[f["bench"], f["measure"], f"{fmt(f['value'])} {f['unit']}",
             f"{fmt(f['baseline'])} {f['unit']} ({f['baseline_of']})", f"{f['ratio']:.2f}"] for f in figures]
    if rows:
        print("== figures")
        print(table(rows, ["bench", "measure", "value", "baseline", "ratio"]))
    for name in args.failed:
        print(f"== {name} failed: its figures are missing")
    if args.json:
        run = {
            "format": 1,
            "when": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "commit": args.commit,
            "machine": {"cores": os.cpu_count(), "cpu": cpu_model(), "load": args.load, "wine": args.wine},
            "failed": args.failed,
            "figures": figures,
        }
        with open(args.json, "w") as f:
            json.dump(run, f, indent=1)
            f.write("\n")
        print(f"== wrote {len(figures)} figures to {args.json}")


def compare(args):
    runs = []
    for path in (args.old, args.new):
        with open(path) as f:
            runs.append(json.load(f))
    old = {(f["bench"], f["measure"]): f for f in runs[0]["figures"]}
    new = {(f["bench"], f["measure"]): f for f in runs[1]["figures"]}
    for label, run in (("old", runs[0]), ("new", runs[1])):
        m = run["machine"]
        print(f"{label}: {run['commit']} at {run['when']}, {m['cores']} cores, load {m['load']}")
    rows = []
    for key in list(old) + [k for k in new if k not in old]:
        o, n = old.get(key), new.get(key)
        ro = f"{o['ratio']:.2f}" if o else "-"
        rn = f"{n['ratio']:.2f}" if n else "-"
        change = ""
        if o and n and o["ratio"] > 0:
            change = f"{(n['ratio'] / o['ratio'] - 1) * 100:+.0f}%"
            # A figure where lower is better improves when its ratio falls.
            if n.get("better") == "lower":
                change += " (lower is better)"
        vo = f"{fmt(o['value'])} {o['unit']}" if o else "-"
        vn = f"{fmt(n['value'])} {n['unit']}" if n else "-"
        rows.append([key[0], key[1], vo, ro, vn, rn, change])
    print(table(rows, ["bench", "measure", "old value", "old ratio", "new value", "new ratio", "ratio change"]))


def markdown(args):
    with open(args.run) as f:
        run = json.load(f)
    print("| benchmark | measure | value | baseline | ratio |")
    print("|---|---|---|---|---|")
    for f in run["figures"]:
        better = " (lower is better)" if f.get("better") == "lower" else ""
        print(f"| {f['bench']} | {f['measure']} | {fmt(f['value'])} {f['unit']} | "
              f"{f['baseline_of']}: {fmt(f['baseline'])} {f['unit']} | {f['ratio']:.2f}{better} |")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("collect")
    c.add_argument("--work", required=True)
    c.add_argument("--json")
    c.add_argument("--load", default="")
    c.add_argument("--commit", default="unknown")
    c.add_argument("--wine", default="unknown")
    c.add_argument("--failed", action="append", default=[])
    c.add_argument("names", nargs="*")
    d = sub.add_parser("compare")
    d.add_argument("old")
    d.add_argument("new")
    m = sub.add_parser("markdown")
    m.add_argument("run")
    args = parser.parse_args()
    {"collect": collect, "compare": compare, "markdown": markdown}[args.command](args)


if __name__ == "__main__":
    main()
