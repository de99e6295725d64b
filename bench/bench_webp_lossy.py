"""WebP saves at the defaults (lossy, quality 80, method 4) of one 4000 x 3000
photo-like RGB picture through the module, beside OpenCV's
cv2.imencode(".webp") at quality 80 (in-process) and cwebp -q 80 -m 4 (a
process, its start-up subtracted), in the same run; with the file sizes and
the PSNR of each file against the picture (decoded by dwebp).

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_webp_lossy.py [--repeat N]

Figures are the minimum of N runs (the machine is shared; the fastest run
is the one least disturbed). Ours is Image.save to a file; cwebp reads the
same picture as a PPM file and writes its file. Run it once with
MAVREL_NUM_THREADS=1 for the one-worker figures.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from _core_parallel import Image  # noqa: E402
from pictures import photo_like  # noqa: E402
from timing import min_ms, match_opencv_threads  # noqa: E402

W, H = 4000, 3000


def psnr(path, original, tmp):
    out = os.path.join(tmp, "decoded.ppm")
    subprocess.run(["dwebp", "-quiet", path, "-ppm", "-o", out], check=True)
    with open(out, "rb") as f:
        data = f.read()
    pixels = np.frombuffer(data[len(data) - W * H * 3:], dtype=np.uint8).reshape(H, W, 3)
    mse = np.mean((pixels.astype(np.float64) - original.astype(np.float64)) ** 2)
    return 10 * math.log10(255.0 ** 2 / mse) if mse > 0 else float("inf")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    threads = match_opencv_threads(cv2)
    arr = photo_like(W, H)
    bgr = np.ascontiguousarray(arr[:, :, ::-1])
    im = Image.frombytes("RGB", (W, H), arr.tobytes())
    with tempfile.TemporaryDirectory() as tmp:
        ppm = os.path.join(tmp, "photo.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (W, H) + arr.tobytes())
        tiny = os.path.join(tmp, "tiny.ppm")
        with open(tiny, "wb") as f:
            f.write(b"P6\n1 1\n255\n\x80\x80\x80")
        ours_path = os.path.join(tmp, "ours.webp")
        cwebp_path = os.path.join(tmp, "cwebp.webp")
        cv_path = os.path.join(tmp, "cv2.webp")

        def cwebp(src, dst):
            return lambda: subprocess.run(["cwebp", "-quiet", "-q", "80", "-m", "4", src, "-o", dst], check=True)

        ours = min_ms(lambda: im.save(ours_path, None), args.repeat)
        peer = min_ms(lambda: cv2.imencode(".webp", bgr, [cv2.IMWRITE_WEBP_QUALITY, 80]), args.repeat)
        startup = min_ms(cwebp(tiny, os.path.join(tmp, "tiny.webp")), args.repeat)
        tool = min_ms(cwebp(ppm, cwebp_path), args.repeat) - startup
        ok, encoded = cv2.imencode(".webp", bgr, [cv2.IMWRITE_WEBP_QUALITY, 80])
        with open(cv_path, "wb") as f:
            f.write(encoded.tobytes())
        print(f"workers: {threads or 'all'}; minimum of {args.repeat} runs, ms; load average "
              f"{os.getloadavg()[0]:.1f}; cwebp start-up {startup:.1f} ms subtracted")
        print(f"{'save':28s} {'ms':>9s} {'ours/peer':>10s} {'size MB':>8s} {'PSNR dB':>8s}")
        for name, ms, path in (("module (q80, m4)", ours, ours_path), ("cv2.imencode (q80)", peer, cv_path),
                               ("cwebp -q 80 -m 4", tool, cwebp_path)):
            ratio = "" if path == ours_path else f"{ours / ms:10.2f}"
            print(f"{name:28s} {ms:9.1f} {ratio:>10s} {os.path.getsize(path) / 1e6:8.3f} "
                  f"{psnr(path, arr, tmp):8.2f}")


if __name__ == "__main__":
    main()
