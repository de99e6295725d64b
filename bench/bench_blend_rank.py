"""The channel blends, the scaled sum, BlendModule, pastes across layouts, the
rank filters, the exact 5 x 5 kernels and drawing with telemetry off,
through the module on 4000 x 3000 pictures, with only the CPU back end
active and with "simd" enabled too, beside OpenCV's Python binding in the
same run:

- scaled chops_add (scale 2) against cv2.addWeighted (0.5, 0.5);
- chops_overlay and chops_soft_light against cv2.multiply with scale 1/255;
- image_blend of RGB against cv2.addWeighted;
- the median of 3 on "F" against cv2.medianBlur on float32, the median of 3
  and 5 on "L" against cv2.medianBlur;
- the 5 x 5 box (all ones over 25) on "L" against cv2.blur 5 x 5, and the
  binomial 5 x 5 on "L" against cv2.filter2D;
- a 2000 x 1500 RGBA picture pasted into RGB, plainly and through its own
  alpha, and a 16-bit grey paste through an "L" mask (no OpenCV peer);
- a filled polygon and ellipse with telemetry off (no peer: the figure to
  hold against an earlier build).

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_blend_rank.py [--repeat N]

Each module figure is the minimum of N runs of operation + load. Run it once
more with MAVREL_NUM_THREADS=1 for the one-worker figures (OpenCV gets the
same number of threads), and with MAVREL_BUILD_DIR pointing at a tree built
with -DMAVREL_SIMD_TIER_CAP=avx2 for the AVX2-forced figures. The run first
checks that the SIMD back end took each pipeline (but the masked paste across
layouts, which stays on the CPU) and gave the CPU's bytes.
"""
import argparse
import os
import sys

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import _core_parallel as core  # noqa: E402
from _core_parallel import Image, ImageDraw  # noqa: E402
from timing import min_ms, match_opencv_threads  # noqa: E402
from bench_tonal import W, H, photo_like  # noqa: E402  (the same 4000 x 3000 pictures)


def only(*names):
    for name in core.available_backends():
        (core.enable_backend if name in names else core.disable_backend)(name)


class _Wrapper:
    """What the Python package hands to paste: an object carrying its Image."""

    def __init__(self, im):
        self.im = im


def loaded(im):
    im.load()
    return im


def cases():
    rgb = photo_like(3, 6)
    rgb2 = photo_like(3, 7)
    grey = photo_like(1, 8)
    alpha = photo_like(1, 9)
    a = loaded(Image.frombytes("RGB", (W, H), rgb.tobytes()))
    b = loaded(Image.frombytes("RGB", (W, H), rgb2.tobytes()))
    l = loaded(Image.frombytes("L", (W, H), grey.tobytes()))
    f32 = (grey.astype(np.float32) * (1.0 / 255.0)).astype(np.float32)
    f = loaded(Image.frombytes("F", (W, H), f32.tobytes()))
    half = (slice(0, H // 2), slice(0, W // 2))
    rgba_src = loaded(Image.frombytes("RGBA", (W // 2, H // 2),
                                      np.ascontiguousarray(np.dstack([rgb2, alpha])[half]).tobytes()))
    mask = loaded(Image.frombytes("L", (W // 2, H // 2), np.ascontiguousarray(alpha[half]).tobytes()))
    wide = (grey.astype(np.uint16) * 257).astype("<u2")
    i16 = loaded(Image.frombytes("I;16", (W, H), wide.tobytes()))
    i16_src = loaded(Image.frombytes("I;16", (W // 2, H // 2), np.ascontiguousarray(wide[half][::-1]).tobytes()))
    box = [1] * 25
    binomial = [x * y for x in (1, 4, 6, 4, 1) for y in (1, 4, 6, 4, 1)]
    binomial_cv = np.array(binomial, dtype=np.float32).reshape(5, 5) / 256.0

    def paste(dst, src, m):
        def make():
            im = dst.copy()
            im.paste(_Wrapper(src), (W // 4, H // 4), None if m is None else _Wrapper(m))
            return loaded(im)
        return make

    star = []
    for k in range(10):
        radius = 1400 if k % 2 == 0 else 600
        angle = np.pi * k / 5
        star.append((int(W / 2 + radius * np.cos(angle)), int(H / 2 + radius * np.sin(angle))))

    def drawn(shape):
        def make():
            d = ImageDraw(a.copy())
            shape(d)
            return loaded(d.image)
        return make

    return [
        ("chops_add RGB scale 2 / cv2.addWeighted", lambda: loaded(core.chops_add(a, b, 2.0, 0)),
         lambda: cv2.addWeighted(rgb, 0.5, rgb2, 0.5, 0)),
        ("chops_overlay RGB / cv2.multiply scale", lambda: loaded(core.chops_overlay(a, b)),
         lambda: cv2.multiply(rgb, rgb2, scale=1 / 255)),
        ("chops_soft_light RGB / cv2.multiply scale", lambda: loaded(core.chops_soft_light(a, b)),
         lambda: cv2.multiply(rgb, rgb2, scale=1 / 255)),
        ("image_blend RGB 0.3 / cv2.addWeighted", lambda: loaded(core.image_blend(a, b, 0.3)),
         lambda: cv2.addWeighted(rgb, 0.7, rgb2, 0.3, 0)),
        ("F median 3 / cv2.medianBlur float32", lambda: loaded(f.median_filter(3)), lambda: cv2.medianBlur(f32, 3)),
        ("L median 3 / cv2.medianBlur", lambda: loaded(l.median_filter(3)), lambda: cv2.medianBlur(grey, 3)),
        ("L median 5 / cv2.medianBlur", lambda: loaded(l.median_filter(5)), lambda: cv2.medianBlur(grey, 5)),
        ("L box 5x5 / cv2.blur 5x5", lambda: loaded(l.kernel_filter(box, 25, 0, (5, 5))),
         lambda: cv2.blur(grey, (5, 5))),
        ("L binomial 5x5 / cv2.filter2D", lambda: loaded(l.kernel_filter(binomial, 256, 0, (5, 5))),
         lambda: cv2.filter2D(grey, -1, binomial_cv)),
        ("paste RGBA into RGB 2000x1500", paste(a, rgba_src, None), None),
        # Mixed layouts through a mask are the CPU back end's (SIMD refuses them).
        ("paste RGBA into RGB through its alpha", paste(a, rgba_src, rgba_src), None, False),
        ("paste I;16 through L 2000x1500", paste(i16, i16_src, mask), None),
        ("polygon fill RGB, telemetry off", drawn(lambda d: d.polygon(star, (200, 40, 90), None, 1)), None),
        ("ellipse fill RGB, telemetry off",
         drawn(lambda d: d.ellipse((200, 100, W - 200, H - 100), (200, 40, 90), None, 1)), None),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    threads = match_opencv_threads(cv2)
    table = cases()
    for name, make, _, *on in table:
        only("cpu")
        expected = make().tobytes_unpacked()
        only("cpu", "simd")
        previous = core.set_pipeline_telemetry(True)
        core.take_pipeline_telemetry()
        got = make().tobytes_unpacked()
        record = core.take_pipeline_telemetry()
        core.set_pipeline_telemetry(previous)
        assert got == expected, name
        if on == [False]:
            continue
        assert record["actual_backend"] == "simd", (name, record)
        assert all(e["path"] not in ("cpu", "unsupported") for e in record["operation_telemetry"]), (name, record)
    core.set_pipeline_telemetry(False)
    with open("/proc/loadavg") as fh:
        load = fh.read().split()[0]
    print(f"{W}x{H}, workers: {threads or 'all'}; load average {load}; minimum of {args.repeat} runs, ms")
    print(f"{'operation':46s} {'CPU':>8s} {'SIMD':>8s} {'OpenCV':>8s} {'SIMD/CPU':>9s} {'SIMD/CV':>8s}")
    for name, make, peer, *_ in table:
        only("cpu")
        cpu = min_ms(make, args.repeat)
        only("cpu", "simd")
        simd = min_ms(make, args.repeat)
        if peer is None:
            print(f"{name:46s} {cpu:8.2f} {simd:8.2f} {'-':>8s} {simd / cpu:9.2f} {'-':>8s}")
            continue
        cv = min_ms(peer, args.repeat)
        print(f"{name:46s} {cpu:8.2f} {simd:8.2f} {cv:8.2f} {simd / cpu:9.2f} {simd / cv:8.2f}")
    only("cpu")


if __name__ == "__main__":
    main()
