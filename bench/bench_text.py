"""Text drawing through the module beside OpenCV in the same run: 1,000 lines
of 40 characters in LiberationSans at size 16 drawn with ImageDraw.text on a
1000 x 1000 RGB image, against cv2.putText of the same strings at the same
places with FONT_HERSHEY_SIMPLEX at a scale of comparable pixel height
(anti-aliased). "first" draws with a freshly opened font (its glyph caches
empty), "warm" draws the same lines again with that font.

    MAVREL_BUILD_DIR=build /usr/bin/python3 bench/bench_text.py [--repeat N]

It runs itself once with MAVREL_NUM_THREADS=1 and once with all workers.
"""
import argparse
import os
import random
import subprocess
import sys
import time

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

FONT = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"
W = H = 1000
LINES = 1000
CHARS = 40


def lines():
    rng = random.Random(16)
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,"
    return [("".join(rng.choice(alphabet) for _ in range(CHARS)), ((i * 37) % 400, (i * 16) % (H - 16)))
            for i in range(LINES)]


def child(repeat):
    import cv2
    import numpy as np
    from _core_parallel import Image, ImageDraw, ImageFont

    text = lines()
    first, warm = [], []
    for _ in range(repeat):
        font = ImageFont.truetype(FONT, 16)
        d = ImageDraw(Image.new("RGB", (W, H)))
        t0 = time.perf_counter()
        for s, xy in text:
            d.text(xy, s, font=font, fill=(255, 255, 255))
        d.image  # the pixels as an Image, as a caller would take them
        first.append(time.perf_counter() - t0)
        d = ImageDraw(Image.new("RGB", (W, H)))
        t0 = time.perf_counter()
        for s, xy in text:
            d.text(xy, s, font=font, fill=(255, 255, 255))
        d.image
        warm.append(time.perf_counter() - t0)
    # A Hershey scale whose capital height matches the font's.
    cap = ImageFont.truetype(FONT, 16).getbbox_with_options("H")
    cap_px = cap[3] - cap[1]
    (_, h1), _ = cv2.getTextSize("H", cv2.FONT_HERSHEY_SIMPLEX, 1.0, 1)
    scale = cap_px / h1
    cv = []
    for _ in range(repeat):
        a = np.zeros((H, W, 3), np.uint8)
        t0 = time.perf_counter()
        for s, (x, y) in text:
            cv2.putText(a, s, (x, y + 12), cv2.FONT_HERSHEY_SIMPLEX, scale, (255, 255, 255), 1, cv2.LINE_AA)
        cv.append(time.perf_counter() - t0)
    f, w, c = min(first) * 1000, min(warm) * 1000, min(cv) * 1000
    print(f"  ImageDraw.text first {f:8.2f} ms   warm {w:8.2f} ms   cv2.putText (scale {scale:.3f}) {c:8.2f} ms")
    print(f"  ratios: first / putText {f / c:.2f}, warm / putText {w / c:.2f}, warm / first {w / f:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        return child(args.repeat)
    print(f"text: {LINES} lines of {CHARS} characters, size 16, {W}x{H} RGB; load {os.getloadavg()[0]:.2f}")
    for workers in ("1", None):
        env = dict(os.environ)
        if workers:
            env["MAVREL_NUM_THREADS"] = workers
        else:
            env.pop("MAVREL_NUM_THREADS", None)
        print(f"workers: {workers or 'all'}")
        subprocess.run([sys.executable, __file__, "--child", "--repeat", str(args.repeat)], env=env, check=True)


if __name__ == "__main__":
    main()
