"""GPU device start-up through the module, in fresh processes: the first
GPU-routed batch of a process (which loads the WebGPU library, opens the EGL
display, requests the adapter and the device and verifies a dispatch) beside
an open and load of a 4000 x 3000 JPEG in the same process, and beside
OpenCV's imread of that file. The target: start-up at most 3 times the JPEG
open and load.

The target's figure is the first GPU-routed resize, which also compiles the
two resize programs (llvmpipe compiles every program on first use, and the
shader cache stays off). Two more figures, each from processes of its own,
tell the parts apart: the device set-up alone (the first GpuBatchExecutor(),
which compiles no batch program), and the first GPU-routed point operation
(the set-up and one small program).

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

# One fresh process: JPEG open and load, then the first GPU use of the kind
# given (device start-up), then a second one (what it costs once the device
# is up), then OpenCV's imread of the same file.
CHILD = r'''
import json, sys, time
sys.path.insert(0, sys.argv[2])
import _core_parallel as c
path, first = sys.argv[1], sys.argv[3]

t0 = time.perf_counter()
im = c.Image.open(path)
im.load()
jpeg_ms = (time.perf_counter() - t0) * 1000.0

small = c.Image.new("RGB", (64, 48), (10, 20, 30))
c.enable_backend("gpu")
c.set_pipeline_telemetry(True)
if first == "setup":
    use = lambda: c.GpuBatchExecutor().close()
elif first == "invert":
    use = lambda: c.ops_invert(small).load()
else:
    use = lambda: small.resize((32, 24)).load()
t0 = time.perf_counter()
use()
startup_ms = (time.perf_counter() - t0) * 1000.0
record = c.take_pipeline_telemetry()
if first != "setup" and (record is None or record["actual_backend"] != "gpu"):
    sys.exit("the first %s did not run on the GPU: %r" % (first, record))
t0 = time.perf_counter()
use()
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

FIRSTS = (
    ("setup", "device set-up alone (first GpuBatchExecutor())"),
    ("invert", "first GPU-routed point operation (invert)"),
    ("resize", "device start-up (first GPU-routed batch, a resize)"),
)


def make_jpeg(path):
    import numpy as np  # noqa: F401  (pictures needs it)
    from pictures import photo_like
    from _core_parallel import Image
    Image.frombytes("RGB", (W, H), photo_like(W, H).tobytes()).save(path, "JPEG")


def run(path, threads, first, repeat):
    env = dict(os.environ)
    if threads:
        env["MAVREL_NUM_THREADS"] = str(threads)
    else:
        env.pop("MAVREL_NUM_THREADS", None)
    runs = []
    for _ in range(repeat):
        out = subprocess.run([sys.executable, "-c", CHILD, path, _PYTHON_DIR, first], env=env, capture_output=True,
                             text=True, timeout=120)
        if out.returncode != 0:
            sys.exit(out.stderr.strip())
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
            figures = {first: run(path, threads, first, args.repeat) for first, _ in FIRSTS}
            jpeg_ms = min(r["jpeg_ms"] for r in figures.values())
            cvs = [r["cv_ms"] for r in figures.values() if r["cv_ms"] is not None]
            cv = f"{min(cvs):.1f} ms" if cvs else "n/a"
            print(f"  {name}: JPEG open+load {jpeg_ms:7.1f} ms (OpenCV imread {cv})")
            for first, label in FIRSTS:
                r = figures[first]
                ratio = r["startup_ms"] / jpeg_ms
                target = " (target <= 3x)" if first == "resize" else ""
                print(f"    {label:52s} {r['startup_ms']:7.1f} ms = {ratio:5.2f}x{target}, "
                      f"the next one {r['second_ms']:.2f} ms")
        print(f"  load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
