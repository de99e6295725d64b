"""The demo job: one realistic run of the whole library through the Python
module _core_parallel, on a picture it makes itself (gradients, shapes and
text; nothing is downloaded).

It saves the picture in every format the module writes and opens each file
again (size on disk, exact or PSNR), runs the operations of the library on
it (geometry, filters, tonal and channel operations, compositing, drawing,
text), lays every result out as a labelled tile of a contact sheet
(<out>/contact-sheet.png, labelled with the module's own bitmap font) and
prints a table: step, mode and size of the result, time on all workers and
on one worker, and the back end that ran it.

The one-worker times come from a second run of the same steps in a child
process with MAVREL_NUM_THREADS=1 (the worker count is read once per
process); its results must be byte for byte those of the first run.

Run by ./scripts/demo after the build, with the build's python/ directory on
sys.path. A step that fails prints its name and error, and the demo exits
with status 1.

Adding a step: write a function of the run's context that returns the
result image (or an Outcome with a note), under @step(group, label). Steps
run in the order they are defined.
"""
import argparse
import hashlib
import json
import math
import os
import subprocess
import sys
import tempfile
import time
import traceback

import _core_parallel as core
from _core_parallel import Image, ImageDraw, KvxFont, Outline

# Resampling filters and transpose methods by their numbers in the module.
NEAREST, LANCZOS, BILINEAR, BICUBIC, BOX, HAMMING = 0, 1, 2, 3, 4, 5
FILTERS = [("nearest", NEAREST), ("box", BOX), ("bilinear", BILINEAR), ("hamming", HAMMING),
           ("bicubic", BICUBIC), ("lanczos", LANCZOS)]
FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, ROTATE_180, ROTATE_270, TRANSPOSE, TRANSVERSE = range(7)
# Transform methods.
AFFINE, EXTENT, PERSPECTIVE, QUAD, MESH = range(5)

DEFAULT_SIZE = (2400, 1600)
SOURCE = "source: picture"


class Held:
    """Stands for an image of the Python package, which carries its Image
    in `im`: the form in which some module functions take their images."""

    def __init__(self, im):
        self.im = im


class Outcome:
    """A step's result image, with a note for the table computed after the
    step's time was taken (file sizes, exactness, PSNR)."""

    def __init__(self, image, note=None):
        self.image = image
        self.note = note


class Step:
    def __init__(self, group, label, run):
        self.group, self.label, self.run = group, label, run

    @property
    def name(self):
        return f"{self.group}: {self.label}"


STEPS = []


def step(group, label):
    def register(fn):
        STEPS.append(Step(group, label, fn))
        return fn
    return register


class Context:
    """What every step reads: the source picture (loaded), its size, the
    output folder, and a few shared inputs made once."""

    def __init__(self, size, out):
        self.size = size
        self.out = out
        self.font = KvxFont.load_default()
        self.src = None


# ---------------------------------------------------------------------------
# Helpers

def loaded(im):
    """Evaluates a lazy image's pending operations and returns it."""
    im.load()
    return im


def scaled(size, fx, fy=None):
    fy = fx if fy is None else fy
    return max(1, round(size[0] * fx)), max(1, round(size[1] * fy))


def text_mask(font, text, scale=1):
    """The text in the bitmap font as a mode "1" mask, enlarged by a whole
    factor (nearest neighbour keeps the font's pixels square)."""
    mask = font.getmask(text)
    if scale > 1 and mask.size[0] > 0:
        mask = mask.resize((mask.size[0] * scale, mask.size[1] * scale), NEAREST)
    return mask


def mean_squared_error(a, b):
    """Over every sample of two images of one mode and size, through the
    module's own difference and statistics."""
    stat = core.chops_difference(a, b).stat_formatted()
    count = sum(stat["count"])
    return sum(stat["sum2"]) / count if count else 0.0


def fidelity(back, reference):
    """'exact', or the PSNR of the reopened picture against the one saved."""
    if back.mode != reference.mode:
        back = back.convert(reference.mode)
    if back.size != reference.size:
        return f"size {back.size} differs"
    if back.tobytes_unpacked() == reference.tobytes_unpacked():
        return "exact"
    mse = mean_squared_error(back, reference)
    return f"PSNR {10 * math.log10(255 * 255 / mse):.1f} dB"


def save_and_reopen(ctx, name, image=None):
    """Saves the picture (or `image`) as <out>/<name> and opens it again,
    loaded; the note gives the file's size and the round trip's fidelity."""
    image = ctx.src if image is None else image
    path = os.path.join(ctx.out, name)
    image.save(path, None)
    back = loaded(Image.open(path))

    def note():
        return f"{os.path.getsize(path):,} bytes, {back.format}, {fidelity(back, image)}"
    return Outcome(back, note)


# ---------------------------------------------------------------------------
# The source picture: gradients in every channel, shapes, text

def make_source(size, font):
    w, h = size
    linear = core.image_linear_gradient("L")            # 256 x 256, black at the top
    radial = core.image_radial_gradient("L")            # 256 x 256, black in the middle
    red = linear.transpose(ROTATE_90).resize(size, BICUBIC)
    green = radial.resize(size, BICUBIC)
    blue = linear.resize(size, BICUBIC)
    picture = core.image_merge("RGB", [Held(red), Held(core.ops_invert(green)), Held(blue)])
    draw = ImageDraw(loaded(picture))
    u = max(1, min(w, h) // 40)                         # one unit of the layout
    draw.rectangle((2 * u, 2 * u, 12 * u, 10 * u), (250, 250, 250), (20, 20, 20), max(1, u // 3))
    draw.ellipse((14 * u, 2 * u, 26 * u, 12 * u), (230, 40, 40), (255, 255, 255), max(1, u // 4))
    draw.regular_polygon((33 * u, 8 * u, 6 * u), 6, 15, (40, 200, 90), (0, 0, 0), max(1, u // 4))
    draw.pieslice((40 * u, 2 * u, 52 * u, 14 * u), 30, 300, (250, 200, 30), None, 1)
    draw.rounded_rectangle((2 * u, 24 * u, 22 * u, 36 * u), 2 * u, (30, 60, 200), (250, 250, 250), max(1, u // 4))
    draw.polygon([(26 * u, 36 * u), (36 * u, 22 * u), (46 * u, 36 * u)], (160, 40, 200), (255, 255, 255),
                 max(1, u // 4))
    for k in range(8):
        draw.line([(2 * u, (14 + k) * u), (w - 2 * u, (18 + k) * u)], (255 - 30 * k, 30 * k, 128),
                  max(1, u // 3))
    title = text_mask(font, "Mavrel demo", max(1, u // 2))
    draw.bitmap((w - title.size[0] - 2 * u, h - title.size[1] - 2 * u), title, (255, 255, 255))
    small = text_mask(font, f"{w} x {h} pixels, made by the module itself", max(1, u // 6))
    draw.bitmap((2 * u, h - small.size[1] - u), small, (0, 0, 0))
    return loaded(draw.image)


# ---------------------------------------------------------------------------
# Files: every format the module writes, saved and opened again. The module
# saves each format with its default options (JPEG baseline, TIFF without
# compression, WebP lossy, GIF one frame, ICO one PNG entry).

@step("files", "PNG")
def file_png(ctx):
    return save_and_reopen(ctx, "demo.png")


@step("files", "JPEG")
def file_jpeg(ctx):
    return save_and_reopen(ctx, "demo.jpg")


@step("files", "BMP")
def file_bmp(ctx):
    return save_and_reopen(ctx, "demo.bmp")


@step("files", "TIFF")
def file_tiff(ctx):
    return save_and_reopen(ctx, "demo.tif")


@step("files", "GIF")
def file_gif(ctx):
    return save_and_reopen(ctx, "demo.gif")


@step("files", "WebP")
def file_webp(ctx):
    return save_and_reopen(ctx, "demo.webp")


@step("files", "ICO 256")
def file_ico(ctx):
    # Icon entries are at most 256 x 256 pixels.
    icon = ctx.src.copy()
    icon.thumbnail((256, 256), LANCZOS)
    return save_and_reopen(ctx, "demo.ico", icon)


@step("files", "PNG of L")
def file_png_grey(ctx):
    return save_and_reopen(ctx, "demo-grey.png", loaded(ctx.src.convert("L")))


@step("files", "PNG of RGBA")
def file_png_rgba(ctx):
    rgba = ctx.src.convert("RGBA")
    rgba.putalpha_input(Held(core.image_radial_gradient("L").resize(ctx.size, BILINEAR)))
    return save_and_reopen(ctx, "demo-alpha.png", loaded(rgba))


# ---------------------------------------------------------------------------
# Geometry

for _label, _filter in FILTERS:
    def _resize(ctx, f=_filter):
        return ctx.src.resize(scaled(ctx.size, 0.3), f)
    step("resize", _label)(_resize)


@step("resize", "up x2 bicubic (crop)")
def resize_up(ctx):
    w, h = ctx.size
    return ctx.src.resize((w // 4, h // 4), BICUBIC, (w * 3 / 8, h * 3 / 8, w * 4 / 8, h * 4 / 8))


@step("resize", "reduce 3")
def reduce_3(ctx):
    return ctx.src.reduce(3, None)


@step("geometry", "thumbnail 320")
def thumbnail(ctx):
    im = ctx.src.copy()
    im.thumbnail((320, 320), None)
    return im


@step("geometry", "rotate 30 expand")
def rotate(ctx):
    return ctx.src.rotate(30, BICUBIC, True, None, None, (40, 40, 40))


@step("geometry", "transpose 90")
def transpose(ctx):
    return ctx.src.transpose(ROTATE_90)


@step("geometry", "transverse")
def transverse(ctx):
    return ctx.src.transpose(TRANSVERSE)


@step("geometry", "affine shear")
def affine(ctx):
    w, h = ctx.size
    return ctx.src.transform(ctx.size, AFFINE, [1, 0.3, -0.15 * h, 0, 1, 0], BILINEAR, 1, (0, 0, 0))


@step("geometry", "perspective")
def perspective(ctx):
    w, h = ctx.size
    coefficients = [1.2, 0.1, -0.1 * w, 0.05, 1.1, -0.05 * h, 0.15 / w, 0.0]
    return ctx.src.transform(ctx.size, PERSPECTIVE, coefficients, BILINEAR, 1, (0, 0, 0))


@step("geometry", "quad")
def quad(ctx):
    w, h = ctx.size
    corners = [w * 0.1, 0, 0, h, w, h * 0.9, w * 0.8, h * 0.1]
    return ctx.src.transform(scaled(ctx.size, 0.5), QUAD, corners, BICUBIC, 1, None)


@step("geometry", "mesh")
def mesh(ctx):
    w, h = ctx.size
    half = w // 2
    boxes = [((0, 0, half, h), (0, 0, 0, h, w // 2, h, w // 2, 0)),
             ((half, 0, w, h), (w // 2, 0, w // 2, h, w, h * 3 // 4, w, h // 4))]
    return ctx.src.transform(ctx.size, MESH, [list(b) for b in boxes], BILINEAR, 1, (0, 0, 0))


@step("geometry", "extent")
def extent(ctx):
    w, h = ctx.size
    return ctx.src.transform(scaled(ctx.size, 0.5), EXTENT, (w // 4, h // 4, w * 3 // 4, h * 3 // 4), NEAREST)


@step("geometry", "crop")
def crop(ctx):
    w, h = ctx.size
    return ctx.src.crop((w // 8, h // 8, w // 2, h // 2))


@step("geometry", "expand border")
def expand(ctx):
    return core.ops_expand(ctx.src, max(1, min(ctx.size) // 20), (255, 255, 255))


@step("geometry", "crop border")
def crop_border(ctx):
    return core.ops_crop_border(ctx.src, min(ctx.size) // 6)


@step("geometry", "pad square")
def pad(ctx):
    side = max(ctx.size) // 2
    return core.ops_pad(ctx.src, (side, side), BICUBIC, (255, 255, 255), (0.5, 0.5))


@step("geometry", "fit square")
def fit(ctx):
    side = min(ctx.size) // 2
    return core.ops_fit(ctx.src, (side, side), BICUBIC, 0.0, (0.5, 0.5))


@step("geometry", "contain")
def contain(ctx):
    return core.ops_contain(ctx.src, scaled(ctx.size, 0.25, 0.5), LANCZOS)


@step("geometry", "cover")
def cover(ctx):
    return core.ops_cover(ctx.src, scaled(ctx.size, 0.25, 0.5), LANCZOS)


@step("geometry", "flip")
def flip(ctx):
    return core.ops_flip(ctx.src)


@step("geometry", "mirror")
def mirror(ctx):
    return core.ops_mirror(ctx.src)


# ---------------------------------------------------------------------------
# Filters, blurs, rank filters

for _name in ("BLUR", "CONTOUR", "DETAIL", "EDGE_ENHANCE", "EDGE_ENHANCE_MORE", "EMBOSS", "FIND_EDGES",
              "SHARPEN", "SMOOTH", "SMOOTH_MORE"):
    def _builtin(ctx, name=_name):
        return ctx.src.filter_name(name)
    step("filter", _name.lower().replace("_", " "))(_builtin)


@step("filter", "kernel 5x5")
def kernel_5x5(ctx):
    kernel = [0, 0, -1, 0, 0,
              0, -1, -2, -1, 0,
              -1, -2, 17, -2, -1,
              0, -1, -2, -1, 0,
              0, 0, -1, 0, 0]
    return ctx.src.kernel_filter(kernel, sum(kernel), 0, (5, 5))


@step("blur", "box 8")
def box_blur(ctx):
    return ctx.src.box_blur(8)


@step("blur", "gaussian 6")
def gaussian_blur(ctx):
    return ctx.src.gaussian_blur(6)


@step("blur", "unsharp mask")
def unsharp(ctx):
    return ctx.src.unsharp_mask(4.0, 200, 2)


@step("rank", "median 5")
def median(ctx):
    return ctx.src.median_filter(5)


@step("rank", "min 5")
def minimum(ctx):
    return ctx.src.min_filter(5)


@step("rank", "max 5")
def maximum(ctx):
    return ctx.src.max_filter(5)


@step("rank", "rank 2 of 3x3")
def rank(ctx):
    return ctx.src.rank_filter(3, 2)


@step("rank", "mode 5 (L)")
def mode_filter(ctx):
    return ctx.src.convert("L").mode_filter(5)


# ---------------------------------------------------------------------------
# Enhancement, point tables, tonal operations, effects

@step("enhance", "brightness 1.4")
def brightness(ctx):
    return ctx.src.enhance_brightness(1.4)


@step("enhance", "color 0.3")
def color(ctx):
    return ctx.src.enhance_color(0.3)


@step("enhance", "contrast 1.8")
def contrast(ctx):
    return ctx.src.enhance_contrast(1.8)


@step("enhance", "sharpness 3")
def sharpness(ctx):
    return ctx.src.enhance_sharpness(3.0)


@step("point", "gamma table")
def gamma(ctx):
    table = [round(255 * (i / 255) ** 0.5) for i in range(256)] * 3
    return ctx.src.point(table, None)


@step("point", "per band tables")
def band_tables(ctx):
    table = [255 - i for i in range(256)] + [i // 2 for i in range(256)] + [min(255, 2 * i) for i in range(256)]
    return ctx.src.point(table, None)


@step("point", "to L through table")
def to_l_table(ctx):
    return ctx.src.convert("L").point([(i // 32) * 36 for i in range(256)], "L")


@step("tonal", "invert")
def invert(ctx):
    return core.ops_invert(ctx.src)


@step("tonal", "posterize 2")
def posterize(ctx):
    return core.ops_posterize(ctx.src, 2)


@step("tonal", "solarize 128")
def solarize(ctx):
    return core.ops_solarize(ctx.src, 128)


@step("tonal", "equalize")
def equalize(ctx):
    return core.ops_equalize(ctx.src, None)


@step("tonal", "autocontrast 5%")
def autocontrast(ctx):
    return core.ops_autocontrast(ctx.src.enhance_contrast(0.5), 5, None)


@step("tonal", "grayscale")
def grayscale(ctx):
    return core.ops_grayscale(ctx.src)


@step("tonal", "colorize")
def colorize(ctx):
    return core.ops_colorize(ctx.src.convert("L"), (20, 0, 60), (255, 240, 200), (200, 60, 60), 0, 128, 255)


@step("effect", "spread 6")
def spread(ctx):
    return ctx.src.effect_spread(6)


@step("effect", "noise")
def noise(ctx):
    return Image.effect_noise_from_size(scaled(ctx.size, 0.5), 40.0)


# ---------------------------------------------------------------------------
# Modes and palettes

@step("convert", "L")
def convert_l(ctx):
    return ctx.src.convert("L")


@step("convert", "1 dithered")
def convert_1(ctx):
    return ctx.src.convert("1")


@step("convert", "CMYK")
def convert_cmyk(ctx):
    return ctx.src.convert("CMYK")


@step("convert", "P web palette")
def convert_p(ctx):
    return ctx.src.convert("P")


@step("convert", "quantize 16")
def quantize(ctx):
    return ctx.src.quantize(16, None, None, None, None)


# ---------------------------------------------------------------------------
# Channels and compositing

@step("channels", "split and swap")
def swap(ctx):
    r, g, b = ctx.src.split()
    return core.image_merge("RGB", [Held(b), Held(r), Held(g)])


@step("channels", "green channel")
def green(ctx):
    return ctx.src.getchannel("G")


def _flipped(ctx):
    return ctx.src.transpose(FLIP_LEFT_RIGHT)


for _label, _fn in [("multiply", lambda a, b: core.chops_multiply(a, b)),
                    ("screen", lambda a, b: core.chops_screen(a, b)),
                    ("difference", lambda a, b: core.chops_difference(a, b)),
                    ("lighter", lambda a, b: core.chops_lighter(a, b)),
                    ("darker", lambda a, b: core.chops_darker(a, b)),
                    ("add", lambda a, b: core.chops_add(a, b, 2.0, 0)),
                    ("subtract", lambda a, b: core.chops_subtract(a, b, 1.0, 64)),
                    ("overlay", lambda a, b: core.chops_overlay(a, b)),
                    ("soft light", lambda a, b: core.chops_soft_light(a, b)),
                    ("hard light", lambda a, b: core.chops_hard_light(a, b)),
                    ("add modulo", lambda a, b: core.chops_add_modulo(a, b))]:
    def _chop(ctx, fn=_fn):
        return fn(ctx.src, _flipped(ctx))
    step("channels", _label)(_chop)


@step("channels", "offset")
def offset(ctx):
    return core.chops_offset(ctx.src, ctx.size[0] // 3, ctx.size[1] // 4)


@step("channels", "logical xor (1)")
def logical_xor(ctx):
    a = ctx.src.convert("1")
    return core.chops_logical_xor(a, a.transpose(FLIP_TOP_BOTTOM))


@step("composite", "blend 0.5")
def blend(ctx):
    return core.image_blend(ctx.src, _flipped(ctx), 0.5)


@step("composite", "composite by mask")
def composite(ctx):
    mask = core.image_radial_gradient("L").resize(ctx.size, BILINEAR)
    return core.image_composite(ctx.src, core.ops_invert(ctx.src), mask)


def _overlay_rgba(ctx, size):
    """A translucent disc with a ring, as RGBA, for the compositing steps."""
    layer = Image.new("RGBA", size, (0, 0, 0, 0))
    draw = ImageDraw(layer)
    w, h = size
    draw.ellipse((w // 10, h // 10, w * 9 // 10, h * 9 // 10), (255, 255, 255, 140), (255, 0, 0, 255),
                 max(1, min(size) // 30))
    return loaded(draw.image)


@step("composite", "alpha composite")
def alpha_composite(ctx):
    base = ctx.src.convert("RGBA")
    return core.image_alpha_composite(base, _overlay_rgba(ctx, ctx.size))


@step("composite", "alpha composite at")
def alpha_composite_at(ctx):
    base = ctx.src.convert("RGBA")
    w, h = ctx.size
    base.alpha_composite(_overlay_rgba(ctx, (w // 2, h // 2)), (w // 4, h // 4), (0, 0))
    return base


@step("composite", "paste with mask")
def paste(ctx):
    im = ctx.src.copy()
    w, h = ctx.size
    part = ctx.src.resize((w // 3, h // 3), BOX).transpose(ROTATE_180)
    mask = core.image_radial_gradient("L").resize(part.size, BILINEAR)
    im.paste(Held(part), (w // 3, h // 3), Held(core.ops_invert(mask)))
    return im


@step("composite", "paste colour")
def paste_colour(ctx):
    im = ctx.src.copy()
    w, h = ctx.size
    box = (w // 4, h // 4, w * 3 // 4, h * 3 // 4)
    im.paste((255, 220, 0), box, Held(ctx.src.crop(box).convert("L")))
    return im


# ---------------------------------------------------------------------------
# Generators

@step("generate", "linear gradient")
def linear_gradient(ctx):
    return core.image_linear_gradient("L")


@step("generate", "radial gradient")
def radial_gradient(ctx):
    return core.image_radial_gradient("L")


@step("generate", "mandelbrot")
def mandelbrot(ctx):
    return core.image_effect_mandelbrot(scaled(ctx.size, 0.5), (-2.0, -1.2, 0.8, 1.2), 120)


# ---------------------------------------------------------------------------
# Drawing: every shape on a canvas of its own, and text in the bitmap font

def _canvas(ctx):
    return ImageDraw(Image.new("RGB", scaled(ctx.size, 0.25), (245, 245, 240)))


def _box(draw, margin=0.15):
    w, h = draw.image.size
    return round(w * margin), round(h * margin), round(w * (1 - margin)), round(h * (1 - margin))


def _pen(draw):
    return max(1, min(draw.image.size) // 40)


def _shape_step(label, paint):
    def run(ctx):
        draw = _canvas(ctx)
        paint(draw, _box(draw), _pen(draw))
        return draw.image
    step("draw", label)(run)


_shape_step("line", lambda d, b, p: d.line([(b[0], b[3]), ((b[0] + b[2]) // 2, b[1]), (b[2], b[3])],
                                           (200, 30, 30), p * 2, "curve"))
_shape_step("rectangle", lambda d, b, p: d.rectangle(b, (40, 120, 220), (0, 0, 0), p))
_shape_step("rounded rectangle", lambda d, b, p: d.rounded_rectangle(b, (b[3] - b[1]) / 4, (60, 180, 90),
                                                                     (0, 0, 0), p))
_shape_step("ellipse", lambda d, b, p: d.ellipse(b, (240, 190, 40), (0, 0, 0), p))
_shape_step("circle", lambda d, b, p: d.circle(((b[0] + b[2]) / 2, (b[1] + b[3]) / 2), (b[3] - b[1]) / 2,
                                               (150, 60, 200), (0, 0, 0), p))
_shape_step("arc", lambda d, b, p: d.arc(b, 20, 250, (200, 30, 30), p * 2))
_shape_step("chord", lambda d, b, p: d.chord(b, 20, 250, (40, 160, 200), (0, 0, 0), p))
_shape_step("pieslice", lambda d, b, p: d.pieslice(b, 20, 250, (240, 120, 40), (0, 0, 0), p))
_shape_step("polygon", lambda d, b, p: d.polygon([(b[0], b[3]), (b[0] + (b[2] - b[0]) // 3, b[1]),
                                                  (b[2], (b[1] + b[3]) // 2), ((b[0] + b[2]) // 2, b[3])],
                                                 (90, 90, 200), (0, 0, 0), p))
_shape_step("regular polygon", lambda d, b, p: d.regular_polygon(((b[0] + b[2]) / 2, (b[1] + b[3]) / 2,
                                                                  (b[3] - b[1]) / 2), 7, 10, (220, 60, 120),
                                                                 (0, 0, 0), p))
_shape_step("points", lambda d, b, p: d.point([(x, y) for x in range(b[0], b[2], p * 2)
                                               for y in range(b[1], b[3], p * 2)], (0, 0, 0)))


@step("draw", "outline shape")
def outline_shape(ctx):
    draw = _canvas(ctx)
    x0, y0, x1, y1 = _box(draw)
    o = Outline()
    o.move(x0, y1)
    o.line(x0, y0)
    o.curve(x1, y0, x1, y1, (x0 + x1) // 2, (y0 + y1) // 2)
    o.close()
    draw.shape(o, (30, 140, 120), (0, 0, 0))
    return draw.image


@step("draw", "bitmap")
def bitmap(ctx):
    draw = _canvas(ctx)
    w, h = draw.image.size
    mask = core.image_effect_mandelbrot((w // 2, h // 2), (-2.0, -1.2, 0.8, 1.2), 60).convert("1")
    draw.bitmap((w // 4, h // 4), mask, (20, 20, 120))
    return draw.image


@step("text", "bitmap font")
def bitmap_text(ctx):
    lines = ["The quick brown fox", "jumps over the lazy dog.", "0123456789 !?&@ \u00e9\u00e0\u00fc\u00df"]
    scale = max(1, ctx.size[0] // 600)
    masks = [text_mask(ctx.font, text, scale) for text in lines]
    margin, gap = 4 * scale, 3 * scale
    size = (max(m.size[0] for m in masks) + 2 * margin, sum(m.size[1] + gap for m in masks) - gap + 2 * margin)
    draw = ImageDraw(Image.new("RGB", size, (245, 245, 240)))
    y = margin
    for k, mask in enumerate(masks):
        draw.bitmap((margin, y), mask, (30 * k, 60, 160 - 40 * k))
        y += mask.size[1] + gap
    return draw.image


# ---------------------------------------------------------------------------
# Running the steps, the contact sheet and the table

def digest(im):
    return hashlib.sha256(im.mode.encode() + bytes(str(im.size), "ascii") + im.tobytes_unpacked()).hexdigest()


def run_steps(ctx, steps, with_notes):
    """Runs every step once, timed with its result loaded; returns the rows
    (name -> record) and the names of the steps that failed."""
    rows, failed = {}, []
    for s in steps:
        core.take_pipeline_telemetry()
        try:
            start = time.perf_counter()
            result = s.run(ctx)
            outcome = result if isinstance(result, Outcome) else Outcome(result)
            loaded(outcome.image)
            seconds = time.perf_counter() - start
            record = core.take_pipeline_telemetry()
            row = {"seconds": seconds, "mode": outcome.image.mode, "size": list(outcome.image.size),
                   "backend": record["actual_backend"] if record else "-",
                   "digest": digest(outcome.image)}
            if with_notes:
                notes = [outcome.note()] if outcome.note else []
                if record and record["fallback_reason"]:
                    notes.append(record["fallback_reason"])
                row["note"] = "; ".join(notes)
                row["image"] = outcome.image
            rows[s.name] = row
        except Exception as e:  # noqa: BLE001 - every failure is reported by its step
            failed.append(s.name)
            print(f"step '{s.name}' failed: {type(e).__name__}: {e}", file=sys.stderr)
            for note in getattr(e, "__notes__", []):
                print(f"  {note}", file=sys.stderr)
            if os.environ.get("MAVREL_DEMO_TRACEBACK"):
                traceback.print_exc()
    return rows, failed


def tile_of(image, tile):
    """The result fitted into a tile: converted to RGB (alpha over a grey
    checkerboard), reduced with its aspect kept."""
    if image.mode in ("RGBA", "LA", "PA") or image.has_transparency_data():
        rgba = image.convert("RGBA")
        board = checkerboard(rgba.size)
        image = core.image_alpha_composite(board, rgba)
    view = image.convert("RGB")
    view.thumbnail(tile, BICUBIC if min(image.size) > 1 else NEAREST)
    if view.size[0] * 4 < tile[0] and view.size[1] * 4 < tile[1]:
        # Tiny results (the gradients are 256 x 256 at most) are shown larger.
        factor = min(tile[0] // view.size[0], tile[1] // view.size[1])
        view = view.resize((view.size[0] * factor, view.size[1] * factor), NEAREST)
    return view


def checkerboard(size):
    square = 8
    cells = Image.new("L", (2, 2), 200)
    cells.putpixel_mode((0, 0), 150, None)
    cells.putpixel_mode((1, 1), 150, None)
    big = cells.resize((2 * square, 2 * square), NEAREST)
    board = Image.new("L", size, 0)
    for y in range(0, size[1], 2 * square):
        for x in range(0, size[0], 2 * square):
            board.paste(Held(big), (x, y), None)
    return board.convert("RGBA")


def contact_sheet(ctx, entries, path, columns=8, tile=(200, 150)):
    """Every result as a tile with its label underneath, in the order of the
    steps; the labels and the title in the module's bitmap font."""
    label_h = 3 * 11 + 8
    pad = 8
    title_h = 11 * 2 + 2 * pad
    rows = (len(entries) + columns - 1) // columns
    cell_w, cell_h = tile[0] + pad, tile[1] + label_h + pad
    size = (columns * cell_w + pad, title_h + rows * cell_h + pad)
    sheet = Image.new("RGB", size, (32, 34, 38))
    places = []
    for k, (name, image, note) in enumerate(entries):
        cx = pad + (k % columns) * cell_w
        cy = title_h + (k // columns) * cell_h
        view = tile_of(image, tile)
        sheet.paste((58, 60, 66), (cx, cy, cx + tile[0], cy + tile[1]), None)
        sheet.paste(Held(view), (cx + (tile[0] - view.size[0]) // 2, cy + (tile[1] - view.size[1]) // 2), None)
        places.append((cx, cy + tile[1] + 3, name, image, note))
    draw = ImageDraw(sheet)
    title = text_mask(ctx.font, f"Mavrel _core_parallel demo: {len(entries)} results from a "
                                f"{ctx.size[0]} x {ctx.size[1]} picture", 2)
    draw.bitmap((pad, pad), title, (255, 255, 255))
    for x, y, name, image, note in places:
        lines = [(name, (235, 235, 235)), (f"{image.mode} {image.size[0]}x{image.size[1]}", (150, 160, 175)),
                 (note, (150, 160, 175))]
        for k, (text, ink) in enumerate(lines):
            if text:
                draw.bitmap((x, y + 12 * k), text_mask(ctx.font, fit_text(ctx.font, text, tile[0])), ink)
    loaded(draw.image).save(path, None)
    return draw.image


def fit_text(font, text, width):
    while text and font.getlength(text) > width:
        text = text[:-1]
    return text


def table(rows, one_worker, steps):
    head = ("step", "mode", "size", "all workers", "one worker", "back end", "")
    lines = []
    for s in steps:
        row = rows.get(s.name)
        if row is None:
            lines.append((s.name, "-", "-", "failed", "-", "-", ""))
            continue
        one = one_worker.get(s.name)
        lines.append((s.name, row["mode"], f"{row['size'][0]}x{row['size'][1]}", f"{row['seconds'] * 1000:.1f} ms",
                      f"{one['seconds'] * 1000:.1f} ms" if one else "-", row["backend"], row.get("note", "")))
    widths = [max(len(str(line[i])) for line in [head] + lines) for i in range(len(head))]
    out = []
    for k, line in enumerate([head] + lines):
        cells = [str(c).ljust(widths[i]) if i in (0, 1, 2, 5, 6) else str(c).rjust(widths[i])
                 for i, c in enumerate(line)]
        out.append("  ".join(cells).rstrip())
        if k == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


def one_worker_run(args):
    """The same steps in a child process on one worker: its rows by name, or
    None (with the reason printed) when the child could not run."""
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        out = os.path.join(tmp, "out")
        cmd = [sys.executable, os.path.abspath(__file__), "--size", f"{args.size[0]}x{args.size[1]}",
               "--out", out, "--report", report]
        if args.backends:
            cmd += ["--backends", ",".join(args.backends)]
        env = dict(os.environ, MAVREL_NUM_THREADS="1")
        done = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if not os.path.exists(report):
            print(f"the one-worker run failed (status {done.returncode}):\n{done.stderr}", file=sys.stderr)
            return None
        if done.returncode != 0:
            print(f"on one worker: {done.stderr.rstrip()}", file=sys.stderr)
        with open(report) as f:
            return json.load(f)


def parse_size(text):
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"size must be WIDTHxHEIGHT, not {text!r}") from None
    if w < 16 or h < 16:
        raise argparse.ArgumentTypeError("the picture must be at least 16 x 16 pixels")
    return w, h


def parse_args(argv):
    p = argparse.ArgumentParser(description="The Mavrel _core_parallel demo job.")
    p.add_argument("--size", type=parse_size, default=DEFAULT_SIZE,
                   help=f"size of the picture, WIDTHxHEIGHT (default {DEFAULT_SIZE[0]}x{DEFAULT_SIZE[1]})")
    p.add_argument("--out", default="demo-out", help="folder for the files and the contact sheet (default demo-out)")
    p.add_argument("--backends", type=lambda t: [n for n in t.split(",") if n], default=[],
                   help="back ends to enable besides the CPU, comma separated (available: "
                        + ", ".join(core.available_backends()) + ")")
    # The child run of the one-worker times writes its rows here as JSON.
    p.add_argument("--report", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    os.makedirs(args.out, exist_ok=True)
    for name in args.backends:
        core.enable_backend(name)
    core.set_pipeline_telemetry(True)
    ctx = Context(args.size, args.out)
    child = args.report is not None

    start = time.perf_counter()
    try:
        ctx.src = make_source(args.size, ctx.font)
    except Exception as e:  # noqa: BLE001 - reported like any step
        print(f"step '{SOURCE}' failed: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    core.take_pipeline_telemetry()
    source = {"seconds": time.perf_counter() - start, "mode": ctx.src.mode, "size": list(ctx.src.size),
              "backend": "-", "digest": digest(ctx.src)}
    rows, failed = run_steps(ctx, STEPS, with_notes=not child)
    rows[SOURCE] = source
    if child:
        with open(args.report, "w") as f:
            json.dump(rows, f)
        return 1 if failed else 0

    ctx.src.save(os.path.join(args.out, "source.png"), None)
    source.update(image=ctx.src, note="gradients, shapes and text")
    print(f"mavrel _core_parallel demo: a {args.size[0]} x {args.size[1]} picture, "
          f"back ends {', '.join(core.active_backends())}, files in {args.out}/")
    one_worker = one_worker_run(args)
    if one_worker is None:
        failed.append("one-worker run")
        one_worker = {}
    for name, row in rows.items() if one_worker else ():
        other = one_worker.get(name)
        if other is None:
            failed.append(name)
            print(f"step '{name}' failed: it failed on one worker", file=sys.stderr)
        elif other["digest"] != row["digest"]:
            failed.append(name)
            print(f"step '{name}' failed: one worker gave other bytes than all workers", file=sys.stderr)

    steps = [Step("source", "picture", make_source)] + STEPS
    entries = [(s.name, rows[s.name]["image"], rows[s.name]["note"]) for s in steps if s.name in rows]
    sheet_path = os.path.join(args.out, "contact-sheet.png")
    try:
        sheet = contact_sheet(ctx, entries, sheet_path)
    except Exception as e:  # noqa: BLE001
        failed.append("contact sheet")
        print(f"step 'contact sheet' failed: {type(e).__name__}: {e}", file=sys.stderr)
        sheet = None

    print()
    print(table(rows, one_worker, steps))
    print("(times: the step with its result loaded; back end: the one that ran the step's last pixel pipeline,\n"
          " - where none ran, e.g. codecs and palette conversions; a back end that refused an operation\n"
          " gives its reason in the last column)")
    print()
    if sheet is not None:
        print(f"contact sheet: {sheet_path} ({sheet.size[0]} x {sheet.size[1]}, {len(entries)} tiles)")
    if failed:
        print(f"{len(failed)} step(s) failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    print(f"{len(steps)} steps passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
