"""TIFF load and save through the module beside OpenCV's Python binding, on
the same 4000 × 3000 RGB pixels and the same file bytes in the same run.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_tiff.py [--repeat N]

Load is Image.open + load on the bytes of one file, against cv2.imdecode on
the same bytes. The files are written by OpenCV (uncompressed, LZW and
Deflate, one row per strip, with the horizontal predictor where it
compresses) and by the module's own save (one uncompressed strip). Save is
Image.save of the default TIFF (uncompressed) against cv2.imencode(".tif")
with its default (LZW) and uncompressed, to memory (io.BytesIO, whose own
copy of the file is timed alone on the last line) and to a file against
cv2.imwrite. Figures are the fastest of N runs (the least disturbed on a
shared machine). Run
it once with MAVREL_NUM_THREADS=1 for the one-worker figures: OpenCV is
given the same number of threads.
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
    # A photo-like image: smooth gradients with noise, not pure noise.
    base = np.fromfunction(lambda y, x, c: (x * 0.05 + y * 0.07 + c * 40) % 256, (H, W, 3))
    noise = np.frombuffer(rng.randbytes(W * H * 3), dtype=np.uint8).reshape(H, W, 3) % 32
    arr = ((base + noise) % 256).astype(np.uint8)
    im = Image.frombytes("RGB", (W, H), arr.tobytes())
    im.load()
    # OpenCV holds BGR: hand it the channels reversed so both files hold the same RGB pixels.
    bgr = np.ascontiguousarray(arr[:, :, ::-1])

    def cv_file(compression):
        ok, buf = cv2.imencode(".tif", bgr, [cv2.IMWRITE_TIFF_COMPRESSION, compression])
        assert ok
        return buf.tobytes()

    ours = io.BytesIO()
    im.save(ours, "TIFF")
    files = [
        ("uncompressed (OpenCV file)", cv_file(1)),
        ("LZW + predictor (OpenCV file)", cv_file(5)),
        ("Deflate + predictor (OpenCV file)", cv_file(8)),
        ("uncompressed (module file)", ours.getvalue()),
    ]
    for name, data in files:
        back = Image.open(io.BytesIO(data))
        assert back.tobytes_unpacked() == im.tobytes_unpacked(), name
        assert np.array_equal(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED), bgr), name

    print(f"TIFF {W}x{H} RGB; workers: {threads or 'all'}; fastest of {args.repeat} runs, ms; "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'operation':45s} {'module':>9s} {'OpenCV':>9s} {'ratio':>7s}")
    for name, data in files:
        buf = np.frombuffer(data, np.uint8)
        a = min_ms(lambda: Image.open(io.BytesIO(data)).load(), args.repeat)
        b = min_ms(lambda: cv2.imdecode(buf, cv2.IMREAD_UNCHANGED), args.repeat)
        print(f"{'load ' + name:45s} {a:9.2f} {b:9.2f} {a / b:7.2f}")

    def save_ours():
        out = io.BytesIO()
        im.save(out, "TIFF")

    a = min_ms(save_ours, args.repeat)
    for name, params in [("cv2 default (LZW)", []), ("cv2 uncompressed", [cv2.IMWRITE_TIFF_COMPRESSION, 1])]:
        b = min_ms(lambda: cv2.imencode(".tif", bgr, params), args.repeat)
        print(f"{'save default TIFF / ' + name:45s} {a:9.2f} {b:9.2f} {a / b:7.2f}")
    with tempfile.TemporaryDirectory() as tmp:
        ours_path = os.path.join(tmp, "ours.tif")
        peer_path = os.path.join(tmp, "peer.tif")
        a = min_ms(lambda: im.save(ours_path, None), args.repeat)
        for name, params in [("cv2.imwrite default (LZW)", []), ("cv2.imwrite uncompressed", [cv2.IMWRITE_TIFF_COMPRESSION, 1])]:
            b = min_ms(lambda: cv2.imwrite(peer_path, bgr, params), args.repeat)
            print(f"{'save to a file / ' + name:45s} {a:9.2f} {b:9.2f} {a / b:7.2f}")
    data = ours.getvalue()
    print(f"{'(io.BytesIO().write of the file alone)':45s} {min_ms(lambda: io.BytesIO().write(data), args.repeat):9.2f}")


if __name__ == "__main__":
    main()
