"""Analysis speed through the module beside numpy on the same 4000 x 3000 RGB
pixels in the same run: getcolors against numpy.unique, histogram and
statistics against numpy.bincount, getextrema against per-band min and max;
and the cost of a round trip of the pixels through numpy (export as bytes
viewed by numpy.frombuffer, import with fromarray) against one plain copy.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_analysis.py [--repeat N]

Each figure is the minimum of N runs. Run it once more with
MAVREL_NUM_THREADS=1 for the one-worker figures (numpy runs on one thread
either way).
"""
import argparse
import os
import random
import sys

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import numpy as np  # noqa: E402
from _core_parallel import Image, fromarray  # noqa: E402
from timing import min_ms as timed  # noqa: E402

W, H = 4000, 3000


def photo(w, h, seed, noise_levels=16):
    """Smooth colour ramps with some noise: a noisy photo's number of colours
    (about 1.2 million) with 16 noise levels, a clean one's with 2."""
    rng = random.Random(seed)
    y, x = np.mgrid[0:h, 0:w]
    base = np.stack([(x * 0.05 + y * 0.07) % 256, (x * 0.03 + 90) % 256, (y * 0.06 + 30) % 256], axis=-1)
    noise = np.frombuffer(rng.randbytes(w * h * 3), dtype=np.uint8).reshape(h, w, 3) % noise_levels
    return ((base + noise) % 256).astype(np.uint8)


def numpy_unique(a):
    packed = a[..., 0].astype(np.uint32) | (a[..., 1].astype(np.uint32) << 8) | (a[..., 2].astype(np.uint32) << 16)
    return np.unique(packed, return_counts=True)


def numpy_bincount(a):
    return [np.bincount(a[..., c].ravel(), minlength=256) for c in range(3)]


def numpy_extrema(a):
    flat = a.reshape(-1, 3)
    return flat.min(axis=0), flat.max(axis=0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    threads = os.environ.get("MAVREL_NUM_THREADS", "all")
    print(f"analysis of {W}x{H} RGB, workers: {threads}, load: {os.getloadavg()[0]:.2f}")
    clean = photo(W, H, 2, noise_levels=2)
    clean_im = Image.frombytes("RGB", (W, H), clean.tobytes())
    arr = photo(W, H, 1)
    im = Image.frombytes("RGB", (W, H), arr.tobytes())
    clean_colours = clean_im.getcolors_formatted(W * H)
    assert len(clean_colours) == len(numpy_unique(clean)[0])

    # Same answers first.
    colours = im.getcolors_formatted(W * H)
    values, counts = numpy_unique(arr)
    assert len(colours) == len(values) and sum(c for c, _ in colours) == counts.sum() == W * H
    hist = im.histogram_with_input()
    assert hist == [int(v) for band in numpy_bincount(arr) for v in band]
    lo, hi = numpy_extrema(arr)
    assert im.getextrema_formatted() == tuple((int(lo[c]), int(hi[c])) for c in range(3))
    print(f"  {len(colours)} distinct colours in the noisy picture")

    print(f"  {len(clean_colours)} distinct colours in the clean picture")
    rows = [
        ("getcolors clean", lambda: clean_im.getcolors_formatted(W * H), "numpy.unique", lambda: numpy_unique(clean)),
        ("getcolors noisy", lambda: im.getcolors_formatted(W * H), "numpy.unique", lambda: numpy_unique(arr)),
        ("getcolors(256)", lambda: im.getcolors_formatted(256), "numpy.unique", lambda: numpy_unique(arr)),
        ("histogram", lambda: im.histogram_with_input(), "numpy.bincount x3", lambda: numpy_bincount(arr)),
        ("getextrema", lambda: im.getextrema_formatted(), "min/max per band", lambda: numpy_extrema(arr)),
        ("stat", lambda: im.stat_formatted(), "numpy.bincount x3", lambda: numpy_bincount(arr)),
    ]
    for name, ours, peer_name, peer in rows:
        t_ours = timed(ours, args.repeat)
        t_peer = timed(peer, args.repeat)
        print(f"  {name:16s} {t_ours:9.2f} ms   {peer_name:18s} {t_peer:9.2f} ms   ratio {t_ours / t_peer:5.2f}x")

    # Round trip: the module's bytes viewed by numpy (no copy on numpy's
    # side), then back through fromarray (one copy into the image).
    out_bytes = im.tobytes_encoded("RGB", "raw", [])
    flat = np.frombuffer(out_bytes, dtype=np.uint8)
    assert flat.base is out_bytes  # numpy views the exported bytes, no copy
    view = flat.reshape(H, W, 3)
    back = fromarray(view, None)
    assert back.tobytes_unpacked() == arr.tobytes()

    def export():
        return np.frombuffer(im.tobytes_encoded("RGB", "raw", []), dtype=np.uint8).reshape(H, W, 3)

    t_export = timed(export, args.repeat)
    t_import = timed(lambda: fromarray(view, None), args.repeat)
    t_round = timed(lambda: fromarray(export(), None), args.repeat)
    t_copy = timed(lambda: bytearray(out_bytes), args.repeat)
    t_np = timed(lambda: arr.copy(), args.repeat)
    print(f"  export {t_export:.2f} ms, import {t_import:.2f} ms, round trip {t_round:.2f} ms; "
          f"one copy of the {W * H * 3 / 1e6:.0f} MB: bytearray() {t_copy:.2f} ms, numpy copy {t_np:.2f} ms")


if __name__ == "__main__":
    main()
