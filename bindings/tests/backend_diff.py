"""Random small pipelines through the module, run with the CPU back end
alone and then with SIMD (and the GPU): the mode, size and bytes, or the
error, must be the CPU's. Text rendered with the test fonts likewise. A slow
check, run by hand (and, bounded, by ./scripts/test), not by pytest:

    MAVREL_BUILD_DIR=build MAVREL_TEST_FONTS=build/fontengine/test-fonts \
        /usr/bin/python3 bindings/tests/backend_diff.py [--seconds 60] [--seed 1] [--ops N] [--gpu] [--fonts]
        [--large] [--digests] [--shape general|reads|effects|wide] [--effects]

--shape reads reads accessors (size, mode, bands, extrema, a pixel, the
bytes) between the operations: neither the result nor what is read may
change with the reads or the back ends. --shape effects runs random effects
followed by operations a back end may refuse, each configuration in a worker
process of its own fed the same cases, so that every configuration draws the
same random numbers; a spread of a fixed image after each case shows what
was drawn. --shape wide runs 16-bit and 32-bit images through the
operations that must keep their samples whole and checks that every
result's storage is what its mode says. --bounded is the fixed run of
./scripts/test (every shape, with the GPU where there is one), failing on
any difference.

Prints one line per difference (seed, source, steps, configuration) and ends
with status 1 if there was one; a seed runs again alike with --seed SEED
--seconds 0 (an effect case draws other numbers when it runs first: one that
differed after others may need their run). --digests prints a digest of
every result, for comparing runs of the same cases (--count): on one worker
and all (MAVREL_NUM_THREADS=1), or on processors with fewer vector features
(under qemu-x86_64 -cpu Haswell, which has AVX2 and no AVX-512). --effects
runs pipelines whose operands hold random effects (spreads, noise) instead,
each set of back ends in a process of its own (the effect generator is one
per process): results and the generator's position must be the CPU's."""
import argparse
import glob
import hashlib
import os
import random
import subprocess
import sys
import time
import traceback

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.environ.get("MAVREL_BUILD_DIR", os.path.join(_ROOT, "build")), "python"))
import _core_parallel as core  # noqa: E402
from _core_parallel import Image, ImageDraw, ImageFont  # noqa: E402

SIZES = [(1, 1), (1, 9), (9, 1), (7, 3), (257, 5), (5, 257)] + [(w, h) for w in (15, 16, 17, 31, 32, 33, 63, 64, 65)
                                                                for h in (1, 2, 3, 17)]
# Past 262,144 pixels the work is spread over the pool.
LARGE_SIZES = [(1031, 257), (257, 1031), (65, 4099), (4099, 65)]
MODES = ["1", "L", "LA", "La", "P", "PA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr", "LAB", "HSV", "I", "F",
         "I;16", "I;16B", "I;16L"]
BYTE_MODES = ["L", "LA", "RGB", "RGBA", "RGBX", "CMYK"]
BPP = {"1": 1, "L": 1, "P": 1, "LA": 2, "La": 2, "PA": 2, "RGB": 3, "YCbCr": 3, "LAB": 3, "HSV": 3, "RGBA": 4,
       "RGBa": 4, "RGBX": 4, "CMYK": 4, "I": 4, "F": 4, "I;16": 2, "I;16B": 2, "I;16L": 2}


class W:
    def __init__(self, im):
        self.im = im


def source(r, mode, size):
    n = size[0] * size[1] * BPP[mode]
    kind = r.randrange(4)
    if kind == 0:
        data = bytes(r.randrange(256) for _ in range(n))
    elif kind == 1:
        data = bytes(r.choice((0, 255)) for _ in range(n))
    elif kind == 2:
        data = bytes((i * 37 + i // 7) % 256 for i in range(n))
    else:
        v = r.randrange(256)
        data = bytes(v if r.random() < 0.9 else r.randrange(256) for _ in range(n))
    if mode == "1":
        data = bytes(255 if b & 1 else 0 for b in data)
    if mode == "F":
        import struct
        if kind == 3:
            # One value throughout, which the uniform forms of the resizes,
            # pads and fits take.
            vals = [r.choice((0.0, -0.0, 1.0, -3.5, 1e6, 0.5, 1e-40, 3e38, r.uniform(-300, 300)))] * (n // 4)
        else:
            vals = [r.choice((0.0, 1.0, 255.0, -3.5, 1e6, 0.5, r.uniform(-300, 300))) for _ in range(n // 4)]
        data = struct.pack("<%df" % len(vals), *vals)
    im = Image.frombytes(mode, size, data)
    if mode in ("P", "PA"):
        im.putpalette(bytes(r.randrange(256) for _ in range(768)), "RGB")
    return im


def rsize(r, im):
    w, h = im.size
    choices = [1, 2, 3, w, h, w + 1, max(1, w // 2), max(1, w // 3), w * 2, 15, 16, 17, 33, 65, r.randrange(1, 80)]
    return r.choice(choices), r.choice(choices)


def fill(r, im):
    b = BPP[im.mode] if im.mode not in ("I", "F", "I;16", "I;16B", "I;16L") else 1
    if im.mode in ("I", "F"):
        return r.choice((0, 7, -5, 300))
    if b == 1:
        return r.randrange(256)
    return tuple(r.randrange(256) for _ in range(b))


def op_resize(r, im):
    size = rsize(r, im)
    f = r.choice((0, 1, 2, 3, 4, 5))
    box = None
    if r.random() < 0.3:
        w, h = im.size
        x0 = r.uniform(0, w * 0.6)
        y0 = r.uniform(0, h * 0.6)
        box = (x0, y0, r.uniform(x0, w), r.uniform(y0, h))
        if box[2] <= box[0] or box[3] <= box[1]:
            box = None
    gap = r.choice((None, None, 1.0, 1.5, 2.0, 3.0))
    return ("resize", size, f, box, gap), lambda im: im.resize(size, f, box, gap)


def op_reduce(r, im):
    fac = (r.choice((1, 2, 3, 4, 5, 7, 16)), r.choice((1, 2, 3, 4, 5, 7, 16)))
    if r.random() < 0.5:
        fac = fac[0]
    box = None
    if r.random() < 0.3:
        w, h = im.size
        x0 = r.randrange(w)
        y0 = r.randrange(h)
        box = (x0, y0, r.randrange(x0 + 1, w + 1), r.randrange(y0 + 1, h + 1))
    return ("reduce", fac, box), lambda im: im.reduce(fac, box)


def op_thumb(r, im):
    size = rsize(r, im)
    f = r.choice((0, 1, 2, 3, 4, 5, None))
    def do(im):
        out = im.copy()
        out.thumbnail(size, f)
        return out

    return ("thumbnail", size, f), do


def op_transpose(r, im):
    t = r.randrange(7)
    return ("transpose", t), lambda im: im.transpose(t)


def op_rotate(r, im):
    a = r.choice((90, 180, 270, -90, 30, 45, 13.7, -61, 0.5, 359.9, r.uniform(-400, 400)))
    f = r.choice((0, 2, 3))
    e = r.choice((False, True))
    c = r.choice((None, None, (0, 0), (1.5, 2.25)))
    t = r.choice((None, None, (3, -2), (0.5, 0.25)))
    fc = r.choice((None, fill(r, im)))
    return ("rotate", a, f, e, c, t, fc), lambda im: im.rotate(a, f, e, c, t, fc)


def op_transform(r, im):
    w, h = im.size
    size = rsize(r, im)
    m = r.randrange(5)
    f = r.choice((0, 2, 3))
    if m == 0:
        data = [r.uniform(-2, 2), r.uniform(-1, 1), r.uniform(-w, w), r.uniform(-1, 1), r.uniform(-2, 2),
                r.uniform(-h, h)]
    elif m == 1:
        data = [r.uniform(-2, w), r.uniform(-2, h), r.uniform(0, w + 3), r.uniform(0, h + 3)]
    elif m == 2:
        data = [r.uniform(0.5, 2), r.uniform(-0.5, 0.5), r.uniform(-3, 3), r.uniform(-0.5, 0.5), r.uniform(0.5, 2),
                r.uniform(-3, 3), r.uniform(-0.01, 0.01), r.uniform(-0.01, 0.01)]
    elif m == 3:
        data = [r.uniform(-2, w + 2) if i % 2 == 0 else r.uniform(-2, h + 2) for i in range(8)]
    else:
        data = [((0, 0, size[0] // 2 + 1, size[1]), [r.uniform(0, w) if i % 2 == 0 else r.uniform(0, h)
                                                       for i in range(8)])]
    fl = r.choice((0, 1))
    fc = r.choice((None, fill(r, im)))
    return ("transform", size, m, data, f, fl, fc), lambda im: im.transform(size, m, data, f, fl, fc)


def op_crop(r, im):
    w, h = im.size
    x0 = r.randrange(-3, w)
    y0 = r.randrange(-3, h)
    box = (x0, y0, r.randrange(x0 + 1, w + 4), r.randrange(y0 + 1, h + 4))
    return ("crop", box), lambda im: im.crop(box)


def op_blur(r, im):
    k = r.randrange(12)
    rad = r.choice((0, 0.3, 0.5, 1, 1.5, 2, 3, 5, 7.7, 17, (0, 2), (3, 0), (1, 4)))
    size = r.choice((1, 3, 5, 7))
    if k == 0:
        return ("gaussian", rad), lambda im: im.gaussian_blur(rad)
    if k == 1:
        return ("box", rad), lambda im: im.box_blur(rad)
    if k == 2:
        rr = rad if not isinstance(rad, tuple) else 2
        pc, th = r.choice((0, 50, 150, 300)), r.choice((0, 3, 10))
        return ("unsharp", rr, pc, th), lambda im: im.unsharp_mask(rr, pc, th)
    if k == 3:
        rank = r.randrange(size * size)
        return ("rank", size, rank), lambda im: im.rank_filter(size, rank)
    if k == 4:
        return ("median", size), lambda im: im.median_filter(size)
    if k == 5:
        return ("min", size), lambda im: im.min_filter(size)
    if k == 6:
        return ("max", size), lambda im: im.max_filter(size)
    if k == 7:
        return ("modef", size), lambda im: im.mode_filter(size)
    if k == 8:
        ks = r.choice((3, 5))
        kern = [r.randrange(-4, 5) for _ in range(ks * ks)]
        sc = r.choice((None, 1, 3, 16))
        off = r.choice((0, 5, 128))
        return ("kernel", kern, sc, off, ks), lambda im: im.kernel_filter(kern, sc, off, (ks, ks))
    if k == 9:
        name = r.choice(("BLUR", "CONTOUR", "DETAIL", "EDGE_ENHANCE", "EDGE_ENHANCE_MORE", "EMBOSS", "FIND_EDGES",
                         "SHARPEN", "SMOOTH", "SMOOTH_MORE"))
        return ("filter_name", name), lambda im: im.filter_name(name)
    if k == 10:
        return ("spread0",), lambda im: im.effect_spread(0)
    f = r.choice((0.0, 0.5, 1.0, 2.0, 3.3, -1.0))
    return ("sharpness", f), lambda im: im.enhance_sharpness(f)


def op_point(r, im):
    k = r.randrange(11)
    if k == 0:
        return ("invert",), lambda im: core.ops_invert(im)
    if k == 1:
        b = r.randrange(1, 9)
        return ("posterize", b), lambda im: core.ops_posterize(im, b)
    if k == 2:
        t = r.randrange(257)
        return ("solarize", t), lambda im: core.ops_solarize(im, t)
    if k == 3:
        c = r.choice((0, 1, 2.5, 10, (1, 30)))
        return ("autocontrast", c), lambda im: core.ops_autocontrast(im, c, None)
    if k == 4:
        return ("equalize",), lambda im: core.ops_equalize(im, None)
    if k == 5:
        return ("grayscale",), lambda im: core.ops_grayscale(im)
    if k == 6:
        lut = [r.randrange(256) for _ in range(256 * r.choice((1, BPP.get(im.mode, 1))))]
        return ("point", len(lut)), lambda im: im.point(lut)
    if k == 7:
        f = r.choice((0.0, 0.5, 1.0, 1.15, 2.0, 7.0))
        return ("brightness", f), lambda im: im.enhance_brightness(f)
    if k == 8:
        f = r.choice((0.0, 0.5, 1.0, 1.6, 2.0))
        return ("contrast", f), lambda im: im.enhance_contrast(f)
    if k == 9:
        f = r.choice((0.0, 0.5, 1.0, 1.6))
        return ("color", f), lambda im: im.enhance_color(f)
    e = r.randrange(6)
    if e == 0:
        return ("flip",), lambda im: core.ops_flip(im)
    if e == 1:
        return ("mirror",), lambda im: core.ops_mirror(im)
    if e == 2:
        b = r.randrange(0, 4)
        fc = fill(r, im)
        return ("expand", b, fc), lambda im: core.ops_expand(im, b, fc)
    if e == 3:
        b = r.randrange(0, 3)
        return ("crop_border", b), lambda im: core.ops_crop_border(im, b)
    if e == 4:
        size = rsize(r, im)
        f = r.choice((0, 1, 2, 3, 4, 5))
        which = r.randrange(4)
        if which == 0:
            return ("contain", size, f), lambda im: core.ops_contain(im, size, f)
        if which == 1:
            return ("cover", size, f), lambda im: core.ops_cover(im, size, f)
        if which == 2:
            return ("fit", size, f), lambda im: core.ops_fit(im, size, f, 0.0, (0.5, 0.5))
        return ("pad", size, f), lambda im: core.ops_pad(im, size, f, None, (0.5, 0.5))
    fac = r.choice((0.5, 0.33, 1.0, 1.7, 2.0))
    f = r.choice((0, 1, 2, 3, 4, 5))
    return ("scale", fac, f), lambda im: core.ops_scale(im, fac, f)


def op_convert(r, im):
    target = r.choice(MODES + ["L", "RGB", "RGBA", "P"])
    k = r.randrange(5)
    if k == 0 and target in ("L", "RGB"):
        matrix = [r.uniform(-1, 1.5) for _ in range(4 if target == "L" else 12)]
        return ("convert-matrix", target, matrix), lambda im: im.convert(target, matrix)
    if k == 1 and target in ("1", "P"):
        d = r.choice((0, 3))
        return ("convert-dither", target, d), lambda im: im.convert(target, None, d)
    if k == 2:
        c = r.choice((2, 16, 255, 256))
        return ("convert-P-adaptive", c), lambda im: im.convert("P", None, None, 1, c)
    return ("convert", target), lambda im: im.convert(target)


def op_composite(r, im, srcs):
    k = r.randrange(9)
    other = source(r, im.mode, im.size) if im.mode in MODES else None
    srcs.append(other)
    if k == 0:
        a = r.choice((0.0, 0.25, 0.5, 1.0, 1.5, -0.5))
        return ("blend", a), lambda im: core.image_blend(im, other, a)
    if k == 1:
        mask = source(r, r.choice(("1", "L", "RGBA")), im.size)
        srcs.append(mask)
        return ("composite", mask.mode), lambda im: core.image_composite(im, other, mask)
    if k == 2:
        a = source(r, "RGBA", im.size)
        srcs.append(a)
        return ("alpha_composite",), lambda im: core.image_alpha_composite(im.convert("RGBA"), a)
    if k == 3:
        name = r.choice(("add_modulo", "darker", "difference", "lighter", "multiply", "screen", "subtract_modulo",
                         "hard_light", "soft_light", "overlay", "logical_and", "logical_or", "logical_xor"))
        fn = getattr(core, "chops_" + name)
        return ("chops", name), lambda im: fn(im, other)
    if k == 4:
        sc, off = r.choice((1.0, 2.0, 0.5)), r.choice((0, 10, -7))
        fn = r.choice((core.chops_add, core.chops_subtract))
        return ("chops-add/sub", fn.__name__, sc, off), lambda im: fn(im, other, sc, off)
    if k == 5:
        xo, yo = r.randrange(-20, 20), r.randrange(-20, 20)
        return ("offset", xo, yo), lambda im: core.chops_offset(im, xo, yo)
    # paste
    w, h = im.size
    pw, ph = r.randrange(1, w + 3), r.randrange(1, h + 3)
    pm = r.choice((im.mode, "RGBA", "L", "RGB", "LA")) if im.mode not in ("I", "F", "I;16", "I;16B", "I;16L") \
        else im.mode
    piece = source(r, pm, (pw, ph))
    mask = None
    if r.random() < 0.5:
        mask = source(r, r.choice(("1", "L", "LA", "RGBA")), (pw, ph))
    srcs.extend([piece, mask])
    box = (r.randrange(-pw, w + 1), r.randrange(-ph, h + 1))
    usefill = r.random() < 0.2
    col = fill(r, im)

    def do(im):
        out = im.copy()
        if usefill:
            out.paste(col, (box[0], box[1], box[0] + pw, box[1] + ph), None if mask is None else W(mask))
        else:
            out.paste(W(piece), box, None if mask is None else W(mask))
        return out

    return ("paste", pm, (pw, ph), box, None if mask is None else mask.mode, usefill), do


# What follows a mode change, a palette operand or raw bilevel samples.
FOLLOWERS = [op_resize, op_reduce, op_thumb, op_transpose, op_rotate, op_crop, op_blur, op_point, op_point]


def then(r, im, srcs, desc, fn):
    """The step `fn` followed, in the same pipeline, by one or two others."""
    descs = [desc]
    fns = [fn]
    cur = fn(im)
    for _ in range(r.choice((1, 1, 2))):
        g = r.choice(FOLLOWERS + [op_composite])
        d, f = g(r, cur, srcs) if g is op_composite else g(r, cur)
        descs.append(d)
        fns.append(f)
        cur = f(cur)

    def do(im):
        for f in fns:
            im = f(im)
        return im

    return tuple(descs), do


TABLE3 = [(i % 7) / 6 for i in range(24)]
TABLE4 = [((i * 5) % 11) / 10 for i in range(32)]


def op_mode_change(r, im, srcs):
    """A Merge, a 3D table, a conversion, a palette remap and the like, then
    further operations in the same pipeline."""
    k = r.randrange(6)
    if k == 0:
        mode = r.choice(("LA", "La", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr", "HSV", "LAB", "PA"))
        extra = [source(r, "L", im.size) for _ in range(len(mode) - 1 if mode != "YCbCr" else 2)]
        srcs.extend(extra)
        desc, fn = ("merge", mode), lambda im: core.image_merge(mode, [W(im.convert("L"))] + [W(b) for b in extra])
    elif k == 1:
        target = r.choice(("RGB", "RGBA", "CMYK"))
        ch = 3 if target == "RGB" else r.choice((3, 4))
        table = TABLE3 if ch == 3 else TABLE4
        src_mode = r.choice(("RGB", "RGBA", "CMYK"))
        desc, fn = ("color3dlut", src_mode, target, ch), lambda im: im.convert(src_mode).color3dlut(
            (2, 2, 2), table, ch, target)
    elif k == 2:
        target = r.choice(MODES + ["L", "RGB", "RGBA", "CMYK", "P"])
        desc, fn = ("convert", target), lambda im: im.convert(target)
    elif k == 3:
        mapping = r.choice((list(range(255, -1, -1)), [r.randrange(256) for _ in range(r.choice((2, 16, 256)))]))
        grey = r.choice(("L", "P"))
        desc, fn = ("remap_palette", grey, len(mapping)), lambda im: im.convert(grey).remap_palette(mapping, None)
    elif k == 4:
        desc, fn = ("grayscale",), lambda im: core.ops_grayscale(im)
    else:
        alpha = source(r, "L", im.size)
        srcs.append(alpha)

        def do(im):
            out = im.copy()
            out.putalpha_input(W(alpha))
            return out

        desc, fn = ("putalpha",), do
    return then(r, im, srcs, desc, fn)


def palette_image(r, size, alpha=False):
    im = source(r, "PA" if alpha else "P", size)
    if r.random() < 0.3:
        im = Image.frombytes(im.mode, size, im.tobytes_unpacked())  # without a palette
    return im


def op_palette_operand(r, im, srcs):
    """A two-image operation whose other image is a palette image, on an
    image that is sometimes itself a remapped palette image."""
    pre = None
    if im.mode in ("L", "P") and r.random() < 0.5:
        mapping = r.choice((list(range(255, -1, -1)), [r.randrange(256) for _ in range(256)]))
        pre = ("remap", len(mapping))
        im0 = im

        def first(im):
            return im.remap_palette(mapping, None)
    else:
        im0 = im

        def first(im):
            return im
    other = palette_image(r, im.size, r.random() < 0.2)
    srcs.append(other)
    k = r.randrange(6)
    if k == 0:
        mask = source(r, r.choice(("1", "L", "LA", "RGBA")), im.size)
        srcs.append(mask)
        desc, fn = ("composite-P", mask.mode), lambda im: core.image_composite(first(im), other, mask)
    elif k == 1:
        mask = source(r, r.choice(("1", "L", "LA", "RGBA")), im.size)
        srcs.append(mask)
        desc, fn = ("composite-over-P", mask.mode), lambda im: core.image_composite(other, first(im), mask)
    elif k == 2:
        w, h = im.size
        piece = palette_image(r, (r.randrange(1, w + 3), r.randrange(1, h + 3)))
        box = (r.randrange(-piece.width, w + 1), r.randrange(-piece.height, h + 1))
        mask = None if r.random() < 0.5 else source(r, r.choice(("1", "L", "LA", "RGBA", "P")), piece.size)
        srcs.extend([piece, mask])

        def do(im):
            out = first(im).copy()
            out.paste(W(piece), box, None if mask is None else W(mask))
            return out

        desc, fn = ("paste-P", piece.size, box, None if mask is None else mask.mode), do
    elif k == 3:
        name = r.choice(("add_modulo", "darker", "difference", "lighter", "multiply", "screen", "subtract_modulo",
                         "logical_and", "logical_xor"))
        f = getattr(core, "chops_" + name)
        desc, fn = ("chops-P", name), lambda im: f(first(im), other)
    elif k == 4:
        a = r.choice((0.0, 0.5, 1.0))
        desc, fn = ("blend-P", a), lambda im: core.image_blend(first(im), other, a)
    else:
        sc, off = r.choice((1.0, 2.0)), r.choice((0, 9))
        desc, fn = ("add-P", sc, off), lambda im: core.chops_add(first(im), other, sc, off)
    desc = (pre,) + desc if pre else desc
    if r.random() < 0.5:
        return then(r, im0, srcs, desc, fn)
    return desc, fn


def op_raw_bilevel(r, im, srcs):
    """A "1" image with samples other than 0 and 255, then geometry and the
    like."""
    k = r.randrange(3)
    if k == 0:
        pts = [(r.randrange(im.width), r.randrange(im.height), r.randrange(1, 255)) for _ in range(r.randrange(1, 4))]

        def raw(im):
            out = im.convert("1") if im.mode != "1" else im.copy()
            for x, y, v in pts:
                out.putpixel_mode((x, y), v)
            return out

        desc = ("raw-1 putpixel", pts)
    elif k == 1:
        other = source(r, "1", im.size)
        srcs.append(other)

        def raw(im):
            return core.chops_subtract_modulo(im.convert("1") if im.mode != "1" else im, other)

        desc = ("raw-1 subtract_modulo",)
    else:
        values = [r.randrange(256) for _ in range(im.width * im.height)]

        def raw(im):
            out = im.convert("1") if im.mode != "1" else im.copy()
            out.putdata_formatted(values)
            return out

        desc = ("raw-1 putdata",)
    same = r.random() < 0.4
    f = r.choice((0, 1, 2, 3))
    if same:
        desc = desc + ("same-size resize", f)

        def fn(im):
            out = raw(im)
            return out.resize(out.size, f)

        if r.random() < 0.5:
            return desc, fn
        return then(r, im, srcs, desc, fn)
    return then(r, im, srcs, desc, raw)


GENERATORS = [op_resize, op_resize, op_reduce, op_thumb, op_transpose, op_rotate, op_transform, op_crop, op_blur,
              op_blur, op_point, op_point, op_convert, op_composite, op_mode_change, op_palette_operand,
              op_raw_bilevel]
# The generators that take the list of the case's sources.
WITH_SOURCES = (op_composite, op_mode_change, op_palette_operand, op_raw_bilevel)


def only(names):
    for name in core.available_backends():
        (core.enable_backend if name in names else core.disable_backend)(name)


def result(im):
    try:
        return ("ok", im.mode, im.size, im.tobytes_unpacked())
    except Exception as e:
        return ("err", type(e).__name__, str(e))


def build(seed, mode=None, size=None, nops=None, generators=GENERATORS):
    r = random.Random(seed)
    mode = mode or r.choice(MODES + BYTE_MODES * 3)
    size = size or r.choice(SIZES)
    base = source(r, mode, size)
    steps = []
    srcs = []
    im = base
    for _ in range(nops or r.randrange(1, 4)):
        g = r.choice(generators)
        try:
            desc, fn = g(r, im, srcs) if g in WITH_SOURCES else g(r, im)
            im = fn(im)
        except Exception as e:
            steps.append(("build-error " + type(e).__name__ + ": " + str(e)[:60], None))
            break
        steps.append((desc, fn))
    return base, steps


def run(seed, configs, nops, sizes):
    base, steps = build(seed, nops=nops, size=random.Random(seed).choice(sizes))
    descs = [s[0] for s in steps]

    def make():
        im = base.copy()
        for s in steps:
            if s[1] is None:
                break
            im = s[1](im)
        return im

    outs = []
    core.take_pipeline_telemetry()
    for cfg in configs:
        only(cfg)
        try:
            im = make()
        except Exception as e:
            outs.append(("build-err", type(e).__name__, str(e)))
            continue
        outs.append(result(im))
        rec = core.take_pipeline_telemetry()
        if rec:
            k = "/".join(cfg) + "->" + str(rec.get("actual_backend"))
            BACK[k] = BACK.get(k, 0) + 1
    return base, descs, outs


FONTS = sorted(glob.glob(os.path.join(os.environ.get("MAVREL_TEST_FONTS", ""), "*.*"))) + [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf",
    "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
]
TEXTS = ["A", "Hi", "gjÅ", "The quick brown fox", "0123456789", "a\nb c", "\u00e9\u00df\u0141", " ", "ffi fl", "\U0001F600x",
         "W" * 40, "iiiiiii", "\u4e2d\u6587"]


def text_case(seed):
    r = random.Random(seed)
    path = r.choice(FONTS)
    size = r.choice((1, 2, 3, 7, 9.5, 13, 16, 17, 31, 33, 48.3, 64, 65, 100))
    try:
        f = ImageFont.truetype(path, size)
    except Exception:
        return None
    text = r.choice(TEXTS)
    sw = r.choice((0, 0, 0.5, 1, 2, 2.7, 5))
    kind = r.randrange(3)
    mode = r.choice(("L", "1", "RGBA", "RGB", "LA", "P"))
    anchor = r.choice((None, None, "la", "mm", "rs", "ls", "md"))
    if "\n" in text and anchor and anchor[1] in "sd":
        anchor = None
    w, h = r.choice([(1, 1), (7, 3), (257, 5), (15, 16), (17, 31), (33, 64), (65, 65), (200, 80)])
    xy = (r.uniform(-5, w), r.uniform(-5, h))
    fill = r.choice((255, (10, 200, 30), (1, 2, 3, 128), 0))
    desc = (path.split("/")[-1], size, text, sw, kind, mode, anchor, (w, h), xy, fill)

    def make():
        if kind == 0:
            im, off = f.render_with_options(text, stroke_width=sw, anchor=anchor, mode=r2mode(mode))
            return (im.mode, im.size, im.tobytes_unpacked(), off) if im is not None else None
        if kind == 1:
            m, off = f.getmask2_image_with_options(text, stroke_width=sw, anchor=anchor)
            return (m.mode, m.size, m.tobytes_unpacked(), off)
        base = Image.frombytes(mode if mode != "P" else "L", (w, h), bytes(((i * 37) % 251) for i in range(
            w * h * {"L": 1, "1": 1, "RGBA": 4, "RGB": 3, "LA": 2, "P": 1}[mode])) if mode != "1" else
            bytes(255 if (i * 7) % 3 else 0 for i in range(w * h)))
        base = core.ops_flip(core.ops_mirror(base))  # pending operations under the text
        d = ImageDraw(base)
        fl = fill
        if mode in ("L", "1", "P") and isinstance(fl, tuple):
            fl = fl[0]
        if mode == "LA" and isinstance(fl, tuple):
            fl = fl[:2]
        d.text(xy, text, fill=fl, font=f, stroke_width=sw, anchor=anchor)
        out = d.image
        return (out.mode, out.size, out.tobytes_unpacked())

    return desc, make


def r2mode(mode):
    return {"L": "L", "1": "1", "RGBA": "RGBA"}.get(mode, "L")


BACK = {}


# Reads in the middle of a pipeline. What is read of a lazy image (its size,
# mode, bands, or pixels, which then stay as the start of what follows) must
# change neither the result nor, on any back end, the value read.
READS = [
    ("size", lambda im: im.size),
    ("mode", lambda im: im.mode),
    ("width", lambda im: im.width),
    ("height", lambda im: im.height),
    ("getbands", lambda im: im.getbands()),
    ("extrema", lambda im: im.getextrema_formatted()),
    ("bbox", lambda im: im.getbbox(False)),
    ("pixel", lambda im: im.getpixel_formatted((0, 0))),
    ("bytes", lambda im: hashlib.sha1(im.tobytes_unpacked()).hexdigest()),
]


# The operations that take a fill or a second image in the image's mode come
# twice as often: they see what mode the pixels read before them were left in.
READ_GENERATORS = GENERATORS + [op_rotate, op_transform, op_point, op_composite]


def reads_case(seed, nops, sizes):
    r = random.Random("reads %d" % seed)
    # Every mode alike: the modes of two bands are as likely as those of one.
    base, steps = build(seed, mode=r.choice(MODES), size=r.choice(sizes), nops=nops or r.randrange(2, 4),
                        generators=READ_GENERATORS)
    reads = [[r.randrange(len(READS)) for _ in range(r.choice((0, 1, 1, 2)))] for _ in range(len(steps) + 1)]
    if not any(reads):
        reads[r.randrange(len(reads))].append(0)
    descs = []
    for i, s in enumerate(steps):
        descs += ["read " + READS[k][0] for k in reads[i]] + [s[0]]
    descs += ["read " + READS[k][0] for k in reads[len(steps)]]

    def make(with_reads):
        seen = []
        im = base.copy()
        for i, s in enumerate(steps + [(None, None)]):
            for k in reads[i] if with_reads else ():
                try:
                    seen.append(READS[k][1](im))
                except Exception as e:
                    seen.append(("err", type(e).__name__, str(e)))
            if s[1] is None:
                break
            im = s[1](im)
        return im, seen

    return base, descs, make


def run_reads(seed, configs, nops, sizes):
    base, descs, make = reads_case(seed, nops, sizes)
    outs = []
    for cfg in configs:
        only(cfg)
        for with_reads in (False, True):
            try:
                im, seen = make(with_reads)
                outs.append((result(im), seen))
            except Exception as e:
                outs.append((("build-err", type(e).__name__, str(e)), []))
    want = outs[0][0]
    names = [(cfg, w) for cfg in configs for w in ("without reads", "with reads")]
    for (cfg, w), o in zip(names, outs):
        # The reads compare as text: a NaN read is not equal to itself.
        if o[0] != want or (w == "with reads" and repr(o[1]) != repr(outs[1][1])):
            return base, descs, (cfg, w), (want, outs[1][1]), o
    return base, descs, None, None, None


# Random effects followed by operations a back end may refuse. The effects
# draw from one generator per process that nothing resets, so each
# configuration runs the same cases in the same order in a process of its
# own, and a spread of a fixed image after each case shows what was drawn.
EFFECT_MODES = ["L", "LA", "La", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "1", "P", "I", "F", "I;16"]
EFFECT_SIZES = [(1, 1), (6, 4), (7, 3), (9, 1), (16, 3), (17, 17), (33, 2), (65, 17), (257, 5)]
# Operations with parameters of their own, drawn on the source image.
EFFECT_OPS = [op_transpose, op_blur, op_point, op_point, op_convert, op_resize, op_crop, op_rotate]


def refused_step(r):
    k = r.randrange(5)
    if k == 0:
        f = r.choice((0.5, -0.5, 1.6, 0.0))
        return ("color", f), lambda im: im.enhance_color(f)
    if k == 1:
        f = r.choice((2.2, 0.3, 1e39, -1e39))
        return ("sharpness", f), lambda im: im.enhance_sharpness(f)
    if k == 2:
        f = r.choice((1.1, 0.5, 1e39))
        return ("contrast", f), lambda im: im.enhance_contrast(f)
    if k == 3:
        a, seed = r.choice((0.25, 0.5, 1.5)), r.randrange(1 << 30)

        def blend(im):
            other = source(random.Random(seed), im.mode, im.size) if im.mode in BPP else im.copy()
            return core.image_blend(im, other, a)

        return ("blend", a), blend
    rad, pc, th = r.choice((1, 2, 3.5)), r.choice((50, 150)), r.choice((0, 3))
    return ("unsharp", rad, pc, th), lambda im: im.unsharp_mask(rad, pc, th)


def effect_step(r):
    d = r.randrange(6)
    return ("spread", d), lambda im: im.effect_spread(d)


def effect_case(seed):
    r = random.Random("effects %d" % seed)
    size = r.choice(EFFECT_SIZES)
    if r.random() < 0.2:
        sigma = r.choice((0.0, 1.0, 20.0, 128.0))
        target = r.choice(("L", "L", "RGB", "RGBA", "I"))
        base = None
        start = ("noise", size, sigma, target)
    else:
        base = source(r, r.choice(EFFECT_MODES), size)
        start = (base.mode, size)
    steps = []
    if base is not None and r.random() < 0.4:
        steps.append(r.choice(EFFECT_OPS)(r, base))
    steps.append(effect_step(r))
    for _ in range(r.randrange(1, 3)):
        k = r.random()
        if k < 0.6:
            steps.append(refused_step(r))
        elif k < 0.8:
            steps.append(effect_step(r))
        elif base is not None:
            steps.append(r.choice(EFFECT_OPS)(r, base))

    def make():
        if base is None:
            im = Image.effect_noise_from_size(size, sigma)
            if target != "L":
                im = im.convert(target)
        else:
            im = base.copy()
        for _, fn in steps:
            im = fn(im)
        return im

    return start, [s[0] for s in steps], make


def effects_worker(cfg):
    """Runs the effect cases whose seeds arrive on stdin, one line of digests
    out for each, on the back ends named."""
    only(tuple(cfg.split(",")))
    probe = Image.frombytes("L", (5, 3), bytes(range(0, 150, 10)))
    for line in sys.stdin:
        seed = int(line)
        try:
            out = result(effect_case(seed)[2]())
        except Exception as e:
            out = ("build-err", type(e).__name__, str(e))
        after = probe.effect_spread(2).tobytes_unpacked()
        print(seed, hashlib.sha1(repr(out).encode()).hexdigest()[:16], hashlib.sha1(after).hexdigest()[:16],
              repr(out[:3] if out[0] == "ok" else out).replace("\n", " "), flush=True)


class EffectWorkers:
    def __init__(self, configs):
        self.configs = configs
        self.procs = []
        self.start()

    def start(self):
        self.stop()
        self.procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--effects-worker", ",".join(c)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                      for c in self.configs]

    def stop(self):
        for p in self.procs:
            p.stdin.close()
            p.wait()
        self.procs = []

    def run(self, seed):
        for p in self.procs:
            p.stdin.write("%d\n" % seed)
            p.stdin.flush()
        return [p.stdout.readline().rstrip("\n").split(" ", 3) for p in self.procs]


def run_effects(a, configs):
    """Effect cases from a.seed on; after a difference every worker starts
    afresh, so that one difference is not followed by all later ones."""
    workers = EffectWorkers(configs)
    end = time.time() + a.seconds
    seed = a.seed
    n = bad = 0
    try:
        while True:
            lines = workers.run(seed)
            n += 1
            want = lines[0]
            for cfg, got in zip(configs[1:], lines[1:]):
                if got[:3] != want[:3]:
                    bad += 1
                    start, descs, _ = effect_case(seed)
                    print("DIFF effects seed", seed, start, descs, cfg, "cpu:", want[1:], "got:", got[1:], flush=True)
                    workers.start()
                    break
            seed += 1
            if (a.count and n >= a.count) or (not a.count and time.time() >= end):
                break
    finally:
        workers.stop()
    print("done", n, "effect cases", bad, "differences, seeds", a.seed, "to", seed - 1, flush=True)
    return bad


def run_reads_shape(a, configs, sizes):
    end = time.time() + a.seconds
    seed = a.seed
    n = bad = 0
    while True:
        try:
            base, descs, which, want, got = run_reads(seed, configs, a.ops or None, sizes)
        except Exception:
            print("HARNESS", seed, traceback.format_exc(), flush=True)
            bad += 1
            which = None
        n += 1
        if which is not None:
            bad += 1

            def short(x):
                return x if x[0] != "ok" else x[:3] + (len(x[3]),)
            print("DIFF reads seed", seed, base.mode, base.size, descs, which, "cpu:", short(want[0]), want[1],
                  "got:", short(got[0]), got[1], flush=True)
        seed += 1
        if (a.count and n >= a.count) or (not a.count and time.time() >= end):
            break
    print("done", n, "read cases", bad, "differences, seeds", a.seed, "to", seed - 1, flush=True)
    return bad


# One-band images wider than a byte through the operations that must keep
# their samples whole: every result of a 16-bit or 32-bit mode has that
# mode's storage (its bytes as long as the mode says, and a conversion to
# "I" where the source has one), and its bytes are the CPU's. After a
# spread, which draws other numbers on each configuration, only the mode,
# size and storage are compared.
WIDE_MODES = ["I;16", "I;16B", "I;16L", "I", "F"]


def wide_step(r, im):
    mode = im.mode
    k = r.randrange(14)
    if k == 0:
        f = r.choice((0.0, 0.5, 1.0, 2.0, 1e39))
        return ("brightness", f), lambda im: im.enhance_brightness(f)
    if k == 1:
        f = r.choice((0.3, 1.0, 2.2, -1.0))
        return ("sharpness", f), lambda im: im.enhance_sharpness(f)
    if k == 2:
        d = r.randrange(4)
        return ("spread", d), lambda im: im.effect_spread(d)
    if k == 3:
        b, col = r.choice((0, 1, 3)), fill(r, im)
        return ("expand", b, col), lambda im: core.ops_expand(im, b, col)
    if k == 4:
        size, f, col = rsize(r, im), r.choice((0, 1, 2, 3)), r.choice((None, fill(r, im)))
        c = (r.choice((0.0, 0.5, 1.0)), r.choice((0.0, 0.5, 1.0)))
        return ("pad", size, f, col, c), lambda im: core.ops_pad(im, size, f, col, c)
    if k == 5:
        size, f, bleed = rsize(r, im), r.choice((0, 1, 2, 3, 4, 5)), r.choice((0.0, 0.1))
        c = (r.choice((0.0, 0.5, 1.0)), r.choice((0.0, 0.5, 1.0)))
        return ("fit", size, f, bleed, c), lambda im: core.ops_fit(im, size, f, bleed, c)
    if k == 6:
        n = r.choice((3, 5))
        return ("mode_filter", n), lambda im: im.mode_filter(n)
    if k == 7:
        fn = r.choice((core.ops_invert, core.chops_invert))
        return ("invert", fn.__name__), fn
    if k == 8:
        other = source(r, mode, im.size)
        mask = source(r, r.choice(("1", "L", "RGBA")), im.size)
        return ("composite", mask.mode), lambda im: core.image_composite(im, other, mask)
    if k == 9:
        w, h = im.size
        pw, ph = r.randrange(1, w + 3), r.randrange(1, h + 3)
        piece = source(r, mode, (pw, ph))
        mask = source(r, r.choice(("1", "L", "LA", "RGBA", "RGBa")), (pw, ph)) if r.random() < 0.8 else None
        box = (r.randrange(-pw, w + 1), r.randrange(-ph, h + 1))
        col = fill(r, im) if r.random() < 0.3 else None

        def do(im):
            out = im.copy()
            m = None if mask is None else W(mask)
            if col is not None:
                out.paste(col, (box[0], box[1], box[0] + pw, box[1] + ph), m)
            else:
                out.paste(W(piece), box, m)
            return out

        return ("paste", (pw, ph), box, None if mask is None else mask.mode, col), do
    return r.choice((op_resize, op_transpose, op_rotate, op_crop))(r, im)


def wide_storage_fault(base, im):
    """What is wrong with the storage of a result, or None."""
    try:
        data = im.tobytes_unpacked()
    except Exception as e:
        return "bytes: %s: %s" % (type(e).__name__, e)
    w, h = im.size
    if im.mode in BPP and len(data) != BPP[im.mode] * w * h:
        return "%d bytes for %s %dx%d" % (len(data), im.mode, w, h)
    try:
        base.convert("I")
    except Exception:
        return None
    try:
        if len(im.convert("I").tobytes_unpacked()) != 4 * w * h:
            return "convert to I of another length"
    except Exception as e:
        return "convert to I: %s: %s" % (type(e).__name__, e)
    return None


def wide_case(seed, sizes):
    r = random.Random("wide %d" % seed)
    base = source(r, r.choice(WIDE_MODES), r.choice(sizes))
    steps = []
    im = base
    for _ in range(r.randrange(1, 4)):
        desc, fn = wide_step(r, im)
        try:
            im = fn(im)
        except Exception as e:
            steps.append((desc + ("raises " + type(e).__name__,), fn))
            break
        steps.append((desc, fn))

    def make():
        im = base.copy()
        for _, fn in steps:
            im = fn(im)
        return im

    return base, [d for d, _ in steps], make


def run_wide(a, configs, sizes):
    end = time.time() + a.seconds
    seed = a.seed
    n = bad = 0
    while True:
        try:
            base, descs, make = wide_case(seed, sizes)
            outs, faults = [], []
            for cfg in configs:
                only(cfg)
                try:
                    im = make()
                    outs.append(result(im))
                    faults.append(wide_storage_fault(base, im))
                except Exception as e:
                    outs.append(("build-err", type(e).__name__, str(e)))
                    faults.append(None)
        except Exception:
            print("HARNESS", seed, traceback.format_exc(), flush=True)
            bad += 1
            seed += 1
            continue
        n += 1
        drawn = any(d[0] == "spread" for d in descs)

        def short(x):
            return x if x[0] != "ok" else x[:3] + (len(x[3]),)
        for cfg, o, fault in zip(configs, outs, faults):
            if fault:
                bad += 1
                print("DIFF wide storage seed", seed, base.mode, base.size, descs, cfg, fault, flush=True)
                break
            if cfg is not configs[0] and (short(o) != short(outs[0]) if drawn else o != outs[0]):
                bad += 1
                print("DIFF wide seed", seed, base.mode, base.size, descs, cfg, short(outs[0]), short(o), flush=True)
                break
        seed += 1
        if (a.count and n >= a.count) or (not a.count and time.time() >= end):
            break
    print("done", n, "wide cases", bad, "differences, seeds", a.seed, "to", seed - 1, flush=True)
    return bad


# The bounded run of ./scripts/test: fixed seeds of every shape, a minute or
# two on two processors, with every back end there is.
BOUNDED = [
    (["--count", "3000"], "general"),
    (["--count", "1200", "--shape", "reads"], "reads"),
    (["--count", "800", "--shape", "effects"], "effects"),
    (["--count", "150", "--effects"], "operand effects"),
    (["--count", "600", "--shape", "wide"], "wide"),
]


def bounded():
    gpu = ["--gpu"] if "gpu" in core.available_backends() else []
    failed = []
    for args, name in BOUNDED:
        t = time.time()
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--seed", "1"] + gpu + args,
                              capture_output=True, text=True)
        lines = [x for x in done.stdout.splitlines() if x.startswith(("DIFF", "HARNESS", "done"))]
        print("%s (%.0f s):" % (name, time.time() - t), *lines, sep="\n  ", flush=True)
        if done.returncode != 0 or any(x.startswith(("DIFF", "HARNESS")) for x in lines):
            failed.append(name)
            sys.stdout.write(done.stderr[-4000:])
    if failed:
        print("differences in", ", ".join(failed), flush=True)
    return 1 if failed else 0


# --- Random effects inside lazy operands -----------------------------------
# The effect generator is one per process and never reseeded, so these cases
# run in one worker process per set of back ends, every worker given the same
# cases in the same order: while every back end draws as the CPU does, the
# workers stay in step. After each case a worker draws a small noise image on
# the CPU alone, which shows where its generator stands, so that a back end
# that draws more or less than the CPU is caught at the case that did it.

EFFECT_MODES = ["L", "L", "LA", "RGB", "RGB", "RGBA", "RGBA", "1", "P", "CMYK"]
CHOPS = ("add_modulo", "darker", "difference", "lighter", "multiply", "screen", "subtract_modulo")


def effect_source(r, mode, size):
    """A lazy image of `mode` and `size` holding a random effect: a spread of
    a new image, or noise from the size converted to the mode."""
    if r.random() < 0.6:
        d = r.choice((1, 2, 3, 5, 9))
        base = source(r, mode, size)
        after = r.choice((None, None, "invert", "flip"))

        def make():
            x = base.effect_spread(d)
            if after == "invert":
                x = core.ops_invert(x)
            elif after == "flip":
                x = core.ops_flip(x)
            return x

        return ("spread", d, after), make
    sigma = r.choice((1.0, 30.0, 100.0))

    def make():
        x = Image.effect_noise_from_size(size, sigma)
        return x if mode == "L" else x.convert(mode)

    return ("noise", sigma), make


def operand_effect_case(seed):
    """The description of a case and a function that builds its image."""
    r = random.Random(seed)
    mode = r.choice(EFFECT_MODES)
    size = r.choice(SIZES)
    base = source(r, mode, size)
    lead = r.choice((None, 1, 2, 3, 7)) if r.random() < 0.8 else None
    own = r.random() < 0.4  # the operand derives from the image itself
    tmethod = r.randrange(7)
    odesc, other = effect_source(r, mode, size)
    k = r.randrange(6)
    name = r.choice(CHOPS)
    sc, off = r.choice((1.0, 2.0, 0.5)), r.choice((0, 10))
    mask_mode = r.choice(("1", "L", "RGBA"))
    mdesc, mask_other = effect_source(r, "L" if mask_mode != "RGBA" else "RGBA", size)
    box = (r.randrange(-2, size[0]), r.randrange(-2, size[1]))
    tail = r.choice((None, None, "spread", "transpose", "blur", "invert"))
    tail_d = r.choice((1, 2, 4))

    def make():
        x = base.effect_spread(lead) if lead is not None else base
        if own and size[0] == size[1]:
            y = x.transpose(tmethod)
        elif own:
            y = x.transpose(r2(tmethod))
        else:
            y = other()
        if k == 0:
            out = getattr(core, "chops_" + name)(x, y)
        elif k == 1:
            out = (core.chops_add if sc != 0.5 else core.chops_subtract)(x, y, sc, off)
        elif k == 2:
            out = core.image_blend(x, y, 0.5)
        elif k == 3:
            m = mask_other()
            out = core.image_composite(x, y, m if mask_mode != "1" else m.convert("1"))
        elif k == 4:
            out = x.copy()
            out.paste(W(y.crop((0, 0, max(1, size[0] // 2), max(1, size[1] // 2)))), box,
                      W(mask_other().crop((0, 0, max(1, size[0] // 2), max(1, size[1] // 2))).convert("L")))
        else:
            out = core.image_merge("RGB", [W(x.convert("L")), W(y.convert("L")), W(mask_other().convert("L"))])
        if tail == "spread":
            out = out.effect_spread(tail_d)
        elif tail == "transpose":
            out = out.transpose(1)
        elif tail == "blur":
            out = out.box_blur(1)
        elif tail == "invert":
            out = core.ops_invert(out)
        return out

    desc = (mode, size, ("lead spread", lead), "own" if own else odesc,
            ["chops " + name, "add/sub", "blend", "composite", "paste", "merge"][k], mdesc, tail)
    return desc, make


def r2(method):
    """A transpose that keeps a non-square size."""
    return method if method in (0, 1, 3) else 3


def operand_effect_worker(names):
    """Runs the cases whose seeds arrive on stdin, one line of result each."""
    core.set_pipeline_telemetry(True)
    for line in sys.stdin:
        seed = int(line)
        only(names)
        core.take_pipeline_telemetry()
        try:
            im = operand_effect_case(seed)[1]()
            out = ("ok", im.mode, im.size, hashlib.sha1(im.tobytes_unpacked()).hexdigest()[:16])
        except Exception as e:
            out = ("err", type(e).__name__, str(e))
        rec = core.take_pipeline_telemetry()
        only(("cpu",))
        probe = Image.effect_noise_from_size((8, 1), 100.0).tobytes_unpacked().hex()
        print(repr((out, probe, rec.get("actual_backend") if rec else None)), flush=True)


def operand_effect_lane(a, configs):
    import subprocess

    def start():
        return [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", ",".join(cfg)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for cfg in configs]

    def stop(workers):
        for w in workers:
            w.stdin.close()
            w.wait()

    workers = start()
    end = time.time() + a.seconds
    seed = a.seed
    n = bad = 0
    while True:
        for w in workers:
            w.stdin.write("%d\n" % seed)
            w.stdin.flush()
        outs = [eval(w.stdout.readline() or "('worker ended',)") for w in workers]
        n += 1
        for cfg, o in zip(configs, outs):
            if len(o) == 3 and o[2]:
                k = "/".join(cfg) + "->" + o[2]
                BACK[k] = BACK.get(k, 0) + 1
        if any(o[:2] != outs[0][:2] for o in outs[1:]):
            bad += 1
            i = next(i for i, o in enumerate(outs) if o[:2] != outs[0][:2])
            print("DIFF seed", seed, operand_effect_case(seed)[0], configs[i], outs[0][:2], outs[i][:2], flush=True)
            # Workers whose generators went apart start again from one state.
            stop(workers)
            workers = start()
        seed += 1
        if (a.count and n >= a.count) or (not a.count and time.time() >= end):
            break
    stop(workers)
    for k, v in sorted(BACK.items()):
        print("  routed", v, k)
    print("done", n, "effect cases", bad, "differences, seeds", a.seed, "to", seed - 1, flush=True)
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=0, help="stop after this many cases")
    ap.add_argument("--ops", type=int, default=0, help="operations a pipeline (default 1 to 3)")
    ap.add_argument("--gpu", action="store_true", help="also GPU alone and all three back ends")
    ap.add_argument("--fonts", action="store_true", help="text renders instead of pipelines")
    ap.add_argument("--large", action="store_true", help="images large enough for the pool")
    ap.add_argument("--digests", action="store_true")
    ap.add_argument("--shape", choices=("general", "reads", "effects", "wide"), default="general",
                    help="reads: accessors read between the operations; effects: random effects before refusals; "
                         "wide: 16-bit and 32-bit images, their storage checked")
    ap.add_argument("--bounded", action="store_true", help="the fixed run of ./scripts/test")
    ap.add_argument("--effects-worker", metavar="BACKENDS", help=argparse.SUPPRESS)
    ap.add_argument("--effects", action="store_true",
                    help="random effects inside lazy operands, each set of back ends in a worker process of its own")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.bounded:
        return bounded()
    if a.effects_worker:
        return effects_worker(a.effects_worker)
    if a.worker:
        operand_effect_worker(tuple(a.worker.split(",")))
        return
    configs = [("cpu",), ("cpu", "simd")] + ([("gpu",), ("cpu", "simd", "gpu")] if a.gpu else [])
    if a.effects:
        return operand_effect_lane(a, configs)
    sizes = LARGE_SIZES if a.large else SIZES
    if a.shape == "effects":
        return 1 if run_effects(a, configs) else 0
    if a.shape == "reads":
        return 1 if run_reads_shape(a, configs, sizes) else 0
    if a.shape == "wide":
        return 1 if run_wide(a, configs, sizes) else 0
    core.set_pipeline_telemetry(True)
    end = time.time() + a.seconds
    seed = a.seed
    n = bad = 0
    while True:
        if a.fonts:
            case = text_case(seed)
            if case is None:
                seed += 1
                continue
            descs, make = case
            outs = []
            for cfg in configs:
                only(cfg)
                try:
                    outs.append(("ok", make()))
                except Exception as e:
                    outs.append(("err", type(e).__name__, str(e)))
            source = ""
        else:
            try:
                base, descs, outs = run(seed, configs, a.ops or None, sizes)
            except Exception:
                print("HARNESS", seed, traceback.format_exc(), flush=True)
                seed += 1
                continue
            source = "%s %s" % (base.mode, base.size)
        n += 1
        if a.digests:
            print("DIGEST", seed, [hashlib.sha1(repr(o).encode()).hexdigest()[:12] for o in outs], flush=True)
        for cfg, o in zip(configs[1:], outs[1:]):
            if o != outs[0]:
                bad += 1

                def short(x):
                    return x if x[0] != "ok" or a.fonts else x[:3] + (len(x[3]),)
                print("DIFF seed", seed, source, descs, cfg, short(outs[0]), short(o), flush=True)
                break
        seed += 1
        if (a.count and n >= a.count) or (not a.count and time.time() >= end):
            break
    for k, v in sorted(BACK.items()):
        print("  routed", v, k)
    print("done", n, "cases", bad, "differences, seeds", a.seed, "to", seed - 1, flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
