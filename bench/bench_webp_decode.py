"""WebP loads through the module beside OpenCV's cv2.imdecode (in-process)
and dwebp (a process, its start-up subtracted), on the same 4000 x 3000
files in the same run: one lossy (cwebp -q 80) and one lossless (cwebp
-lossless), both made here from one photo-like picture.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_webp_decode.py [--repeat N]

Figures are the minimum of N runs (the machine is shared; the fastest run
is the one least disturbed). Ours is Image.open on the file's bytes plus
load(); OpenCV decodes the same bytes with cv2.imdecode; dwebp decodes the
file without writing it. Run it once with MAVREL_NUM_THREADS=1 for the
one-worker figures.
"""
import argparse
import io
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    threads = match_opencv_threads(cv2)
    with tempfile.TemporaryDirectory() as tmp:
        ppm = os.path.join(tmp, "photo.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (W, H) + photo_like(W, H).tobytes())
        tiny = os.path.join(tmp, "tiny.ppm")
        with open(tiny, "wb") as f:
            f.write(b"P6\n1 1\n255\n\x80\x80\x80")
        files = {}
        for name, options in (("lossy", ["-q", "80"]), ("lossless", ["-lossless"]), ("tiny", [])):
            out = os.path.join(tmp, name + ".webp")
            subprocess.run(["cwebp", "-quiet"] + options + [tiny if name == "tiny" else ppm, "-o", out], check=True)
            files[name] = out

        def dwebp(path):
            return lambda: subprocess.run(["dwebp", "-quiet", path], check=True)

        startup = min_ms(dwebp(files["tiny"]), args.repeat)
        print(f"workers: {threads or 'all'}; minimum of {args.repeat} runs, ms; load average "
              f"{os.getloadavg()[0]:.1f}; dwebp start-up {startup:.1f} ms subtracted")
        print(f"{'load':12s} {'size MB':>8s} {'module':>9s} {'cv2':>9s} {'dwebp':>9s} {'/cv2':>6s} {'/dwebp':>7s}")
        for name in ("lossy", "lossless"):
            with open(files[name], "rb") as f:
                data = f.read()
            buf = np.frombuffer(data, dtype=np.uint8)
            ours = min_ms(lambda: Image.open(io.BytesIO(data)).load(), args.repeat)
            peer = min_ms(lambda: cv2.imdecode(buf, cv2.IMREAD_UNCHANGED), args.repeat)
            tool = min_ms(dwebp(files[name]), args.repeat) - startup
            print(f"{name:12s} {len(data) / 1e6:8.2f} {ours:9.1f} {peer:9.1f} {tool:9.1f} {ours / peer:6.2f} "
                  f"{ours / tool:7.2f}")


if __name__ == "__main__":
    main()
