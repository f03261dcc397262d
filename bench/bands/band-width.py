#!/usr/bin/env python3
"""band-width.py <readings.csv> <messages.log> [healthy]

Per channel: the standard deviation of the first `healthy` readings (240,
the sample's normal stretch) against the half-width (upper - lower) / 2 of
the APM_SYNC_JSON band records of those readings, and the fault alerts of
APM_ASYNC_JSON with the reading they came at. A band message is matched to
the reading whose values it carries (all channels within 1e-3); messages of
a period that averaged several readings match none and are left out."""
import csv
import json
import statistics
import sys

readings_path, log_path = sys.argv[1], sys.argv[2]
healthy = int(sys.argv[3]) if len(sys.argv) > 3 else 240

with open(readings_path) as f:
    rows = list(csv.DictReader(f))
names = list(rows[0].keys())
values = [{n: float(r[n]) for n in names} for r in rows]


def match(record_values, start):
    for i in range(start, len(values)):
        if all(abs(values[i][n] - v) < 1e-3 for n, v in record_values.items()):
            return i
    for i in range(0, start):
        if all(abs(values[i][n] - v) < 1e-3 for n, v in record_values.items()):
            return i
    return None


bands = {n: [] for n in names}  # (reading index, lower, upper)
alerts = []  # (index of the next band message, severity, text)
scores = []  # (group, score)
pending = []
last = 0
with open(log_path) as f:
    for line in f:
        channel, _, text = line.partition(" ")
        try:
            body = json.loads(text)
        except ValueError:
            continue
        feed = body.get("feed") or []
        if channel == "APM_ASYNC_JSON":
            for r in feed:
                if r.get("message_type") == "QVXAlert":
                    pending.append((r.get("severity"), r.get("text_value"), r.get("group_name")))
                elif r.get("message_type") == "HealthScore":
                    scores.append((r.get("group_name"), r.get("number_value")))
            continue
        if channel != "APM_SYNC_JSON" or not feed:
            continue
        got = {r["sensor_name"]: r for r in feed if r.get("sensor_name") in bands}
        i = match({n: r["normalized_value"] for n, r in got.items()}, last)
        for severity, text, group in pending:
            alerts.append((i, severity, text, group))
        pending = []
        if i is None:
            continue
        last = i
        for n, r in got.items():
            bands[n].append((i, r["lower_bound"], r["upper_bound"]))

print(f"{'channel':20} {'healthy std':>11} {'median half-width':>17} {'ratio':>7} "
      f"{'lowest L':>9} {'highest U':>9} {'records':>7}")
for n in names:
    std = statistics.stdev(v[n] for v in values[:healthy])
    on = [(lo, up) for i, lo, up in bands[n] if i < healthy]
    if not on:
        print(f"{n:20} {std:11.4g} {'-':>17}")
        continue
    half = statistics.median((up - lo) / 2 for lo, up in on)
    print(f"{n:20} {std:11.4g} {half:17.4g} {half / std:7.1f} "
          f"{min(lo for lo, _ in on):9.4g} {max(up for _, up in on):9.4g} {len(on):7}")
first = min((i for b in bands.values() for i, _, _ in b), default=None)
print(f"band records from reading {first}; readings {healthy} on are the faulty stretch")
print("fault alerts (reading index of the next band message, severity, text, group):")
for a in alerts:
    print("  ", a)
if not alerts:
    print("   none")
if scores:
    for g in sorted({g for g, _ in scores}):
        s = [v for gg, v in scores if gg == g]
        print(f"HealthScore {g}: {len(s)} records, min {min(s)}, max {max(s)}")
