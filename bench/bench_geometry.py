"""Rotate and transform speed through the module beside OpenCV's Python
binding (cv2.warpAffine), on the same RGB pixels in the same run, and the
cost of cropping a lazy image.

    MAVREL_BUILD_DIR=build /usr/bin/python3 bench/bench_geometry.py [--repeat N]

Each figure is the minimum of N runs of operation + load (the module's
operations are lazy; load computes the pixels). Run it once with
MAVREL_NUM_THREADS=1 for the one-worker figures: OpenCV is given the same
number of threads. The process CPU time of one run is printed beside each
figure of the module.
"""
import argparse
import math
import os
import random
import sys

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from _core_parallel import Image  # noqa: E402
from timing import run_wall_cpu_times, match_opencv_threads  # noqa: E402

W, H = 4000, 3000
NEAREST, BILINEAR = 0, 2


def timed(fn, repeat):
    """Minimum wall time and minimum process CPU time of `repeat` runs, ms (the
    machine is shared: the minimum is the run least disturbed)."""
    walls, cpus = run_wall_cpu_times(fn, repeat)
    return min(walls), min(cpus)


def photo(w, h, seed):
    rng = random.Random(seed)
    base = np.fromfunction(lambda y, x, c: (x * 0.05 + y * 0.07 + c * 40) % 256, (h, w, 3))
    noise = np.frombuffer(rng.randbytes(w * h * 3), dtype=np.uint8).reshape(h, w, 3) % 32
    return ((base + noise) % 256).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    threads = match_opencv_threads(cv2)
    arr = photo(W, H, 1)
    im = Image.frombytes("RGB", (W, H), arr.tobytes())
    im.load()
    small = photo(W // 2, H // 2, 2)
    im_small = Image.frombytes("RGB", (W // 2, H // 2), small.tobytes())
    im_small.load()

    # A turn by 30 degrees about the centre, same size, the corners filled.
    rot = cv2.getRotationMatrix2D((W / 2, H / 2), 30, 1.0)
    # Twice the size: output (x, y) shows source (x / 2, y / 2).
    half = [0.5, 0, 0, 0, 0.5, 0]
    up = np.array([[2.0, 0, 0], [0, 2.0, 0]])
    cases = [
        ("rotate 30 BILINEAR / cv2.warpAffine LINEAR",
         lambda: im.rotate(30, BILINEAR).load(),
         lambda: cv2.warpAffine(arr, rot, (W, H), flags=cv2.INTER_LINEAR)),
        ("rotate 30 NEAREST / cv2.warpAffine NEAREST",
         lambda: im.rotate(30, NEAREST).load(),
         lambda: cv2.warpAffine(arr, rot, (W, H), flags=cv2.INTER_NEAREST)),
        ("AFFINE 2x NEAREST / cv2.warpAffine NEAREST",
         lambda: im_small.transform((W, H), 0, half, NEAREST).load(),
         lambda: cv2.warpAffine(small, up, (W, H), flags=cv2.INTER_NEAREST)),
        ("AFFINE 2x BILINEAR / cv2.warpAffine LINEAR",
         lambda: im_small.transform((W, H), 0, half, BILINEAR).load(),
         lambda: cv2.warpAffine(small, up, (W, H), flags=cv2.INTER_LINEAR)),
    ]
    print(f"workers: {threads or 'all'}; {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}; "
          f"minimum of {args.repeat} runs, ms")
    print(f"{'operation':46s} {'module':>9s} {'(cpu)':>9s} {'OpenCV':>9s} {'ratio':>7s}")
    for name, ours, peer in cases:
        a, a_cpu = timed(ours, args.repeat)
        b, _ = timed(peer, args.repeat)
        print(f"{name:46s} {a:9.2f} {a_cpu:9.2f} {b:9.2f} {a / b:7.2f}")

    # Cropping a lazy image: the crop computes the pending operation once (it
    # is already computed here) and appends a Crop that copies only the box;
    # the source is never copied, so the time does not grow with the source.
    box = (100, 100, 612, 612)
    for w, h in ((W, H), (W // 4, H // 4)):
        lazy = Image.frombytes("RGB", (w, h), photo(w, h, 3).tobytes()).rotate(30, BILINEAR)
        lazy.load()
        crop, crop_cpu = timed(lambda: lazy.crop(box).load(), args.repeat)
        print(f"{'crop 512x512 of a computed lazy %dx%d' % (w, h):46s} {crop:9.2f} {crop_cpu:9.2f}")
    print(f"{'for scale: one copy of 4000x3000 RGB (numpy)':46s} {timed(lambda: arr.copy(), args.repeat)[0]:9.2f}")


if __name__ == "__main__":
    main()
