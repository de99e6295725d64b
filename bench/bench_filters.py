"""Filter speed through the module beside OpenCV's Python binding, on the
same 4000 × 3000 RGB pixels in the same run.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_filters.py [--repeat N]

Each figure is the median of N runs of filter + load (the module's filters
are lazy; load computes the pixels). Run it once with MAVREL_NUM_THREADS=1
for the one-worker figures: OpenCV is given the same number of threads.
Beside each wall time stands the process CPU time of the same runs (their
median): on a shared machine the wall time of all workers is bounded by the
processors that are free, while the CPU time shows what the parallel run
costs beyond the one-worker run.
"""
import argparse
import os
import random
import statistics
import sys

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from _core_parallel import Image  # noqa: E402
from timing import median_ms, run_wall_cpu_times, match_opencv_threads  # noqa: E402

W, H = 4000, 3000


def median_wall_cpu(fn, repeat):
    """Median wall time and median process CPU time of `repeat` runs after a
    warm-up, ms."""
    walls, cpus = run_wall_cpu_times(fn, repeat)
    return statistics.median(walls), statistics.median(cpus)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    threads = match_opencv_threads(cv2)
    rng = random.Random(1)
    # A photo-like image: smooth gradients with noise, not pure noise.
    base = np.fromfunction(lambda y, x, c: (x * 0.05 + y * 0.07 + c * 40) % 256, (H, W, 3))
    noise = np.frombuffer(rng.randbytes(W * H * 3), dtype=np.uint8).reshape(H, W, 3) % 32
    arr = ((base + noise) % 256).astype(np.uint8)
    im = Image.frombytes("RGB", (W, H), arr.tobytes())
    im.load()
    k3 = [1, 2, 1, 2, 4, 2, 1, 2, 1]
    k5 = [1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1]
    k3n = np.array(k3, dtype=np.float32).reshape(3, 3) / 16.0
    k5n = np.array(k5, dtype=np.float32).reshape(5, 5) / 256.0
    cases = [
        ("GaussianBlur 5 / cv2.GaussianBlur sigma 5", lambda: im.gaussian_blur(5).load(),
         lambda: cv2.GaussianBlur(arr, (0, 0), 5)),
        ("GaussianBlur 50", lambda: im.gaussian_blur(50).load(), None),
        ("BoxBlur 5 / cv2.blur 11x11", lambda: im.box_blur(5).load(), lambda: cv2.blur(arr, (11, 11))),
        ("BoxBlur 50", lambda: im.box_blur(50).load(), None),
        ("MedianFilter 5 / cv2.medianBlur 5", lambda: im.median_filter(5).load(), lambda: cv2.medianBlur(arr, 5)),
        ("Kernel 3x3 / cv2.filter2D", lambda: im.kernel_filter(k3, 16, 0, (3, 3)).load(),
         lambda: cv2.filter2D(arr, -1, k3n)),
        ("Kernel 5x5 / cv2.filter2D", lambda: im.kernel_filter(k5, 256, 0, (5, 5)).load(),
         lambda: cv2.filter2D(arr, -1, k5n)),
    ]
    print(f"workers: {threads or 'all'}; {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}; "
          f"medians of {args.repeat} runs, ms")
    print(f"{'operation':45s} {'module':>9s} {'(cpu)':>9s} {'OpenCV':>9s} {'ratio':>7s}")
    for name, ours, peer in cases:
        a, a_cpu = median_wall_cpu(ours, args.repeat)
        if peer is None:
            print(f"{name:45s} {a:9.2f} {a_cpu:9.2f}")
            continue
        b = median_ms(peer, args.repeat)
        print(f"{name:45s} {a:9.2f} {a_cpu:9.2f} {b:9.2f} {a / b:7.2f}")


if __name__ == "__main__":
    main()
