#!/usr/bin/env python3
"""make-ramp.py <readings.csv> <out.csv>

A slow fault for the band measurement: the first 240 readings of the
sample (the healthy pump), then the bearing temperature ramped from its
last healthy value to 85 over 110 readings and held there for 60, the
other channels repeating their healthy readings."""
import csv
import sys

with open(sys.argv[1]) as f:
    rows = list(csv.DictReader(f))
names = list(rows[0].keys())
out = [dict(r) for r in rows[:240]]
start = float(rows[239]["bearing_temp"])
for k in range(170):
    r = dict(rows[k % 240])
    r["bearing_temp"] = f"{(start + (85 - start) * (k + 1) / 110) if k < 110 else 85.0:.3f}"
    out.append(r)
with open(sys.argv[2], "w", newline="") as f:
    w = csv.DictWriter(f, fieldnames=names)
    w.writeheader()
    w.writerows(out)
