"""What fresh result memory costs cheap operations: each operation at
2400 x 1600 RGB, timed with its result dropped at once (the next run's
result takes the block the allocator keeps) and with every result kept (each
run writes memory the process has not touched before), with the minor page
faults per run.

    MAVREL_BUILD_DIR=build /usr/bin/python3 bench/bench_result_memory.py [--repeat N]

Run it once more with MAVREL_NUM_THREADS=1 for the one-worker figures
(./scripts/bench runs both). Where free memory goes back to the host (the
virtual machines here), the first touch of a page the process has not used
costs microseconds, on one worker as on all: a kept result can cost many
times the dropped one whatever the worker count, most in the first
operation that takes fresh memory (the one a later operation reuses once it
is given back). A program that keeps every result, as a contact sheet
would, measures those faults rather than the operation.
"""
import argparse
import os
import resource
import sys
import time

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import _core_parallel as core  # noqa: E402

W, H = 2400, 1600
BICUBIC, BOX, ROTATE_90 = 3, 4, 2


class Held:
    def __init__(self, im):
        self.im = im


def picture():
    grey = core.image_linear_gradient("L").resize((W, H), BICUBIC)
    other = core.image_radial_gradient("L").resize((W, H), BICUBIC)
    im = core.image_merge("RGB", [Held(grey), Held(other), Held(core.ops_invert(grey))])
    im.load()
    return im


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def timed(fn, repeat, keep):
    """Minimum milliseconds of `repeat` runs after a warm-up, and the minor
    page faults per run; `keep` holds every result until the end."""
    kept = [fn()]
    if not keep:
        kept.clear()
    best, faults = float("inf"), 0
    for _ in range(repeat):
        f0 = minor_faults()
        t0 = time.perf_counter()
        result = fn()
        best = min(best, (time.perf_counter() - t0) * 1000.0)
        faults += minor_faults() - f0
        if keep:
            kept.append(result)
        del result
    return best, faults / repeat


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--repeat", type=int, default=10)
    args = p.parse_args()
    src = picture()
    table = [255 - i for i in range(256)] * 3

    def loaded(im):
        im.load()
        return im

    steps = [
        ("flip", lambda: loaded(core.ops_flip(src))),
        ("mirror", lambda: loaded(core.ops_mirror(src))),
        ("transpose 90", lambda: loaded(src.transpose(ROTATE_90))),
        ("expand border", lambda: loaded(core.ops_expand(src, 40, (255, 255, 255)))),
        ("contrast 1.8", lambda: loaded(src.enhance_contrast(1.8))),
        ("convert L", lambda: loaded(src.convert("L"))),
        ("invert", lambda: loaded(core.ops_invert(src))),
        ("solarize 128", lambda: loaded(core.ops_solarize(src, 128))),
        ("point table", lambda: loaded(src.point(table, None))),
        ("box blur 2", lambda: loaded(src.box_blur(2))),
        ("resize 0.3 box", lambda: loaded(src.resize((W * 3 // 10, H * 3 // 10), BOX))),
    ]
    workers = os.environ.get("MAVREL_NUM_THREADS") or f"all ({os.cpu_count()})"
    print(f"result memory, {W} x {H} RGB, workers {workers}, load average {os.getloadavg()[0]:.1f}")
    print(f"{'operation':16} {'dropped':>10} {'faults':>7} {'kept':>10} {'faults':>7}")
    for name, fn in steps:
        dropped, f_dropped = timed(fn, args.repeat, keep=False)
        kept, f_kept = timed(fn, args.repeat, keep=True)
        print(f"{name:16} {dropped:8.2f} ms {f_dropped:7.0f} {kept:8.2f} ms {f_kept:7.0f}")


if __name__ == "__main__":
    main()
