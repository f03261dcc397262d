#!/usr/bin/env python3
"""band-model.py [options] <readings.csv>

An offline model of the learning engine's arithmetic on a readings file,
one reading per feed period, to weigh settings before a run of the agent
(bench/bands/run-band-width measures the real thing): the training on
--train-from .. +TrainingSecs, the ridge solve, then inference from
--infer-from with the corrected prediction, the exponential error
statistics and the bands (bounded with --bounds), the raw variant's scale
(with --send-raw), and the output program's fault share ("more": a reading
1 % of the width outside its band is faulty; an alert when 5 % of the
newest trunc(SplitCounter x 0.5) + 1 band messages' readings are). Prints
per channel the healthy spread, the residual of the trained model on the
healthy stretch, the median band half-width (published, and the engine's
own), the ratio, and the alerts. Double precision (the engine: 32 bit)."""
import argparse
import csv
import math
import statistics

ap = argparse.ArgumentParser()
ap.add_argument("readings")
ap.add_argument("--groups", default="bearing_temp,bearing_vibration,motor_current;"
                "discharge_pressure,flow_rate,suction_pressure")
ap.add_argument("--split", type=int, default=4)
ap.add_argument("--training", type=int, default=100)
ap.add_argument("--train-from", type=int, default=0)
ap.add_argument("--infer-from", type=int, default=110)
ap.add_argument("--mean-gain", type=float, default=0.9)
ap.add_argument("--std-gain", type=float, default=0.1)
ap.add_argument("--sigma", type=float, default=5)
ap.add_argument("--bounds", action="store_true")
ap.add_argument("--send-raw", action="store_true")
ap.add_argument("--healthy", type=int, default=240)
ap.add_argument("--warm-up", type=int, default=-1, help="band messages not judged (-1: from the gains)")
ap.add_argument("--quiet", action="store_true")
a = ap.parse_args()

with open(a.readings) as f:
    rows = [{k: float(v) for k, v in r.items()} for r in csv.DictReader(f)]
groups = [g.split(",") for g in a.groups.split(";")]
channels = [c for g in groups for c in g]
H = a.split


def solve(P, B):  # P^-1 B^T by Gauss-Jordan
    n = len(P)
    M = [P[i][:] + [B[j][i] for j in range(len(B))] for i in range(n)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(M[r][c]))
        M[c], M[p] = M[p], M[c]
        piv = M[c][c]
        M[c] = [v / piv for v in M[c]]
        for r in range(n):
            if r != c and M[r][c] != 0:
                f = M[r][c]
                M[r] = [x - f * y for x, y in zip(M[r], M[c])]
    return [row[n:] for row in M]


# Training.
models, stats = [], {}
t0 = a.train_from
for c in channels:
    v = rows[t0][c]
    stats[c] = [v, v, v, 0.0]
for g in groups:
    sf = len(g) * H
    feature = [0.0] * sf
    P = [[0.0] * sf for _ in range(sf)]
    B = [[0.0] * sf for _ in g]
    for cyc in range(a.training + 1):
        sample = [rows[t0 + cyc][c] for c in g]
        if cyc >= 2:
            feature = feature[len(g):] + [rows[t0 + cyc - 1][c] for c in g]
        s = math.sqrt(sum(x * x for x in feature))
        if s > 1e-8:
            u = [x / s for x in feature]
            for i in range(sf):
                for j in range(sf):
                    P[i][j] += u[i] * u[j]
            for j, y in enumerate(sample):
                for i in range(sf):
                    B[j][i] += u[i] * (y / s)
        for i in range(sf):
            P[i][i] += 0.0001
    models.append(solve(P, B))
for cyc in range(2, a.training + 1):
    n = cyc + 1
    for c in channels:
        v = rows[t0 + cyc][c]
        mx, mn, mean, sd = stats[c]
        mx, mn = max(mx, v), min(mn, v)
        new = ((n - 1) * mean + v) / n
        sd = math.sqrt(((n - 2) * sd * sd + n / (n - 1) * (new - v) ** 2) / (n - 1))
        stats[c] = [mx, mn, new, sd]
limits = {c: (s[0] + a.sigma * s[3] + 1e-5, s[1] - a.sigma * s[3] - 1e-5) for c, s in stats.items()}


def predict(gi, window):
    m = models[gi]
    return [sum(m[r][k] * window[r] for r in range(len(window))) for k in range(len(groups[gi]))]


# The trained model's one-step residual on the healthy stretch (window of the H previous readings).
residual = {}
for gi, g in enumerate(groups):
    errs = {c: [] for c in g}
    for t in range(H, a.healthy):
        window = [rows[t - H + k][c] for k in range(H) for c in g]
        p = predict(gi, window)
        for k, c in enumerate(g):
            errs[c].append(rows[t][c] - p[k])
    for c in g:
        residual[c] = math.sqrt(statistics.fmean(e * e for e in errs[c]))

# Inference.
k0 = a.infer_from
high, low = {c: [] for c in channels}, {c: [] for c in channels}
em = {c: 0.0 for c in channels}
ev = {c: 0.0 for c in channels}
windows = [[0.0] * (len(g) * H) for g in groups]
L0 = {c: rows[k0][c] for c in channels}
L1 = dict(L0)
published = {c: [] for c in channels}  # (reading, half-width published, engine half-width)
fault_rows = [[] for _ in groups]
alerts = []
if a.warm_up < 0:
    settle = max(math.ceil(math.log(0.1) / math.log(a.mean_gain)) if 0 < a.mean_gain < 1 else 1,
                 math.ceil(math.log(0.1) / math.log(1 - a.std_gain)) if 0 < a.std_gain < 1 else 1)
    warm = H + 1 + settle
else:
    warm = a.warm_up
for cyc in range(1, len(rows) - k0):
    t = k0 + cyc
    sample = {c: rows[t][c] for c in channels}
    prev = {c: rows[t - 1][c] for c in channels}
    for gi, g in enumerate(groups):
        src = sample if cyc == 1 else prev
        windows[gi] = windows[gi][len(g):] + [src[c] for c in g]
    for gi, g in enumerate(groups):
        count = 0
        for c in g:
            delta = em[c] + a.sigma * math.sqrt(ev[c])
            U, L = L1[c] + delta, L1[c] - delta
            if a.bounds:
                umax, lmin = limits[c]
                if U > umax: U = umax
                if L > umax: L = umax - 0.01 * (umax - lmin)
                if L < lmin: L = lmin
                if U < lmin: U = lmin + 0.01 * (umax - lmin)
            R = sample[c]
            engine_half = (U - L) / 2
            if a.send_raw:
                raw = R
                d = len(str(int(abs(raw)))) if abs(raw) > 1 else (1 if abs(raw) in (0, 1) else
                    1 + f"{abs(raw):.7g}".split(".")[1].count("0"))
                high[c].append(10.0 ** (d - 1))
                low[c].append(10.0 ** -d)
                if len(high[c]) > 10:
                    high[c], low[c] = high[c][:1], low[c][:1]
                scale = max(max(high[c]), max(low[c]))
                ud, ld = U - R, R - L
                if ud < 1 and ld < 1:
                    scale *= 10
                U, L = raw + scale * ud, raw - scale * ld
            published[c].append((t, (U - L) / 2, engine_half))
            out = L - R if R < L else (R - U if R > U else 0)
            dev = out / (U - L) * 100 if U != L else (math.inf if out > 0 else 0)
            if cyc > warm and dev >= 1:
                count += 1
        fault_rows[gi].append(count)
        newest = fault_rows[gi][-(int(H * 0.5) + 1):]
        p = sum(newest) / (len(newest) * len(g)) * 100
        if cyc > warm and p >= 5:
            sev = "info" if p < 20 else "low" if p < 35 else "medium" if p < 50 else "high" if p < 70 else "critical"
            alerts.append((t, gi + 1, round(p, 2), sev))
    # Steps 9 to 14.
    sc = {c: sample[c] - L0[c] for c in channels}
    for gi, g in enumerate(groups):
        for k, v in enumerate(predict(gi, windows[gi])):
            L0[g[k]] = v
    for c in channels:
        pe = sample[c] - L1[c]
        L1[c] = L0[c] + sc[c]
        em[c] = em[c] * a.mean_gain + (1 - a.mean_gain) * pe
        ev[c] = (1 - a.std_gain) * ev[c] + a.std_gain * (pe - em[c]) ** 2

print(f"{'channel':20} {'std':>8} {'residual':>8} {'half-width':>10} {'ratio':>6} {'engine':>8} {'ratio':>6}"
      f" {'lowest L':>9} {'Umax':>8}")
for c in channels:
    std = statistics.stdev(r[c] for r in rows[:a.healthy])
    on = [p for p in published[c] if p[0] < a.healthy]
    hw = statistics.median(p[1] for p in on)
    eh = statistics.median(p[2] for p in on)
    print(f"{c:20} {std:8.4g} {residual[c]:8.4g} {hw:10.4g} {hw / std:6.1f} {eh:8.4g} {eh / std:6.1f}"
          f" {limits[c][1]:9.4g} {limits[c][0]:8.4g}")
healthy_alerts = [x for x in alerts if x[0] < a.healthy]
print(f"warm-up {warm} messages; alerts on the healthy stretch: {len(healthy_alerts)}; after it: "
      f"{len(alerts) - len(healthy_alerts)}")
if not a.quiet:
    for x in alerts:
        print("  reading %d group %d share %.2f %s" % x)
