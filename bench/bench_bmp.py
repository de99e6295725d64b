"""BMP load and save through the module beside OpenCV's Python binding, on
the same 4000 × 3000 24-bit pixels in the same run.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_bmp.py [--repeat N]

Load is Image.open + load() against cv2.imdecode (from the file's bytes in
memory) and against cv2.imread (from a file); save is Image.save against
cv2.imencode (to memory) and cv2.imwrite (to a file). Each figure is the
fastest of N runs (the least disturbed on a shared machine). Saving to memory
includes io.BytesIO's own copy of the file, which is timed alone on the last
line. Run it once with MAVREL_NUM_THREADS=1 for the one-worker
figures: OpenCV is given the same number of threads.
"""
import argparse
import io
import os
import random
import sys
import tempfile

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from _core_parallel import Image  # noqa: E402
from timing import min_ms, match_opencv_threads  # noqa: E402

W, H = 4000, 3000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    threads = match_opencv_threads(cv2)
    rng = random.Random(1)
    # A photo-like image: smooth gradients with noise.
    base = np.fromfunction(lambda y, x, c: (x * 0.05 + y * 0.07 + c * 40) % 256, (H, W, 3))
    noise = np.frombuffer(rng.randbytes(W * H * 3), dtype=np.uint8).reshape(H, W, 3) % 32
    arr = ((base + noise) % 256).astype(np.uint8)
    im = Image.frombytes("RGB", (W, H), arr.tobytes())
    im.load()

    out = io.BytesIO()
    im.save(out, "BMP")
    data = out.getvalue()
    ok, theirs = cv2.imencode(".bmp", arr)
    assert ok and len(theirs) == len(data) == 54 + W * H * 3
    buffer = np.frombuffer(data, dtype=np.uint8)
    # Both readers see the same file; the module reads it as RGB, OpenCV as BGR.
    assert Image.open(io.BytesIO(data)).tobytes_unpacked() == cv2.imdecode(buffer, cv2.IMREAD_UNCHANGED)[:, :, ::-1].tobytes()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "photo.bmp")
        with open(path, "wb") as f:
            f.write(data)
        ours_path = os.path.join(tmp, "ours.bmp")
        peer_path = os.path.join(tmp, "peer.bmp")

        def save_memory():
            sink = io.BytesIO()
            im.save(sink, "BMP")

        cases = [
            ("load from memory / cv2.imdecode", lambda: Image.open(io.BytesIO(data)).load(),
             lambda: cv2.imdecode(buffer, cv2.IMREAD_UNCHANGED)),
            ("load from a file / cv2.imread", lambda: Image.open(path).load(), lambda: cv2.imread(path, cv2.IMREAD_UNCHANGED)),
            ("save to memory / cv2.imencode", save_memory, lambda: cv2.imencode(".bmp", arr)),
            ("save to a file / cv2.imwrite", lambda: im.save(ours_path, None), lambda: cv2.imwrite(peer_path, arr)),
        ]
        print(f"BMP 24-bit {W}x{H}; workers: {threads or 'all'}; fastest of {args.repeat} runs, ms; load average {os.getloadavg()[0]:.1f}")
        print(f"{'task':40s} {'module':>9s} {'OpenCV':>9s} {'ratio':>7s}")
        for name, ours, peer in cases:
            a = min_ms(ours, args.repeat)
            b = min_ms(peer, args.repeat)
            print(f"{name:40s} {a:9.2f} {b:9.2f} {a / b:7.2f}")
        print(f"{'(io.BytesIO().write of the file alone)':40s} {min_ms(lambda: io.BytesIO().write(data), args.repeat):9.2f}")


if __name__ == "__main__":
    main()
