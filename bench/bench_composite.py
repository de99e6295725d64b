"""Paste, compositing and band speed through the module, on 4000 × 3000 RGBA
pixels, beside the memory limit and OpenCV's Python binding in the same run.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_composite.py [--repeat N]

The limit is a plain parallel copy of the same bytes into a fresh buffer
(numpy slices copied by as many threads as the module has workers): an
operation that writes a fresh 4000 × 3000 RGBA result cannot beat it, and
the target is within 2× of it. The band methods are also set beside
cv2.split and cv2.merge (target ≤ 1.0×). Each figure is the minimum of N
runs of operation + load (the module's operations are lazy; load computes
the pixels). The module functions image_blend (factor 0.5) and
image_composite (through an "L" mask) of two 4000 × 3000 RGB images are set
beside cv2.addWeighted and a numpy masked blend (target ≤ 1.0×). Run it once with MAVREL_NUM_THREADS=1 for the one-worker
figures: OpenCV and the copy are given the same number of threads.
"""
import argparse
import concurrent.futures
import os
import random
import sys

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import _core_parallel  # noqa: E402
from _core_parallel import Image  # noqa: E402
from timing import min_ms as best_ms  # noqa: E402

W, H = 4000, 3000


class Wrapper:
    """What the Python package hands to paste and merge: an object carrying
    its Image in `im`."""

    def __init__(self, im):
        self.im = im


def noise(shape, seed):
    rng = random.Random(seed)
    n = int(np.prod(shape))
    return np.frombuffer(rng.randbytes(n), dtype=np.uint8).reshape(shape)


def parallel_copy(src, workers, pool):
    """A fresh buffer of src's size filled from src by `workers` threads."""
    out = np.empty_like(src)
    if workers == 1:
        np.copyto(out, src)
        return out
    rows = src.shape[0]
    step = (rows + workers - 1) // workers
    parts = [(a, min(a + step, rows)) for a in range(0, rows, step)]
    list(pool.map(lambda ab: np.copyto(out[ab[0]:ab[1]], src[ab[0]:ab[1]]), parts))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    threads = os.environ.get("MAVREL_NUM_THREADS")
    workers = int(threads) if threads else os.cpu_count()
    cv2.setNumThreads(workers)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)

    dst_arr = noise((H, W, 4), 1)
    src_arr = noise((H, W, 4), 2)
    mask_arr = noise((H, W), 3)
    dst = Image.frombytes("RGBA", (W, H), dst_arr.tobytes())
    src = Image.frombytes("RGBA", (W, H), src_arr.tobytes())
    mask = Image.frombytes("L", (W, H), mask_arr.tobytes())
    for im in (dst, src, mask):
        im.load()
    planes = [Image.frombytes("L", (W, H), np.ascontiguousarray(dst_arr[:, :, k]).tobytes()) for k in range(4)]
    for p in planes:
        p.load()
    cv_planes = list(cv2.split(dst_arr))

    def paste_masked():
        out = dst.copy()
        out.paste(Wrapper(src), (0, 0), Wrapper(mask))
        out.load()

    def alpha_composite():
        out = dst.copy()
        out.alpha_composite(src)
        out.load()

    def split():
        for band in dst.split():
            band.load()

    merge_fn = getattr(_core_parallel, "image_merge", None)

    rgb1_arr = noise((H, W, 3), 4)
    rgb2_arr = noise((H, W, 3), 5)
    rgb1 = Image.frombytes("RGB", (W, H), rgb1_arr.tobytes())
    rgb2 = Image.frombytes("RGB", (W, H), rgb2_arr.tobytes())
    for im in (rgb1, rgb2):
        im.load()
    mask3 = mask_arr[:, :, None].astype(np.uint16)

    def numpy_masked_blend():
        # (a m + b (255 - m) + 127) / 255 per byte, as the module computes it.
        a = rgb1_arr.astype(np.uint16)
        b = rgb2_arr.astype(np.uint16)
        return ((a * mask3 + b * (255 - mask3) + 127) // 255).astype(np.uint8)

    def merge():
        merge_fn("RGBA", [Wrapper(p) for p in planes]).load()

    limit = best_ms(lambda: parallel_copy(dst_arr, workers, pool), args.repeat)
    cases = [
        ("paste RGBA through an L mask", paste_masked, None),
        ("alpha_composite RGBA", alpha_composite, None),
        ("split RGBA / cv2.split", split, lambda: cv2.split(dst_arr)),
    ]
    if merge_fn is not None:
        cases.append(("image_merge RGBA / cv2.merge", merge, lambda: cv2.merge(cv_planes)))
    if hasattr(_core_parallel, "image_blend"):
        cases.append(("image_blend RGB 0.5 / cv2.addWeighted",
                      lambda: _core_parallel.image_blend(rgb1, rgb2, 0.5).load(),
                      lambda: cv2.addWeighted(rgb1_arr, 0.5, rgb2_arr, 0.5, 0)))
        cases.append(("image_composite RGB, L mask / numpy masked blend",
                      lambda: _core_parallel.image_composite(rgb1, rgb2, mask).load(), numpy_masked_blend))
    print(f"workers: {threads or 'all'} ({workers}); load {os.getloadavg()[0]:.1f}; minimum of {args.repeat} runs, ms")
    print(f"{'copy of 4000x3000 RGBA into a fresh buffer (limit)':52s} {limit:9.2f}")
    print(f"{'operation':52s} {'module':>9s} {'/limit':>7s} {'OpenCV':>9s} {'ratio':>7s}")
    for name, ours, peer in cases:
        a = best_ms(ours, args.repeat)
        rgba = not name.startswith(("image_blend", "image_composite"))  # the limit is of RGBA bytes
        line = f"{name:52s} {a:9.2f} {a / limit:7.2f}" if rgba else f"{name:52s} {a:9.2f} {'':>7s}"
        if peer is not None:
            b = best_ms(peer, args.repeat)
            line += f" {b:9.2f} {a / b:7.2f}"
        print(line)
    pool.shutdown()


if __name__ == "__main__":
    main()
