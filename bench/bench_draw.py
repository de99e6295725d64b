"""Shape drawing speed through the module beside OpenCV's Python binding, on
2000 × 2000 RGB images in the same run.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_draw.py [--repeat N]

Three workloads, the same random shapes for both: 10,000 one-pixel lines
(cv2.line), 1,000 filled polygons of 8 vertices (cv2.fillPoly) and 1,000
filled ellipses (cv2.ellipse). The module's figure is what a caller sees: an
ImageDraw over the image, the shape calls (each appends one lazy operation),
then reading the image and loading it (the shapes run as one draw batch on
one copy of the pixels). OpenCV draws in place into a numpy array; its
figure is given with and without the copy of the array that would keep the
source unchanged. Each figure is the minimum of N runs. Run it once with
MAVREL_NUM_THREADS=1 for the one-worker figures: OpenCV is given the same
number of threads.
"""
import argparse
import os
import random
import sys

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from _core_parallel import Image, ImageDraw  # noqa: E402
from timing import min_ms as best, match_opencv_threads  # noqa: E402

W = H = 2000


def workloads(seed):
    rng = random.Random(seed)
    colour = lambda: (rng.randrange(256), rng.randrange(256), rng.randrange(256))  # noqa: E731
    lines = [((rng.randrange(W), rng.randrange(H)), (rng.randrange(W), rng.randrange(H)), colour())
             for _ in range(10000)]
    polygons = []
    for _ in range(1000):
        cx, cy, r = rng.randrange(W), rng.randrange(H), rng.randrange(20, 300)
        pts = [(cx + rng.randrange(-r, r + 1), cy + rng.randrange(-r, r + 1)) for _ in range(8)]
        polygons.append((pts, colour()))
    ellipses = []
    for _ in range(1000):
        cx, cy = rng.randrange(W), rng.randrange(H)
        ax, ay = rng.randrange(5, 250), rng.randrange(5, 250)
        ellipses.append(((cx, cy), (ax, ay), colour()))
    return lines, polygons, ellipses


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    threads = match_opencv_threads(cv2)
    arr = np.zeros((H, W, 3), dtype=np.uint8)
    arr[:, :, 0] = 40
    im = Image.frombytes("RGB", (W, H), arr.tobytes())
    im.load()
    lines, polygons, ellipses = workloads(1)

    def ours_lines():
        d = ImageDraw(im)
        for p0, p1, c in lines:
            d.line([p0, p1], c)
        d.image.load()

    def ours_polygons():
        d = ImageDraw(im)
        for pts, c in polygons:
            d.polygon(pts, c, None, None)
        d.image.load()

    def ours_ellipses():
        d = ImageDraw(im)
        for (cx, cy), (ax, ay), c in ellipses:
            d.ellipse((cx - ax, cy - ay, cx + ax, cy + ay), c, None, None)
        d.image.load()

    def cv_lines(copy):
        a = arr.copy() if copy else arr
        for p0, p1, c in lines:
            cv2.line(a, p0, p1, c, 1, cv2.LINE_8)

    np_polys = [(np.array(pts, dtype=np.int32).reshape(-1, 1, 2), c) for pts, c in polygons]

    def cv_polygons(copy):
        a = arr.copy() if copy else arr
        for pts, c in np_polys:
            cv2.fillPoly(a, [pts], c, cv2.LINE_8)

    def cv_ellipses(copy):
        a = arr.copy() if copy else arr
        for centre, axes, c in ellipses:
            cv2.ellipse(a, centre, axes, 0, 0, 360, c, -1, cv2.LINE_8)

    # The module's chain alone: shape calls without computing the pixels.
    def calls_only():
        d = ImageDraw(im)
        for p0, p1, c in lines:
            d.line([p0, p1], c)

    print(f"threads={threads or 'all'}  image {W}x{H} RGB  (min of {args.repeat} runs, ms)")
    print(f"{'workload':<34}{'ours':>9}{'cv2':>9}{'cv2+copy':>10}{'ratio':>8}{'ratio+copy':>12}")
    for name, ours, cv in (("10,000 one-pixel lines", ours_lines, cv_lines),
                           ("1,000 filled 8-vertex polygons", ours_polygons, cv_polygons),
                           ("1,000 filled ellipses", ours_ellipses, cv_ellipses)):
        t_ours = best(ours, args.repeat)
        t_cv = best(lambda: cv(False), args.repeat)
        t_cvc = best(lambda: cv(True), args.repeat)
        print(f"{name:<34}{t_ours:9.1f}{t_cv:9.1f}{t_cvc:10.1f}{t_ours / t_cv:8.2f}{t_ours / t_cvc:12.2f}")
    print(f"{'10,000 line calls, no pixels':<34}{best(calls_only, args.repeat):9.1f}")


if __name__ == "__main__":
    main()
