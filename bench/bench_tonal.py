"""Tonal operations through the module beside OpenCV's Python binding, on the
same 4000 x 3000 pixels in the same run: point with a 256-entry table
against cv2.LUT, the histogram against cv2.calcHist, equalize of "L"
against cv2.equalizeHist.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_tonal.py [--repeat N]

Each figure is the minimum of N runs of operation + load (the module's
operations are lazy; load computes the pixels). Run it once more with
MAVREL_NUM_THREADS=1 for the one-worker figures: OpenCV is given the same
number of threads. A row whose entry point the module does not offer yet
shows OpenCV's figure alone; bench_histogram (Google Benchmark) times the
same kernels through the CPU executors meanwhile.
"""
import argparse
import os
import random
import sys

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import _core_parallel  # noqa: E402
from _core_parallel import Image  # noqa: E402
from timing import min_ms, match_opencv_threads  # noqa: E402

W, H = 4000, 3000


def photo_like(channels, seed):
    """Smooth gradients with noise, not pure noise."""
    rng = random.Random(seed)
    shape = (H, W, channels)
    base = np.fromfunction(lambda y, x, c: (x * 0.05 + y * 0.03 + c * 40) % 200 + 20, shape)
    noise = np.frombuffer(rng.randbytes(W * H * channels), dtype=np.uint8).reshape(shape) % 24
    arr = (base + noise).clip(0, 255).astype(np.uint8)
    return arr[:, :, 0].copy() if channels == 1 else arr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    threads = match_opencv_threads(cv2)

    grey = photo_like(1, 1)
    rgb = photo_like(3, 2)
    im_l = Image.frombytes("L", (W, H), grey.tobytes())
    im_rgb = Image.frombytes("RGB", (W, H), rgb.tobytes())
    im_l.load()
    im_rgb.load()

    table = [(i * 3 + 17) % 256 for i in range(256)]
    table3 = table * 3
    lut = np.array(table, dtype=np.uint8)

    # The results must agree before they are timed.
    assert im_l.point(table).tobytes_unpacked() == cv2.LUT(grey, lut).tobytes()
    assert im_rgb.point(table3).tobytes_unpacked() == cv2.LUT(rgb, lut).tobytes()

    cases = [
        ("point L, 256 entries / cv2.LUT", lambda: im_l.point(table).load(), lambda: cv2.LUT(grey, lut)),
        ("point RGB, 3 x 256 entries / cv2.LUT", lambda: im_rgb.point(table3).load(), lambda: cv2.LUT(rgb, lut)),
    ]
    histogram = getattr(Image, "histogram_with_input", None)
    if histogram is not None:
        ours = list(histogram(im_l))
        peer = cv2.calcHist([grey], [0], None, [256], [0, 256])
        assert ours == [int(v) for v in peer.ravel()]
        cases.append(("histogram L / cv2.calcHist", lambda: histogram(im_l),
                      lambda: cv2.calcHist([grey], [0], None, [256], [0, 256])))
        cases.append(("histogram RGB / cv2.calcHist x 3", lambda: histogram(im_rgb),
                      lambda: [cv2.calcHist([rgb], [c], None, [256], [0, 256]) for c in range(3)]))
    else:
        cases.append(("histogram L / cv2.calcHist", None, lambda: cv2.calcHist([grey], [0], None, [256], [0, 256])))
    equalize = getattr(_core_parallel, "ops_equalize", None)
    if equalize is not None:
        cases.append(("equalize L / cv2.equalizeHist", lambda: equalize(im_l, None).load(),
                      lambda: cv2.equalizeHist(grey)))
    else:
        cases.append(("equalize L / cv2.equalizeHist", None, lambda: cv2.equalizeHist(grey)))

    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"workers: {threads or 'all'}; load average {load}; minimum of {args.repeat} runs, ms")
    print(f"{'operation':40s} {'module':>9s} {'OpenCV':>9s} {'ratio':>7s}")
    for name, ours, peer in cases:
        b = min_ms(peer, args.repeat)
        if ours is None:
            print(f"{name:40s} {'-':>9s} {b:9.2f}    (no module entry point yet; see bench_histogram)")
            continue
        a = min_ms(ours, args.repeat)
        print(f"{name:40s} {a:9.2f} {b:9.2f} {a / b:7.2f}")


if __name__ == "__main__":
    main()
