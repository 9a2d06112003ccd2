#!/usr/bin/python3
"""compare.py -- ratios of benchmark runs side by side.

Each argument is LABEL=FILE,FILE,... where the files were written by kelpa_bench
--kelpa_ratios=FILE (one run each, e.g. runs that alternate between two builds). For every
workload and peer the median ratio over a label's runs is shown, one column per label, with
the target.

    bench/compare.py before=b1.tsv,b2.tsv after=a1.tsv,a2.tsv
"""
import statistics
import sys


def main(args):
    labels, ratios, targets, order = [], {}, {}, []
    for arg in args:
        label, _, files = arg.partition("=")
        if not files:
            sys.exit(f"usage: {sys.argv[0]} LABEL=FILE[,FILE...] ...")
        labels.append(label)
        for path in files.split(","):
            with open(path) as f:
                for line in f:
                    workload, peer, ratio, target = line.rstrip("\n").split("\t")
                    key = (workload, peer)
                    if key not in targets:
                        order.append(key)
                    targets[key] = float(target)
                    ratios.setdefault((key, label), []).append(float(ratio))
    rows = [["workload", "peer or baseline"] + labels + ["target"]]
    for key in order:
        cells = []
        for label in labels:
            r = ratios.get((key, label))
            cells.append(f"{statistics.median(r):.2f}x" if r else "-")
        t = targets[key]
        rows.append(list(key) + cells + [f">= {t:.2f}x" if t > 0 else "-"])
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for n, r in enumerate(rows):
        print(" | ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in
                         enumerate(zip(r, widths))))
        if n == 0:
            print("-|-".join("-" * w for w in widths))


if __name__ == "__main__":
    main(sys.argv[1:])
