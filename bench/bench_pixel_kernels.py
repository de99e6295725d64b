"""The layout conversions, the alpha band, Sharpness, a point table, Colorize
and the 3D colour table through the module on 4000 x 3000 pictures, beside
OpenCV's Python binding in the same run:

    RGB to RGBA, RGBA to RGB, L to RGB      against cv2.cvtColor
    putalpha of an L band into RGB          against cv2.merge of four planes
    sharpness 2.0 on RGB                    against cv2.filter2D, 3x3 kernel
    a gamma point table on RGB              against cv2.LUT
    colorize of L, color3dlut 33 on RGB     against another build of the module

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_pixel_kernels.py
        [--repeat N] [--baseline OTHER_BUILD_DIR]

Each module figure is the minimum of N runs of operation + load (the
operations are lazy; load computes the pixels), once with only the CPU back
end active and once with "simd" enabled too (the run checks first that the
SIMD back end took the pipeline and gave the CPU's bytes). OpenCV's figure is
the minimum of N runs of its call. Colorize and the 3D table have no OpenCV
peer: with --baseline, the same operation is timed in a child process on the
module of that build tree (its SIMD column), and the last column is this
build's SIMD time over that one.

The pool reads MAVREL_NUM_THREADS once: run the script once as it is (all
workers) and once with MAVREL_NUM_THREADS=1 (one worker; OpenCV is given the
same number of threads). For the rows of an AVX2-only processor, run it on a
build configured with -DMAVREL_SIMD_TIER_CAP=avx2. The load average is printed
with the figures: on a shared machine take them again when it is quiet.
"""
import argparse
import json
import os
import subprocess
import sys

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import _core_parallel as core  # noqa: E402
from _core_parallel import Image  # noqa: E402
from timing import min_ms, match_opencv_threads  # noqa: E402
from bench_tonal import W, H, photo_like  # noqa: E402  (the same 4000 x 3000 pictures)


class _Wrapper:
    """What the Python package hands to putalpha: an object carrying its Image."""

    def __init__(self, im):
        self.im = im


def only(*names):
    for name in core.available_backends():
        (core.enable_backend if name in names else core.disable_backend)(name)


def loaded(im):
    im.load()
    return im


def gamma_table():
    return [min(255, int(round(255.0 * (v / 255.0) ** 0.6))) for v in range(256)]


def module_cases():
    """(name, make): make gives the computed image, loaded."""
    rgb = photo_like(3, 11)
    grey = photo_like(1, 12)
    rgba = np.dstack([rgb, photo_like(1, 13)])
    im_rgb = loaded(Image.frombytes("RGB", (W, H), rgb.tobytes()))
    im_rgba = loaded(Image.frombytes("RGBA", (W, H), rgba.tobytes()))
    im_l = loaded(Image.frombytes("L", (W, H), grey.tobytes()))
    table = gamma_table() * 3
    size = 33
    cube = core.color3dlut_generate((size, size, size), 3, lambda r, g, b: (min(1.0, r * 1.1), g, b * 0.9 + 0.05))

    def putalpha():
        im = im_rgb.copy()
        im.putalpha_input(_Wrapper(im_l))
        return loaded(im)

    arrays = {"rgb": rgb, "rgba": rgba, "grey": grey}
    return arrays, [
        ("RGB to RGBA", lambda: loaded(im_rgb.convert("RGBA"))),
        ("RGBA to RGB", lambda: loaded(im_rgba.convert("RGB"))),
        ("L to RGB", lambda: loaded(im_l.convert("RGB"))),
        ("putalpha L into RGB", putalpha),
        ("sharpness 2.0 RGB", lambda: loaded(im_rgb.enhance_sharpness(2.0))),
        ("gamma point RGB", lambda: loaded(im_rgb.point(table))),
        ("colorize L", lambda: loaded(core.ops_colorize(im_l, (20, 10, 90), (250, 240, 200), (200, 60, 60),
                                                        10, 127, 245))),
        ("color3dlut 33 RGB", lambda: loaded(im_rgb.color3dlut((size, size, size), cube, 3, None))),
    ]


def opencv_peers(arrays):
    rgb, rgba, grey = arrays["rgb"], arrays["rgba"], arrays["grey"]
    planes = [np.ascontiguousarray(rgb[:, :, k]) for k in range(3)]
    kernel = np.array([[1, 1, 1], [1, 5, 1], [1, 1, 1]], dtype=np.float32) / 13.0
    lut = np.array(gamma_table(), dtype=np.uint8)
    return {
        "RGB to RGBA": ("cv2.cvtColor", lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2RGBA)),
        "RGBA to RGB": ("cv2.cvtColor", lambda: cv2.cvtColor(rgba, cv2.COLOR_RGBA2RGB)),
        "L to RGB": ("cv2.cvtColor", lambda: cv2.cvtColor(grey, cv2.COLOR_GRAY2RGB)),
        "putalpha L into RGB": ("cv2.merge", lambda: cv2.merge(planes + [grey])),
        "sharpness 2.0 RGB": ("cv2.filter2D 3x3", lambda: cv2.filter2D(rgb, -1, kernel)),
        "gamma point RGB": ("cv2.LUT", lambda: cv2.LUT(rgb, lut)),
    }


def check_simd_ran(name, make):
    """The SIMD back end takes the whole pipeline and gives the CPU's bytes."""
    only("cpu")
    expected = make().tobytes_unpacked()
    only("cpu", "simd")
    previous = core.set_pipeline_telemetry(True)
    core.take_pipeline_telemetry()
    got = make().tobytes_unpacked()
    record = core.take_pipeline_telemetry()
    core.set_pipeline_telemetry(previous)
    assert got == expected, name
    assert record["actual_backend"] == "simd", (name, record)
    paths = [e["path"] for e in record["operation_telemetry"]]
    assert all(p not in ("cpu", "unsupported") for p in paths), (name, record)
    return ",".join(paths)


def baseline_figures(build_dir, names, repeat):
    """The SIMD times of the named cases on the module of another build tree."""
    env = dict(os.environ, MAVREL_BUILD_DIR=build_dir)
    out = subprocess.run([sys.executable, __file__, "--child", "--repeat", str(repeat), "--names", json.dumps(names)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def child(names, repeat):
    _, cases = module_cases()
    only("cpu", "simd")
    print(json.dumps({name: min_ms(make, repeat) for name, make in cases if name in names}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--baseline", help="another build tree: Colorize and Color3DLut are timed there too")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--names", help=argparse.SUPPRESS)
    args = parser.parse_args()
    threads = match_opencv_threads(cv2)
    if args.child:
        child(json.loads(args.names), args.repeat)
        return
    arrays, cases = module_cases()
    peers = opencv_peers(arrays)
    paths = {name: check_simd_ran(name, make) for name, make in cases}
    baseline = {}
    if args.baseline:
        baseline = baseline_figures(args.baseline, [n for n, _ in cases if n not in peers], args.repeat)
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    workers = f"{threads} worker(s)" if threads else "all workers"
    print(f"pixel kernels, {W}x{H}, {workers}, load average {load}; minimum of {args.repeat} runs, ms")
    print(f"{'operation':24s} {'CPU':>8s} {'SIMD':>8s} {'peer':>8s} {'SIMD/peer':>9s}  peer, SIMD path")
    for name, make in cases:
        only("cpu")
        cpu = min_ms(make, args.repeat)
        only("cpu", "simd")
        simd = min_ms(make, args.repeat)
        if name in peers:
            label, peer = peers[name]
            cv = min_ms(peer, args.repeat)
        elif name in baseline:
            label, cv = "baseline build", baseline[name]
        else:
            print(f"{name:24s} {cpu:8.2f} {simd:8.2f} {'-':>8s} {'-':>9s}  -, {paths[name]}")
            continue
        print(f"{name:24s} {cpu:8.2f} {simd:8.2f} {cv:8.2f} {simd / cv:9.2f}  {label}, {paths[name]}")
    only("cpu")


if __name__ == "__main__":
    main()
