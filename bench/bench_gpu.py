"""The GPU route through the module beside the CPU route on the same 4000 x
3000 RGB pixels in the same run: a resize, a Gaussian blur and three point
operations, each as one lazy pipeline computed once on the GPU back end
(active set GPU and CPU, the automatic road: what the GPU does not take runs
on the CPU, its reason in the telemetry) and once on the CPU alone. Also
checks that a second identical batch compiles no pipeline (the log lines
"[GPU] compiling shader on first use").

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_gpu.py [--repeat N]

Each figure is the minimum of N runs. Run it once more with
MAVREL_NUM_THREADS=1 for the one-worker figures. The target: the GPU route
at most 4 times the CPU route.
"""
import argparse
import logging
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(_HERE, "..", "build"))
sys.path.insert(0, os.path.join(_BUILD, "python"))
sys.path.insert(0, _HERE)

import _core_parallel as core  # noqa: E402
from _core_parallel import Image  # noqa: E402
from timing import min_ms as timed  # noqa: E402

W, H = 4000, 3000

CASES = [
    ("resize 2000x1500 bilinear", lambda im: im.resize((2000, 1500), 2)),
    ("GaussianBlur 2", lambda im: im.gaussian_blur(2.0)),
    ("invert", lambda im: core.ops_invert(im)),
    ("posterize 4", lambda im: core.ops_posterize(im, 4)),
    ("brightness 1.5", lambda im: im.enhance_brightness(1.5)),
]


class Compiles(logging.Handler):
    def __init__(self):
        super().__init__()
        self.count = 0

    def emit(self, record):
        if record.getMessage().startswith("[GPU] compiling shader on first use"):
            self.count += 1


def only(names):
    for name in core.available_backends():
        (core.enable_backend if name in names else core.disable_backend)(name)


def picture():
    row = bytes((x * 7 + (x >> 3)) & 255 for x in range(W * 3))
    return Image.frombytes("RGB", (W, H), b"".join(row[(y % 97):] + row[:(y % 97)] for y in range(H)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    threads = os.environ.get("MAVREL_NUM_THREADS", "all")
    print(f"GPU route against CPU route, {W}x{H} RGB, workers: {threads}, load: {os.getloadavg()[0]:.2f}")
    src = picture()
    src.load()
    compiles = Compiles()
    log = logging.getLogger("compute.gpu")
    log.addHandler(compiles)
    log.setLevel(logging.DEBUG)
    core.set_pipeline_telemetry(True)
    print(f"{'operation':28s} {'GPU ms':>9s} {'CPU ms':>9s} {'ratio':>6s}  road")
    worst = 0.0
    for name, make in CASES:
        only(["cpu"])
        want = make(src).tobytes_unpacked()
        cpu_ms = timed(lambda: make(src).load(), args.repeat)
        only(["gpu", "cpu"])
        first = compiles.count
        got = make(src)
        assert got.tobytes_unpacked() == want, name
        record = core.take_pipeline_telemetry() or {}
        after_first = compiles.count
        make(src).load()
        second_compiles = compiles.count - after_first
        gpu_ms = timed(lambda: make(src).load(), args.repeat)
        road = record.get("actual_backend", "?")
        reason = record.get("fallback_reason")
        if reason:
            road += f" ({reason})"
        ratio = gpu_ms / cpu_ms if cpu_ms else float("inf")
        worst = max(worst, ratio)
        print(f"{name:28s} {gpu_ms:9.1f} {cpu_ms:9.1f} {ratio:6.2f}  {road}; compiles first {after_first - first}, "
              f"second {second_compiles}")
        assert second_compiles == 0, name
    only(["cpu"])
    print(f"worst ratio {worst:.2f} (target at most 4)")


if __name__ == "__main__":
    main()
