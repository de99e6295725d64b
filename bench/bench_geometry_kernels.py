"""The geometry kernels through the module on 4000 x 3000 pictures beside
OpenCV's Python binding, on the same pixels in the same run: nearest resizes
to twice and a quarter of the size against cv2.resize INTER_NEAREST, "F"
resizes against cv2.resize on float32, 16-bit grey and "I" resizes, the
thumbnail reductions ("F" and "I" reduce), the 8-bit reduce against
INTER_AREA, the transposes against cv2.transpose, cv2.rotate and cv2.flip,
nearest rotations and affine maps against cv2.warpAffine and the nearest
perspective map against cv2.warpPerspective.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_geometry_kernels.py [--repeat N] [--only WORD]

Each module figure is the minimum of N runs of operation + load (the
operations are lazy; load computes the pixels), once with only the CPU back
end active and once with "simd" enabled too (both run the same kernels; the
SIMD column is what a caller with the SIMD back end sees). Run it once more
with MAVREL_NUM_THREADS=1 for the one-worker figures: OpenCV is given the same
number of threads. A build made with -DMAVREL_SIMD_TIER_CAP=avx2 gives the
figures of a processor whose widest vector unit is AVX2. To compare with
another build of the module, run the script with that build's
MAVREL_BUILD_DIR: the rows and pictures are the same.
"""
import argparse
import os
import sys

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import _core_parallel as core  # noqa: E402
from _core_parallel import Image  # noqa: E402
from timing import min_ms, match_opencv_threads  # noqa: E402

W, H = 4000, 3000
# The module's filter codes.
NEAREST, LANCZOS, BILINEAR, BICUBIC = 0, 1, 2, 3


def picture(channels, seed, dtype=np.uint8):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:H, 0:W]
    base = (x * 0.05 + y * 0.07) % 256
    planes = [((base + 40 * c + rng.integers(0, 32, (H, W))) % 256) for c in range(channels)]
    arr = np.dstack(planes) if channels > 1 else planes[0]
    return arr.astype(dtype)


def only(*names):
    for name in core.available_backends():
        (core.enable_backend if name in names else core.disable_backend)(name)


def image_of(mode, arr):
    im = Image.frombytes(mode, (arr.shape[1], arr.shape[0]), np.ascontiguousarray(arr).tobytes())
    im.load()
    return im


def cases():
    rgb = picture(3, 1)
    grey = picture(1, 2)
    f32 = picture(1, 3, np.float32) * np.float32(1.37)
    i32 = (picture(1, 4, np.int32) - 100) * 1000
    u16 = (picture(1, 5, np.uint16) * 257).astype(np.uint16)
    im_rgb = image_of("RGB", rgb)
    im_l = image_of("L", grey)
    im_f = image_of("F", f32)
    im_i = image_of("I", i32)
    im_16 = image_of("I;16", u16)
    out = []
    for name, im, arr in (("RGB", im_rgb, rgb), ("L", im_l, grey)):
        for size in ((2 * W, 2 * H), (W // 4, H // 4)):
            out.append((f"{name} nearest {size[0]}x{size[1]} / cv2.resize NEAREST",
                        lambda im=im, size=size: im.resize(size, NEAREST),
                        lambda arr=arr, size=size: cv2.resize(arr, size, interpolation=cv2.INTER_NEAREST)))
    for ours, flag, fname in ((BILINEAR, cv2.INTER_LINEAR, "bilinear"), (BICUBIC, cv2.INTER_CUBIC, "bicubic")):
        for size in ((W // 4, H // 4), (2 * W, 2 * H)):
            out.append((f"F resize {size[0]}x{size[1]} {fname} / cv2.resize float32",
                        lambda size=size, ours=ours: im_f.resize(size, ours),
                        lambda size=size, flag=flag: cv2.resize(f32, size, interpolation=flag)))
    out.append(("F nearest 8000x6000 / cv2.resize float32 NEAREST", lambda: im_f.resize((2 * W, 2 * H), NEAREST),
                lambda: cv2.resize(f32, (2 * W, 2 * H), interpolation=cv2.INTER_NEAREST)))
    for ours, flag, fname in ((BILINEAR, cv2.INTER_LINEAR, "bilinear"), (LANCZOS, cv2.INTER_LANCZOS4, "lanczos")):
        for size in ((W // 4, H // 4), (2 * W, 2 * H)):
            out.append((f"I;16 resize {size[0]}x{size[1]} {fname} / cv2.resize uint16",
                        lambda size=size, ours=ours: im_16.resize(size, ours),
                        lambda size=size, flag=flag: cv2.resize(u16, size, interpolation=flag)))
    out.append(("I;16 nearest 8000x6000 / cv2.resize uint16 NEAREST", lambda: im_16.resize((2 * W, 2 * H), NEAREST),
                lambda: cv2.resize(u16, (2 * W, 2 * H), interpolation=cv2.INTER_NEAREST)))
    for size in ((W // 4, H // 4), (2 * W, 2 * H)):
        out.append((f"I resize {size[0]}x{size[1]} bilinear / cv2.resize float64",
                    lambda size=size: im_i.resize(size, BILINEAR),
                    lambda size=size: cv2.resize(i32.astype(np.float64), size, interpolation=cv2.INTER_LINEAR)))
    out.append(("F reduce 4 / cv2.resize float32 AREA", lambda: im_f.reduce(4, None),
                lambda: cv2.resize(f32, (W // 4, H // 4), interpolation=cv2.INTER_AREA)))
    out.append(("F reduce 2 / cv2.resize float32 AREA", lambda: im_f.reduce(2, None),
                lambda: cv2.resize(f32, (W // 2, H // 2), interpolation=cv2.INTER_AREA)))
    out.append(("I reduce 4 / cv2.resize float64 AREA", lambda: im_i.reduce(4, None),
                lambda: cv2.resize(i32.astype(np.float64), (W // 4, H // 4), interpolation=cv2.INTER_AREA)))
    out.append(("I thumbnail 500x375 / cv2.resize float64 AREA", lambda: thumbnail(im_i, (500, 375)),
                lambda: cv2.resize(i32.astype(np.float64), (500, 375), interpolation=cv2.INTER_AREA)))
    out.append(("F thumbnail 500x375 / cv2.resize float32 AREA", lambda: thumbnail(im_f, (500, 375)),
                lambda: cv2.resize(f32, (500, 375), interpolation=cv2.INTER_AREA)))
    for name, im, arr in (("RGB", im_rgb, rgb), ("L", im_l, grey)):
        for f in (2, 4):
            out.append((f"{name} reduce {f} / cv2.resize AREA", lambda im=im, f=f: im.reduce(f, None),
                        lambda arr=arr, f=f: cv2.resize(arr, (W // f, H // f), interpolation=cv2.INTER_AREA)))
    for name, im, arr in (("RGB", im_rgb, rgb), ("L", im_l, grey), ("I;16", im_16, u16)):
        out.append((f"{name} TRANSPOSE / cv2.transpose", lambda im=im: im.transpose(5), lambda arr=arr: cv2.transpose(arr)))
        out.append((f"{name} TRANSVERSE / cv2.transpose+flip", lambda im=im: im.transpose(6),
                    lambda arr=arr: cv2.flip(cv2.transpose(arr), -1)))
        out.append((f"{name} ROTATE_90 / cv2.rotate", lambda im=im: im.transpose(2),
                    lambda arr=arr: cv2.rotate(arr, cv2.ROTATE_90_COUNTERCLOCKWISE)))
        out.append((f"{name} FLIP_LEFT_RIGHT / cv2.flip", lambda im=im: im.transpose(0),
                    lambda arr=arr: cv2.flip(arr, 1)))
    rot = cv2.getRotationMatrix2D((W / 2, H / 2), 30, 1.0)
    persp_src = np.float32([[0, 0], [W, 0], [W, H], [0, H]])
    persp_dst = np.float32([[200, 100], [W - 300, 50], [W - 100, H - 200], [50, H - 100]])
    m = cv2.getPerspectiveTransform(persp_dst, persp_src)  # output point -> source point
    # The module takes the map from output to source with m[2][2] = 1.
    coeffs = [m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1]]
    coeffs = [float(c / m[2][2]) for c in coeffs]
    for name, im, arr in (("RGB", im_rgb, rgb), ("L", im_l, grey)):
        out.append((f"{name} rotate 30 nearest / cv2.warpAffine NEAREST", lambda im=im: im.rotate(30, NEAREST),
                    lambda arr=arr: cv2.warpAffine(arr, rot, (W, H), flags=cv2.INTER_NEAREST)))
        out.append((f"{name} perspective nearest / cv2.warpPerspective NEAREST",
                    lambda im=im: im.transform((W, H), 2, coeffs, NEAREST),
                    lambda arr=arr: cv2.warpPerspective(arr, m, (W, H), flags=cv2.INTER_NEAREST | cv2.WARP_INVERSE_MAP)))
    inv = cv2.invertAffineTransform(rot)
    affine = [inv[0][0], inv[0][1], inv[0][2], inv[1][0], inv[1][1], inv[1][2]]
    out.append(("RGB affine rotation nearest / cv2.warpAffine NEAREST",
                lambda: im_rgb.transform((W, H), 0, [float(v) for v in affine], NEAREST),
                lambda: cv2.warpAffine(rgb, rot, (W, H), flags=cv2.INTER_NEAREST)))
    return out


def thumbnail(im, size):
    copy = im.copy()
    copy.thumbnail(size, BILINEAR)
    return copy


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    threads = match_opencv_threads(cv2)
    print(f"workers: {threads or 'all'}; {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}; "
          f"minimum of {args.repeat} runs, ms")
    print(f"{'operation':58s} {'cpu':>8s} {'simd':>8s} {'OpenCV':>8s} {'simd/cv':>8s}")
    for name, ours, peer in cases():
        if args.only and args.only not in name:
            continue
        only("cpu")
        cpu = min_ms(lambda: ours().load(), args.repeat)
        only("cpu", "simd")
        simd = min_ms(lambda: ours().load(), args.repeat)
        cv = min_ms(peer, args.repeat)
        print(f"{name:58s} {cpu:8.2f} {simd:8.2f} {cv:8.2f} {simd / cv:8.2f}", flush=True)
    only("cpu")


if __name__ == "__main__":
    main()
