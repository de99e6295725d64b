"""The SIMD back end's per-pixel operations through the module, beside the CPU
back end and OpenCV's Python binding, on the same 4000 x 3000 pixels in the
same run: point tables against cv2.LUT, RGB to L / YCbCr / HSV against
cv2.cvtColor, brightness and contrast against cv2.convertScaleAbs, and the
3D colour table (the module's two back ends only: OpenCV has none); and its
geometry on 4000 x 3000 RGB and RGBA: resizes to 8000 x 6000 and 1000 x 750
(bilinear, bicubic, lanczos) against cv2.resize, reduce 4 against
cv2.INTER_AREA, rotate 30 degrees bilinear and a 2x affine map against
cv2.warpAffine, and the transposes against cv2.rotate and cv2.flip; and its
drawing on 4000 x 3000 L and RGB: a wide line against cv2.line, a filled
polygon against cv2.fillPoly and a filled ellipse against cv2.ellipse (each
on a fresh copy of the picture, as OpenCV's figure draws into a copy); and
its filters on 4000 x 3000 RGB: 3x3 and 5x5 kernels against cv2.filter2D,
median 5 against cv2.medianBlur, box and Gaussian blurs against cv2.blur and
cv2.GaussianBlur, minimum and maximum 5 against cv2.erode and cv2.dilate.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_simd.py [--repeat N] [--only point|geometry|drawing|filters|compositing]

The compositing group: blend against cv2.addWeighted, multiply against
cv2.multiply (scale 1/255), split and merge of RGB against cv2.split and
cv2.merge, alpha_composite of RGBA (no OpenCV peer), an "L"
masked paste of a 2000 x 1500 RGB picture, and putalpha of RGB.

Each module figure is the minimum of N runs of operation + load (the
operations are lazy; load computes the pixels), once with only the CPU back
end active and once with "simd" enabled too (the run checks that the SIMD
back end took the pipeline and gave the CPU's bytes). Run it once more with
MAVREL_NUM_THREADS=1 for the one-worker figures: OpenCV is given the same
number of threads.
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


def run_on(backends, make):
    only(*backends)
    return make().tobytes_unpacked()


def check_simd_ran(make):
    """The pipeline runs on the SIMD back end with every operation there."""
    only("cpu", "simd")
    previous = core.set_pipeline_telemetry(True)
    make().load()
    record = core.take_pipeline_telemetry()
    core.set_pipeline_telemetry(previous)
    assert record["actual_backend"] == "simd", record
    assert all(e["path"] not in ("cpu", "unsupported") for e in record["operation_telemetry"]), record


# The module's filter codes.
NEAREST, LANCZOS, BILINEAR, BICUBIC = 0, 1, 2, 3


def geometry_cases():
    """The geometry cases on 4000 x 3000 RGB and RGBA pictures."""
    rgb = photo_like(3, 4)
    rgba = np.dstack([rgb, photo_like(1, 5)])
    cases = []
    for mode, arr in (("RGB", rgb), ("RGBA", rgba)):
        im = Image.frombytes(mode, (W, H), arr.tobytes())
        im.load()
        small_arr = np.ascontiguousarray(arr[: H // 2, : W // 2])
        small = Image.frombytes(mode, (W // 2, H // 2), small_arr.tobytes())
        small.load()
        for (ours, cv_flag, fname) in ((BILINEAR, cv2.INTER_LINEAR, "bilinear"), (BICUBIC, cv2.INTER_CUBIC, "bicubic"),
                                       (LANCZOS, cv2.INTER_LANCZOS4, "lanczos")):
            for size in ((2 * W, 2 * H), (W // 4, H // 4)):
                cases.append((f"{mode} resize {size[0]}x{size[1]} {fname} / cv2.resize",
                               lambda im=im, size=size, ours=ours: im.resize(size, ours),
                               lambda arr=arr, size=size, cv_flag=cv_flag: cv2.resize(arr, size, interpolation=cv_flag)))
        cases.append((f"{mode} reduce 4 / cv2.resize INTER_AREA", lambda im=im: im.reduce(4, None),
                      lambda arr=arr: cv2.resize(arr, (W // 4, H // 4), interpolation=cv2.INTER_AREA)))
        rot = cv2.getRotationMatrix2D((W / 2, H / 2), 30, 1.0)
        cases.append((f"{mode} rotate 30 bilinear / cv2.warpAffine", lambda im=im: im.rotate(30, BILINEAR),
                      lambda arr=arr, rot=rot: cv2.warpAffine(arr, rot, (W, H), flags=cv2.INTER_LINEAR)))
        up = np.array([[2.0, 0, 0], [0, 2.0, 0]])
        cases.append((f"{mode} affine 2x bilinear / cv2.warpAffine",
                      lambda small=small: small.transform((W, H), 0, [0.5, 0, 0, 0, 0.5, 0], BILINEAR),
                      lambda small_arr=small_arr, up=up: cv2.warpAffine(small_arr, up, (W, H), flags=cv2.INTER_LINEAR)))
        for (method, peer, pname) in ((2, lambda a: cv2.rotate(a, cv2.ROTATE_90_COUNTERCLOCKWISE), "ROTATE_90 / cv2.rotate"),
                                      (3, lambda a: cv2.rotate(a, cv2.ROTATE_180), "ROTATE_180 / cv2.rotate"),
                                      (0, lambda a: cv2.flip(a, 1), "FLIP_LEFT_RIGHT / cv2.flip"),
                                      (1, lambda a: cv2.flip(a, 0), "FLIP_TOP_BOTTOM / cv2.flip")):
            cases.append((f"{mode} {pname}", lambda im=im, method=method: im.transpose(method),
                          lambda arr=arr, peer=peer: peer(arr)))
    return cases


def drawing_cases():
    """The drawing cases on 4000 x 3000 L and RGB pictures."""
    star = []
    for k in range(10):
        radius = 1400 if k % 2 == 0 else 600
        angle = np.pi * k / 5
        star.append((int(W / 2 + radius * np.cos(angle)), int(H / 2 + radius * np.sin(angle))))
    pts = np.array(star, dtype=np.int32)
    cases = []
    for mode, arr in (("L", photo_like(1, 6)), ("RGB", photo_like(3, 7))):
        im = Image.frombytes(mode, (W, H), arr.tobytes())
        im.load()
        ink = 200 if mode == "L" else (200, 40, 90)

        def drawn(shape, im=im):
            def make():
                d = ImageDraw(im.copy())
                shape(d)
                return d.image
            return make

        cases.append((f"{mode} line width 9 / cv2.line",
                      drawn(lambda d, ink=ink: d.line([(10, 20), (W - 30, H - 10)], ink, 9)),
                      lambda arr=arr, ink=ink: cv2.line(arr.copy(), (10, 20), (W - 30, H - 10), ink, 9)))
        cases.append((f"{mode} polygon fill / cv2.fillPoly",
                      drawn(lambda d, ink=ink: d.polygon(star, ink, None, 1)),
                      lambda arr=arr, ink=ink: cv2.fillPoly(arr.copy(), [pts], ink)))
        cases.append((f"{mode} ellipse fill / cv2.ellipse",
                      drawn(lambda d, ink=ink: d.ellipse((200, 100, W - 200, H - 100), ink, None, 1)),
                      lambda arr=arr, ink=ink: cv2.ellipse(arr.copy(), (W // 2, H // 2), (W // 2 - 200, H // 2 - 100),
                                                          0, 0, 360, ink, -1)))
    return cases


def filter_cases():
    """The filter cases on a 4000 x 3000 RGB picture."""
    rgb = photo_like(3, 6)
    im = Image.frombytes("RGB", (W, H), rgb.tobytes())
    im.load()
    k3 = [1, 2, 1, 2, 4, 2, 1, 2, 1]
    k3s = [0, -1, 0, -1, 5, -1, 0, -1, 0]
    k5 = [1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1]
    k3n = np.array(k3, dtype=np.float32).reshape(3, 3) / 16.0
    k3sn = np.array(k3s, dtype=np.float32).reshape(3, 3)
    k5n = np.array(k5, dtype=np.float32).reshape(5, 5) / 256.0
    square5 = np.ones((5, 5), np.uint8)
    # The module's Gaussian radius r is the standard deviation of the blur.
    return [
        ("RGB kernel 3x3 smooth / cv2.filter2D", lambda: im.kernel_filter(k3, 16, 0, (3, 3)),
         lambda: cv2.filter2D(rgb, -1, k3n)),
        ("RGB kernel 3x3 sharpen / cv2.filter2D", lambda: im.kernel_filter(k3s, 1, 0, (3, 3)),
         lambda: cv2.filter2D(rgb, -1, k3sn)),
        ("RGB kernel 5x5 / cv2.filter2D", lambda: im.kernel_filter(k5, 256, 0, (5, 5)),
         lambda: cv2.filter2D(rgb, -1, k5n)),
        ("RGB median 5 / cv2.medianBlur", lambda: im.median_filter(5), lambda: cv2.medianBlur(rgb, 5)),
        ("RGB min 5 / cv2.erode", lambda: im.min_filter(5), lambda: cv2.erode(rgb, square5)),
        ("RGB max 5 / cv2.dilate", lambda: im.max_filter(5), lambda: cv2.dilate(rgb, square5)),
        ("RGB box blur 1 / cv2.blur 3x3", lambda: im.box_blur(1), lambda: cv2.blur(rgb, (3, 3))),
        ("RGB box blur 5 / cv2.blur 11x11", lambda: im.box_blur(5), lambda: cv2.blur(rgb, (11, 11))),
        ("RGB Gaussian 2 / cv2.GaussianBlur sigma 2", lambda: im.gaussian_blur(2),
         lambda: cv2.GaussianBlur(rgb, (0, 0), 2)),
        ("RGB Gaussian 5 / cv2.GaussianBlur sigma 5", lambda: im.gaussian_blur(5),
         lambda: cv2.GaussianBlur(rgb, (0, 0), 5)),
    ]


class _Wrapper:
    """What the Python package hands to paste: an object carrying its Image."""

    def __init__(self, im):
        self.im = im


def compositing_cases():
    """(name, make, peer, on_simd): make gives the images it computes, loaded;
    on_simd says whether the SIMD back end takes the pipeline."""
    rgb = photo_like(3, 6)
    rgb2 = photo_like(3, 7)
    alpha = photo_like(1, 8)
    alpha2 = photo_like(1, 9)
    a = Image.frombytes("RGB", (W, H), rgb.tobytes())
    b = Image.frombytes("RGB", (W, H), rgb2.tobytes())
    rgba_arr = np.dstack([rgb, alpha])
    rgba2_arr = np.dstack([rgb2, alpha2])
    under = Image.frombytes("RGBA", (W, H), rgba_arr.tobytes())
    over = Image.frombytes("RGBA", (W, H), rgba2_arr.tobytes())
    planes = [Image.frombytes("L", (W, H), np.ascontiguousarray(rgb[:, :, k]).tobytes()) for k in range(3)]
    src = Image.frombytes("RGB", (W // 2, H // 2), np.ascontiguousarray(rgb2[: H // 2, : W // 2]).tobytes())
    mask = Image.frombytes("L", (W // 2, H // 2), np.ascontiguousarray(alpha[: H // 2, : W // 2]).tobytes())
    for im in (a, b, under, over, src, mask, *planes):
        im.load()
    cv_planes = [np.ascontiguousarray(rgb[:, :, k]) for k in range(3)]

    def loaded(*images):
        for im in images:
            im.load()
        return images

    def paste():
        im = a.copy()
        im.paste(_Wrapper(src), (W // 4, H // 4), _Wrapper(mask))
        return loaded(im)

    def putalpha():
        im = a.copy()
        im.putalpha_input(200)
        return loaded(im)

    return [
        ("blend RGB 0.3 / cv2.addWeighted", lambda: loaded(core.image_blend(a, b, 0.3)),
         lambda: cv2.addWeighted(rgb, 0.7, rgb2, 0.3, 0), True),
        ("multiply RGB / cv2.multiply", lambda: loaded(core.chops_multiply(a, b)),
         lambda: cv2.multiply(rgb, rgb2, scale=1 / 255), True),
        ("split RGB / cv2.split", lambda: loaded(*a.split()), lambda: cv2.split(rgb), True),
        ("merge RGB / cv2.merge", lambda: loaded(core.image_merge("RGB", [_Wrapper(p) for p in planes])), lambda: cv2.merge(cv_planes), True),
        ("alpha_composite RGBA", lambda: loaded(core.image_alpha_composite(under, over)), None, True),
        ("paste RGB through L 2000x1500", paste, None, True),
        ("putalpha RGB", putalpha, None, True),
    ]


def run_compositing(repeat):
    cases = compositing_cases()
    for name, make, _, on_simd in cases:
        only("cpu")
        expected = [im.tobytes_unpacked() for im in make()]
        only("cpu", "simd")
        previous = core.set_pipeline_telemetry(True)
        core.take_pipeline_telemetry()
        got = [im.tobytes_unpacked() for im in make()]
        record = core.take_pipeline_telemetry()
        core.set_pipeline_telemetry(previous)
        assert got == expected, name
        if on_simd:
            assert record["actual_backend"] == "simd", (name, record)
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"compositing, {W}x{H}; load average {load}; minimum of {repeat} runs, ms")
    print(f"{'operation':52s} {'CPU':>8s} {'SIMD':>8s} {'OpenCV':>8s} {'SIMD/CPU':>9s} {'SIMD/CV':>8s}")
    for name, make, peer, _ in cases:
        only("cpu")
        cpu = min_ms(make, repeat)
        only("cpu", "simd")
        simd = min_ms(make, repeat)
        if peer is None:
            print(f"{name:52s} {cpu:8.2f} {simd:8.2f} {'-':>8s} {simd / cpu:9.2f} {'-':>8s}")
            continue
        cv = min_ms(peer, repeat)
        print(f"{name:52s} {cpu:8.2f} {simd:8.2f} {cv:8.2f} {simd / cpu:9.2f} {simd / cv:8.2f}")
    only("cpu")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--only", choices=("point", "geometry", "drawing", "filters", "compositing"))
    args = parser.parse_args()
    threads = match_opencv_threads(cv2)
    if args.only == "compositing":
        print(f"workers: {threads or 'all'}")
        run_compositing(args.repeat)
        return

    grey = photo_like(1, 1)
    rgb = photo_like(3, 2)
    im_l = Image.frombytes("L", (W, H), grey.tobytes())
    im_rgb = Image.frombytes("RGB", (W, H), rgb.tobytes())
    im_l.load()
    im_rgb.load()

    table = [(i * 3 + 17) % 256 for i in range(256)]
    lut = np.array(table, dtype=np.uint8)
    factor = 1.15
    mean = float(np.dot(rgb.reshape(-1, 3).mean(axis=0), [0.299, 0.587, 0.114]))
    size = 33
    cube = core.color3dlut_generate((size, size, size), 3, lambda r, g, b: (min(1.0, r * 1.1), g, b * 0.9 + 0.05))

    cases = [
        ("point L / cv2.LUT", lambda: im_l.point(table), lambda: cv2.LUT(grey, lut)),
        ("point RGB / cv2.LUT", lambda: im_rgb.point(table * 3), lambda: cv2.LUT(rgb, lut)),
        ("RGB to L / cv2.cvtColor", lambda: im_rgb.convert("L"), lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY)),
        ("RGB to YCbCr / cv2.cvtColor", lambda: im_rgb.convert("YCbCr"),
         lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2YCrCb)),
        ("RGB to HSV / cv2.cvtColor", lambda: im_rgb.convert("HSV"),
         lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2HSV_FULL)),
        ("brightness RGB / cv2.convertScaleAbs", lambda: im_rgb.enhance_brightness(factor),
         lambda: cv2.convertScaleAbs(rgb, alpha=factor)),
        ("contrast RGB / cv2.convertScaleAbs", lambda: im_rgb.enhance_contrast(factor),
         lambda: cv2.convertScaleAbs(rgb, alpha=factor, beta=(1 - factor) * mean)),
        ("3D table 33 RGB", lambda: im_rgb.color3dlut((size, size, size), cube, 3, None), None),
    ]
    if args.only in ("geometry", "drawing", "filters"):
        cases = []
    if args.only in (None, "geometry"):
        cases += geometry_cases()
    if args.only in (None, "drawing"):
        cases += drawing_cases()
    if args.only in (None, "filters"):
        cases += filter_cases()

    # The SIMD back end must take every row and give the CPU's bytes.
    for name, make, _ in cases:
        def loaded(make=make):
            im = make()
            im.load()
            return im
        assert run_on(("cpu",), loaded) == run_on(("cpu", "simd"), loaded), name
        check_simd_ran(make)

    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"{W}x{H}, workers: {threads or 'all'}; load average {load}; minimum of {args.repeat} runs, ms")
    print(f"{'operation':52s} {'CPU':>8s} {'SIMD':>8s} {'OpenCV':>8s} {'SIMD/CPU':>9s} {'SIMD/CV':>8s}")
    for name, make, peer in cases:
        only("cpu")
        cpu = min_ms(lambda: make().load(), args.repeat)
        only("cpu", "simd")
        simd = min_ms(lambda: make().load(), args.repeat)
        if peer is None:
            print(f"{name:52s} {cpu:8.2f} {simd:8.2f} {'-':>8s} {simd / cpu:9.2f} {'-':>8s}")
            continue
        cv = min_ms(peer, args.repeat)
        print(f"{name:52s} {cpu:8.2f} {simd:8.2f} {cv:8.2f} {simd / cpu:9.2f} {simd / cv:8.2f}")
    only("cpu")


if __name__ == "__main__":
    main()
