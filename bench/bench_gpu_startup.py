"""GPU device start-up through the module, in fresh processes: the first
GPU-routed batch of a process (which loads the WebGPU library, opens the EGL
display, requests the adapter and the device and verifies a dispatch) beside
an open and load of a 4000 x 3000 JPEG in the same process, and beside
OpenCV's imread of that file. The target: start-up at most 3 times the JPEG
open and load.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_gpu_startup.py [--repeat N]

Each figure is the minimum over N fresh processes, for one worker
(MAVREL_NUM_THREADS=1) and for all workers.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(_HERE, "..", "build"))
_PYTHON_DIR = os.path.join(os.path.abspath(_BUILD), "python")
sys.path.insert(0, _PYTHON_DIR)
sys.path.insert(0, _HERE)

W, H = 4000, 3000

# One fresh process: JPEG open and load, then the first GPU-routed batch
# (device start-up), then a second one (what a batch costs once the device
# is up), then OpenCV's imread of the same file.
CHILD = r'''
import json, sys, time
sys.path.insert(0, sys.argv[2])
import _core_parallel as c
path = sys.argv[1]

t0 = time.perf_counter()
im = c.Image.open(path)
im.load()
jpeg_ms = (time.perf_counter() - t0) * 1000.0

small = c.Image.new("RGB", (64, 48), (10, 20, 30))
c.enable_backend("gpu")
t0 = time.perf_counter()
small.resize((32, 24)).load()
startup_ms = (time.perf_counter() - t0) * 1000.0
t0 = time.perf_counter()
small.resize((32, 24)).load()
second_ms = (time.perf_counter() - t0) * 1000.0

cv_ms = None
try:
    import cv2
    threads = __import__("os").environ.get("MAVREL_NUM_THREADS")
    if threads:
        cv2.setNumThreads(int(threads))
    t0 = time.perf_counter()
    cv2.imread(path)
    cv_ms = (time.perf_counter() - t0) * 1000.0
except ImportError:
    pass
print(json.dumps({"jpeg_ms": jpeg_ms, "startup_ms": startup_ms, "second_ms": second_ms, "cv_ms": cv_ms}))
'''


def make_jpeg(path):
    import numpy as np  # noqa: F401  (pictures needs it)
    from pictures import photo_like
    from _core_parallel import Image
    Image.frombytes("RGB", (W, H), photo_like(W, H).tobytes()).save(path, "JPEG")


def run(path, threads, repeat):
    env = dict(os.environ)
    if threads:
        env["MAVREL_NUM_THREADS"] = str(threads)
    else:
        env.pop("MAVREL_NUM_THREADS", None)
    runs = []
    for _ in range(repeat):
        out = subprocess.run([sys.executable, "-c", CHILD, path, _PYTHON_DIR], env=env, capture_output=True,
                             text=True, check=True, timeout=120)
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    best = {k: min(r[k] for r in runs) if runs[0][k] is not None else None for k in runs[0]}
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "photo.jpg")
        make_jpeg(path)
        print(f"GPU device start-up, fresh processes, {W}x{H} JPEG ({os.path.getsize(path)} bytes), "
              f"load: {os.getloadavg()[0]:.2f}")
        for threads, name in ((1, "one worker"), (None, "all workers")):
            r = run(path, threads, args.repeat)
            ratio = r["startup_ms"] / r["jpeg_ms"]
            cv = f"{r['cv_ms']:.1f} ms" if r["cv_ms"] is not None else "n/a"
            print(f"  {name:12s} JPEG open+load {r['jpeg_ms']:7.1f} ms (OpenCV imread {cv}), "
                  f"device start-up (first GPU-routed batch) {r['startup_ms']:7.1f} ms = {ratio:.2f}x "
                  f"(target <= 3x), next GPU-routed batch {r['second_ms']:.2f} ms")
        print(f"  load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
