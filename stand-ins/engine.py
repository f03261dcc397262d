#!/usr/bin/env python3
"""Stand-in for the vision engine, the outside program that inspects camera
images and publishes one result per image on ComputerVisionOutput. The
vision edition's launcher runs it from the agent root as
`python3 lib/engine.py` (and `python3 lib/engine.py --train` when the
vision model is missing or ComputerVision.IsBuildModel is true).

--train: writes a marked stand-in model, data/models/CV/<AssetID>/CVmodel.pt,
for every image source of config/config.json, so that the next start finds
a model, and ends.

Otherwise: runs lib/VisionEngine once per JPEG of samples/images/ (sorted
by name; QVX_VISION_IMAGES names another folder) for the first image
source (its ID as the group id, its AssetID as the group name), after
waiting up to 10 minutes for the output program and the exporter to
subscribe (ComputerVisionOutput, APM_SYNC_JSON), and then stays running
until it is stopped. A file named <id>_<Class>.jpg is
published as image <id> classified <Class>: "Normal" (or no class) passes,
any other class fails with a low normal confidence, so that the output
program raises its alert for it. The results go in plain, as the output
program of this edition reads them (-crypto=QUORVEX_580).
"""

import ctypes
import json
import os
import signal
import subprocess
import sys
import time

CONFIG = os.path.join("config", "config.json")
MAX_CONFIG_BYTES = 16 * 1024 * 1024
MAX_IMAGES = 10000
WAIT_SUBSCRIBERS_S = 600
PR_SET_PDEATHSIG = 1


def say(text):
    print("vision engine stand-in: " + text, flush=True)


def image_sources():
    try:
        with open(CONFIG, "rb") as f:
            data = f.read(MAX_CONFIG_BYTES + 1)
        if len(data) > MAX_CONFIG_BYTES:
            raise ValueError("larger than %d bytes" % MAX_CONFIG_BYTES)
        config = json.loads(data)
    except (OSError, ValueError) as e:
        say("cannot read %s: %s" % (CONFIG, e))
        sys.exit(1)
    cv = config.get("ComputerVision") if isinstance(config, dict) else None
    sources = cv.get("ImageSources") if isinstance(cv, dict) else None
    if not isinstance(sources, list):
        return []
    return [s for s in sources if isinstance(s, dict) and isinstance(s.get("AssetID"), str) and s["AssetID"]]


def end_with_parent():
    """In the child: SIGTERM when this script ends, however it ends (the
    launcher stops it with SIGKILL), so no lib/VisionEngine outlives it."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


def plain_name(name):
    return name not in ("", ".", "..") and "/" not in name and "\\" not in name and name.isprintable()


def train(sources):
    if not sources:
        say("no image source in %s: nothing to train" % CONFIG)
        return 1
    for s in sources:
        asset = s["AssetID"]
        if not plain_name(asset):
            say("AssetID %r cannot name a folder: skipped" % asset)
            continue
        folder = os.path.join("data", "models", "CV", asset)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "CVmodel.pt"), "w") as f:
            f.write("stand-in vision model, not a real one\n")
        say("trained %s (a stand-in model in %s)" % (asset, folder))
    return 0


def result_switches(stem):
    image_id, _, klass = stem.partition("_")
    klass = klass or "Normal"
    if klass == "Normal":
        return [image_id, "-Classification", "Normal", "-Status", "Pass"]
    return [image_id, "-Classification", klass, "-Status", "Fail", "-Confidence", "0.93",
            "-QualityScore", "0.2", "-NormalConfidence", "0.1"]


def inspect(sources):
    if not sources:
        say("no image source in %s: nothing to inspect" % CONFIG)
        return 1
    source = sources[0]
    folder = os.environ.get("QVX_VISION_IMAGES", os.path.join("samples", "images"))
    try:
        names = sorted(n for n in os.listdir(folder) if n.lower().endswith((".jpg", ".jpeg")))[:MAX_IMAGES]
    except OSError as e:
        say("cannot list %s: %s" % (folder, e))
        return 1
    say("inspecting %d images of %s for %s" % (len(names), folder, source["AssetID"]))
    engine = os.path.join("lib", "VisionEngine")
    wait = WAIT_SUBSCRIBERS_S
    for n in names:
        words = result_switches(os.path.splitext(n)[0])
        args = [engine, "-crypto=QUORVEX_580", "-cv", "-wait_subscribers", str(wait), "-wait_also", "APM_SYNC_JSON",
                "-GroupID", str(source.get("ID", 0)), "-GroupName", source["AssetID"],
                "-ImageID", words[0]] + words[1:] + [os.path.join(folder, n)]
        done = subprocess.run(args, stdout=subprocess.DEVNULL, check=False, preexec_fn=end_with_parent)
        if done.returncode != 0:
            say("%s: lib/VisionEngine ended with status %d" % (n, done.returncode))
        else:
            say("published the result of %s" % n)
        wait = 0
    say("every image inspected; stays running")
    return 0


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sources = image_sources()
    if "--train" in sys.argv[1:]:
        return train(sources)
    status = inspect(sources)
    if status != 0:
        return status
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
