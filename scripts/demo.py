"""The demo job: one realistic run of the whole library through the Python
module _core_parallel, on a picture it makes itself (gradients, shapes and
text; nothing is downloaded).

It saves the picture in every format the module writes and opens each file
again (size on disk, exact or PSNR), runs the operations of the library on
it (geometry, filters, tonal and channel operations, compositing, drawing),
draws text in real fonts through ImageFont and ImageDraw (TrueType hinted
and unhinted, CFF, Type 1, a variable font, strokes, anchors, multiline
text, the built-in fonts, measuring), runs a representative set of steps on
every back end that is available (cpu, simd, gpu) and compares their bytes,
lays every result out as a labelled tile of a contact sheet
(<out>/contact-sheet.png) and prints a table: step, mode and size of the
result, time on all workers and on one worker, the back end that ran it.

Every time is the best of several runs after one warm-up run, with the
step's result loaded: the warm-up pays for what happens once per process
(the pool's start, the GPU device and its programs, coefficient tables,
fonts) and for the first touch of fresh result memory, which a process that
runs the step again does not pay. The one-worker times come from a second
run of the same steps in a child process with MAVREL_NUM_THREADS=1 (the
worker count is read once per process); its results must be byte for byte
those of the first run.

Run by ./scripts/demo after the build, with the build's python/ directory on
sys.path. A step that fails prints its name and error, and the demo exits
with status 1; so does a back end whose bytes differ from the CPU's.

Adding a step: write a function of the run's context that returns the
result image (or an Outcome with a note), under @step(group, label). Steps
run in the order they are defined.
"""
import argparse
import hashlib
import io
import json
import logging
import math
import os
import struct
import subprocess
import sys
import tempfile
import time
import traceback

import _core_parallel as core
from _core_parallel import Image, ImageDraw, ImageFont, KvxFont, Outline

# Resampling filters and transpose methods by their numbers in the module.
NEAREST, LANCZOS, BILINEAR, BICUBIC, BOX, HAMMING = 0, 1, 2, 3, 4, 5
FILTERS = [("nearest", NEAREST), ("box", BOX), ("bilinear", BILINEAR), ("hamming", HAMMING),
           ("bicubic", BICUBIC), ("lanczos", LANCZOS)]
FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, ROTATE_180, ROTATE_270, TRANSPOSE, TRANSVERSE = range(7)
# Transform methods.
AFFINE, EXTENT, PERSPECTIVE, QUAD, MESH = range(5)

DEFAULT_SIZE = (2400, 1600)
SOURCE = "source: picture"

# Timed runs after the warm-up: at least MIN_RUNS, and more until the runs
# have taken MIN_SECONDS (at most MAX_RUNS), so that a step of a fraction of
# a millisecond is measured as well as a long one.
MIN_RUNS, MAX_RUNS, MIN_SECONDS = 3, 40, 0.05

# The back ends of the back-end section, in the order of their tiles.
BACKENDS = ("cpu", "simd", "gpu")

# The fonts of the text steps, from Debian's font packages (installed by
# scripts/common.sh), by the path the packages give them.
FONTS = {
    "DejaVu Sans": ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "fonts-dejavu-core"),
    "DejaVu Sans Bold": ("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "fonts-dejavu-core"),
    "Nimbus Sans": ("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf", "fonts-urw-base35"),
    "C059": ("/usr/share/fonts/X11/Type1/C059-Roman.pfb", "fonts-urw-base35"),
    "Inter": ("/usr/share/fonts/truetype/inter-vf/Inter.var.ttf", "fonts-inter-variable"),
}

PARAGRAPH_ASCII = ("The quick brown fox jumps over the lazy dog. Sphinx of black quartz, judge my vow! "
                   "Pack my box with five dozen liquor jugs: 0123456789.")
PARAGRAPH = PARAGRAPH_ASCII[:-1] + ", \u00e0\u00e9\u00ee\u00f5\u00fc \u00df."

# The contact sheet: tiles of TILE pixels in COLUMNS columns, each with
# three lines of label underneath; a step may take a span of several cells.
TILE = (200, 150)
COLUMNS = 8
PAD = 8
LABEL_H = 3 * 11 + 8


def tile_area(span):
    """The pixels a tile of `span` (columns, rows) cells shows its result in."""
    columns, rows = span
    return (columns * (TILE[0] + PAD) - PAD, rows * (TILE[1] + LABEL_H + PAD) - PAD - LABEL_H)


class Held:
    """Stands for an image of the Python package, which carries its Image
    in `im`: the form in which some module functions take their images."""

    def __init__(self, im):
        self.im = im


class Outcome:
    """A step's result image, with a note for the table computed after the
    step's time was taken (file sizes, exactness, PSNR, measurements)."""

    def __init__(self, image, note=None):
        self.image = image
        self.note = note


class Step:
    """One step of the demo. `span` is its tile's size in cells of the
    contact sheet; `backend` names the one back end the step runs with (the
    back-end section), whose bytes are compared with the step `reference`;
    `keep` tiles from this one on share a row of the sheet; a step that
    `draws_random` numbers (the effects' process-wide generator) runs
    exactly MIN_RUNS timed runs, so that both processes draw alike."""

    def __init__(self, group, label, run, span=(1, 1), backend=None, reference=None, keep=1,
                 draws_random=False):
        self.group, self.label, self.run = group, label, run
        self.span, self.backend, self.reference, self.keep = span, backend, reference, keep
        self.draws_random = draws_random

    @property
    def name(self):
        return f"{self.group}: {self.label}"


STEPS = []


def step(group, label, **options):
    def register(fn):
        STEPS.append(Step(group, label, fn, **options))
        return fn
    return register


class Context:
    """What every step reads: the source picture (loaded), its size, the
    output folder, the input of the back-end section, the pixels the
    current step's tile has (`area`), and a few shared inputs made once."""

    def __init__(self, size, out):
        self.size = size
        self.out = out
        self.font = KvxFont.load_default()
        self.src = None
        self.half = None          # the back-end section's input, its overlay and font
        self.overlay = None
        self.run_font = None
        self.area = TILE
        self._fonts = {}

    def truetype(self, name, size, hinted=True):
        """One of FONTS at `size` pixels; unhinted: the same font without its
        TrueType hinting programs. The file's bytes are read once."""
        key = (name, hinted)
        if key not in self._fonts:
            path, package = FONTS[name]
            if not os.path.exists(path):
                raise FileNotFoundError(f"{path} is missing: the demo needs the Debian package {package} "
                                        f"(./scripts/demo installs it)")
            with open(path, "rb") as f:
                data = f.read()
            self._fonts[key] = data if hinted else without_hinting_programs(data)
        return ImageFont.truetype(io.BytesIO(self._fonts[key]), size)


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


def without_hinting_programs(data):
    """An SFNT font without the tables of its TrueType hinting programs
    ('fpgm', 'prep', 'cvt '): the module hints a TrueType font by its own
    bytecode when it has one, and draws the font without them unhinted."""
    version, count = struct.unpack_from(">4sH", data, 0)
    records = [struct.unpack_from(">4sIII", data, 12 + 16 * i) for i in range(count)]
    kept = [r for r in records if r[0] not in (b"fpgm", b"prep", b"cvt ")]
    n = len(kept)
    entry = 1 << (n.bit_length() - 1)
    out = [struct.pack(">4sHHHH", version, n, 16 * entry, entry.bit_length() - 1, 16 * (n - entry))]
    offset = 12 + 16 * n
    tables = []
    for tag, checksum, start, length in kept:
        out.append(struct.pack(">4sIII", tag, checksum, offset, length))
        table = data[start:start + length]
        table += b"\0" * (-len(table) % 4)
        tables.append(table)
        offset += len(table)
    return b"".join(out + tables)


def font_label(font, sizes=None):
    """The font's name, format and size(s) as the text tiles label them."""
    size = sizes if sizes is not None else f"{font.get_size():g}"
    return f"{font.family} {font.style}, {font.font_format}, {size} px"


def canvas(ctx, mode="RGB", background=(250, 250, 246)):
    """A blank image of the current tile's size for a text step."""
    return ImageDraw(Image.new(mode, ctx.area, background))


def wrapped(font, text, width):
    """The text broken into lines of at most `width` pixels at spaces, by
    the font's own advance widths."""
    lines, line = [], ""
    for word in text.split(" "):
        candidate = f"{line} {word}" if line else word
        if line and font.getlength_with_options(candidate) > width:
            lines.append(line)
            line = word
        else:
            line = candidate
    if line:
        lines.append(line)
    return lines


def paragraph(draw, xy, font, text, width, ink=(20, 20, 30)):
    """Draws `text` wrapped to `width` at `xy`, one line per font height;
    returns the y below it."""
    x, y = xy
    ascent, descent = font.getmetrics()
    for line in wrapped(font, text, width):
        draw.text((x, y), line, ink, font)
        y += ascent + descent
    return y


def caption(draw, xy, text, ink=(110, 110, 120), size=11):
    """A small caption in the built-in scalable font."""
    draw.text(xy, text, ink, ImageFont.load_default(size))


# ---------------------------------------------------------------------------
# The source picture: gradients in every channel, shapes, text in real fonts

def make_source(ctx):
    w, h = size = ctx.size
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
    # The title in DejaVu Sans Bold with a dark stroke under it, the line
    # beneath in Inter Medium.
    title = ctx.truetype("DejaVu Sans Bold", max(8, 3 * u))
    x, y = w - 2 * u, h - 2 * u
    draw.text((x, y), "Mavrel demo", (20, 20, 30), title, stroke_width=max(1, u // 4), anchor="rd")
    draw.text((x, y), "Mavrel demo", (255, 255, 255), title, anchor="rd")
    small = ctx.truetype("Inter", max(6, u))
    small.set_variation_by_name("Medium")
    draw.text((2 * u, h - u), f"{w} x {h} pixels, made by the module itself", (0, 0, 0), small, anchor="ld")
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


@step("effect", "spread 6", draws_random=True)
def spread(ctx):
    return ctx.src.effect_spread(6)


@step("effect", "noise", draws_random=True)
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
# Drawing: every shape on a canvas of its own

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


# ---------------------------------------------------------------------------
# Text in real fonts through ImageFont and ImageDraw, each on a tile of its
# own, drawn at the tile's size (never scaled on the sheet)

def font_samples(ctx, name, text=PARAGRAPH, sizes=(11, 14), large=32):
    """The paragraph in one font at small sizes and a line at a large size."""
    draw = canvas(ctx)
    w, h = ctx.area
    y = 6
    for size in sizes:
        font = ctx.truetype(name, size)
        caption(draw, (8, y), f"{size} px")
        y = paragraph(draw, (8, y + 14), font, text, w - 16) + 8
    big = ctx.truetype(name, large)
    caption(draw, (8, y), f"{large} px")
    draw.text((8, y + 14), "Quartz & jumping foxes, 1234", (30, 40, 120), big)
    label = font_label(big, ", ".join(str(s) for s in sizes + (large,)))
    return Outcome(draw.image, lambda: label)


@step("text", "TrueType hinted | unhinted", span=(4, 2))
def text_hinting(ctx):
    draw = canvas(ctx)
    w, h = ctx.area
    half = w // 2
    sizes = (9, 11, 13)
    y = 6
    for size in sizes:
        bottom = y
        for column, hinted in enumerate((True, False)):
            font = ctx.truetype("DejaVu Sans", size, hinted)
            x = 8 + column * half
            caption(draw, (x, y), f"{size} px, " + ("hinted by the font's bytecode" if hinted else
                                                    "unhinted (the font without its hinting programs)"))
            bottom = max(bottom, paragraph(draw, (x, y + 14), font, PARAGRAPH, half - 16))
        y = bottom + 10
    draw.line([(half, 4), (half, h - 4)], (200, 200, 205), 1)
    label = font_label(ctx.truetype("DejaVu Sans", 9), "9, 11, 13") + ", hinted | unhinted"
    return Outcome(draw.image, lambda: label)


@step("text", "TrueType 64 px", span=(4, 1))
def text_large(ctx):
    draw = canvas(ctx)
    font = ctx.truetype("DejaVu Sans", 64)
    draw.text((10, 20), "Quartz & jumping fox", (30, 40, 120), font)
    return Outcome(draw.image, lambda: font_label(font))


@step("text", "CFF OpenType", span=(4, 2))
def text_cff(ctx):
    return font_samples(ctx, "Nimbus Sans")


@step("text", "Type 1", span=(4, 2))
def text_type1(ctx):
    # Type 1 faces map characters to glyphs by a short list of glyph names
    # (letters, digits, ASCII punctuation): the text keeps to those.
    return font_samples(ctx, "C059", PARAGRAPH_ASCII)


@step("text", "variable font", span=(4, 2))
def text_variable(ctx):
    draw = canvas(ctx)
    w, h = ctx.area
    size = 22
    caption(draw, (8, 4), "named instances")
    caption(draw, (w // 2 + 8, 4), "axis values (Weight, Slant)")
    y = 20
    names = ["Thin", "Extra Light", "Light", "Regular", "Medium", "Semi Bold", "Bold", "Extra Bold", "Black"]
    for name in names:
        font = ctx.truetype("Inter", size)
        font.set_variation_by_name(name)
        draw.text((8, y), f"Inter {name}", (20, 20, 30), font)
        y += 36
    y = 20
    for axes in ([100, 0], [250, 0], [400, 0], [550, 0], [700, 0], [900, 0], [400, -10], [700, -5], [900, -10]):
        font = ctx.truetype("Inter", size)
        font.set_variation_by_axes(axes)
        draw.text((w // 2 + 8, y), f"Weight {axes[0]}, slant {axes[1]}", (30, 40, 120), font)
        y += 36
    font = ctx.truetype("Inter", size)
    axes = ", ".join(a["name"].decode() for a in font.get_variation_axes())
    label = f"{font_label(font)}, {len(font.get_variation_names())} instances, axes {axes}"
    return Outcome(draw.image, lambda: label)


@step("text", "stroked", span=(4, 1))
def text_stroked(ctx):
    draw = canvas(ctx)
    font = ctx.truetype("DejaVu Sans Bold", 44)
    x = 10
    for width in (1, 2, 4):
        # The stroke in one colour, the fill drawn over it in another.
        draw.text((x, 12), "Ab", (20, 30, 90), font, stroke_width=width)
        draw.text((x, 12), "Ab", (250, 200, 40), font)
        caption(draw, (x, 110), f"stroke width {width}")
        x += 150
    # A stroke in the background colour cut out of the text.
    draw.text((x, 12), "Ab", (200, 40, 40), font, stroke_width=3)
    draw.text((x, 12), "Ab", (250, 250, 246), font)
    caption(draw, (x, 110), "outline only")
    return Outcome(draw.image, lambda: font_label(font) + ", strokes 1 to 4")


@step("text", "anchors", span=(4, 2))
def text_anchors(ctx):
    draw = canvas(ctx)
    w, h = ctx.area
    font = ctx.truetype("DejaVu Sans", 26)
    columns, rows = 6, 3
    cw, ch = w // columns, h // rows
    for k, anchor in enumerate(a + b for a in "lmr" for b in "atmsbd"):
        cx, cy = (k % columns) * cw, (k // columns) * ch
        caption(draw, (cx + 4, cy + 2), f"anchor '{anchor}'")
        x, y = cx + cw // 2, cy + ch // 2 + 6
        left, top, right, bottom = draw.textbbox((x, y), "Ag", font=font, anchor=anchor)
        draw.rectangle((left, top, right, bottom), None, (170, 190, 230), 1)
        draw.text((x, y), "Ag", (20, 20, 30), font, anchor=anchor)
        # The anchor point.
        draw.line([(x - 6, y), (x + 6, y)], (220, 30, 30), 1)
        draw.line([(x, y - 6), (x, y + 6)], (220, 30, 30), 1)
    return Outcome(draw.image, lambda: font_label(font) + ", 18 anchors, boxes by textbbox")


@step("text", "multiline", span=(4, 2))
def text_multiline(ctx):
    draw = canvas(ctx)
    w, h = ctx.area
    font = ctx.truetype("DejaVu Sans", 13)
    text = "Lines of text,\nleft, centre or right\nin their box"
    lines = text.split("\n")
    widths = [font.getlength_with_options(line) for line in lines]
    line_h = int(font.getbbox_with_options("A")[3])
    cw, ch = w // 4, h // 3
    for row, spacing in enumerate((0, 4, 12)):
        for column, align in enumerate(("left", "center", "right", None)):
            x, y = column * cw + 10, row * ch + 18
            if align is None:
                caption(draw, (x, y - 16), f"multiline_text, spacing {spacing}")
                draw.multiline_text((x, y), text, (30, 40, 120), font, spacing)
                continue
            caption(draw, (x, y - 16), f"{align}, spacing {spacing}")
            box = draw.multiline_textbbox((x, y), text, font, spacing, align)
            draw.rectangle(box, None, (170, 190, 230), 1)
            # Each line where the box puts it: moved by the alignment within
            # the widest line, one line height and the spacing apart.
            for j, (line, width) in enumerate(zip(lines, widths)):
                shift = {"left": 0.0, "center": 0.5, "right": 1.0}[align] * (max(widths) - width)
                draw.text((x + shift, y + j * (line_h + spacing)), line, (20, 20, 30), font)
    return Outcome(draw.image, lambda: font_label(font) + ", 3 alignments, spacing 0, 4, 12")


@step("text", "on L", span=(2, 1))
def text_on_l(ctx):
    background = core.image_linear_gradient("L").transpose(ROTATE_90).resize(ctx.area, BILINEAR)
    draw = ImageDraw(loaded(background))
    font = ctx.truetype("DejaVu Sans Bold", 30)
    draw.text((12, 20), "Grey text", 0, font, stroke_width=2)
    draw.text((12, 20), "Grey text", 255, font)
    draw.text((12, 80), "in mode L", 128, ctx.truetype("DejaVu Sans", 24))
    return Outcome(draw.image, lambda: font_label(font))


@step("text", "on RGBA", span=(2, 1))
def text_on_rgba(ctx):
    draw = canvas(ctx, "RGBA", (0, 0, 0, 0))
    font = ctx.truetype("DejaVu Sans Bold", 30)
    draw.text((12, 20), "Opaque red", (220, 40, 40, 255), font)
    draw.text((12, 80), "half-transparent blue", (30, 90, 220, 128), ctx.truetype("DejaVu Sans", 24))
    return Outcome(draw.image, lambda: font_label(font) + ", on transparency")


@step("text", "on 1", span=(2, 1))
def text_on_1(ctx):
    draw = canvas(ctx, "1", 1)
    font = ctx.truetype("DejaVu Sans", 30)
    draw.text((12, 20), "Bilevel text", 0, font)
    draw.text((12, 80), "in mode 1 at 14 px", 0, ctx.truetype("DejaVu Sans", 14))
    return Outcome(draw.image, lambda: font_label(font) + ", 14 px")


@step("text", "built-in fonts", span=(4, 1))
def text_builtin(ctx):
    draw = canvas(ctx)
    w, h = ctx.area
    y = 6
    caption(draw, (8, y), "built-in scalable font (ImageFont.load_default)")
    y += 16
    for size in (10, 16, 24):
        font = ImageFont.load_default(size)
        draw.text((8, y), f"{size} px: The quick brown fox", (20, 20, 30), font)
        y += size + 8
    caption(draw, (w // 2 + 8, 6), "built-in bitmap font (KvxFont.load_default)")
    y = 22
    for scale, text in ((1, "The quick brown fox"), (2, "The quick brown fox"), (3, "quick fox")):
        mask = text_mask(ctx.font, f"x{scale}: {text}", scale)
        draw.bitmap((w // 2 + 8, y), mask, (30, 40, 120))
        y += mask.size[1] + 8
    font = ImageFont.load_default()
    return Outcome(draw.image, lambda: font_label(font, "10, 16, 24") + "; KVXfont bitmap font")


MEASURED = ["Mavrel", "AVATAR", "fi fl", "Ag"]


@step("text", "measuring", span=(4, 1))
def text_measuring(ctx):
    draw = canvas(ctx)
    font = ctx.truetype("DejaVu Sans", 28)
    x, y = 10, 60
    values = []
    for text in MEASURED:
        length = font.getlength_with_options(text)
        box = font.getbbox_with_options(text)
        values.append(f"{text!r} length {length:.2f}, bbox {tuple(int(v) for v in box)}")
        left, top, right, bottom = draw.textbbox((x, y), text, font=font)
        draw.rectangle((left, top, right, bottom), None, (170, 190, 230), 1)
        draw.text((x, y), text, (20, 20, 30), font)
        # The advance: where the next text would start.
        draw.line([(x, y + 46), (x + round(length), y + 46)], (220, 30, 30), 1)
        draw.line([(x + round(length), y + 40), (x + round(length), y + 52)], (220, 30, 30), 1)
        caption(draw, (x, 18), f"{length:.2f} px")
        x += round(length) + 40
    note = font_label(font) + ": " + "; ".join(values)
    return Outcome(draw.image, lambda: note)


@step("text", "on the picture", span=(4, 2))
def text_on_picture(ctx):
    w, h = ctx.area
    draw = ImageDraw(loaded(ctx.src.resize((w, h), BICUBIC)))
    font = ctx.truetype("Inter", 40)
    font.set_variation_by_name("Extra Bold")
    lines = ["Real fonts", "on the picture"]
    step_y = sum(font.getmetrics())
    top = h // 2 - step_y * len(lines) // 2
    boxes = [draw.textbbox((w // 2, top + j * step_y), line, font=font, anchor="mt") for j, line in enumerate(lines)]
    box = (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes))
    draw.rounded_rectangle((box[0] - 16, box[1] - 12, box[2] + 16, box[3] + 12), 14, (20, 24, 40), None, 1)
    for j, line in enumerate(lines):
        draw.text((w // 2, top + j * step_y), line, (255, 255, 255), font, anchor="mt")
    return Outcome(draw.image, lambda: font_label(font) + ", Extra Bold")


# ---------------------------------------------------------------------------
# The back ends: a representative set of steps, each run on every back end
# with the others switched off, on the picture at half size. The row names
# the back end that really ran the step (or why it refused) and whether its
# bytes are the CPU's.

def backend_drawing(ctx):
    draw = ImageDraw(ctx.half.copy())
    w, h = ctx.half.size
    pen = max(1, min(w, h) // 60)
    draw.rectangle((w // 10, h // 10, w // 2, h // 2), (200, 30, 30), (0, 0, 0), pen)
    draw.ellipse((w // 3, h // 4, w * 9 // 10, h * 9 // 10), (30, 160, 60), (255, 255, 255), pen)
    draw.line([(0, h), (w // 2, 0), (w, h)], (20, 40, 200), 2 * pen)
    draw.polygon([(w // 20, h * 19 // 20), (w // 4, h // 2), (w // 2, h * 19 // 20)], (240, 200, 30), None, 1)
    draw.pieslice((w // 2, 0, w, h // 2), 30, 300, (150, 60, 200), (0, 0, 0), pen)
    return draw.image


def backend_text(ctx):
    draw = ImageDraw(ctx.half.copy())
    draw.text((ctx.half.size[0] // 20, ctx.half.size[1] // 3), "Text run", (255, 255, 255), ctx.run_font)
    return draw.image


GAMMA = [round(255 * (i / 255) ** 0.5) for i in range(256)] * 3

REPRESENTATIVE = [
    ("resize bicubic", lambda ctx: ctx.half.resize(scaled(ctx.half.size, 0.5), BICUBIC)),
    ("gaussian blur 3", lambda ctx: ctx.half.gaussian_blur(3)),
    ("convert L", lambda ctx: ctx.half.convert("L")),
    ("point table", lambda ctx: ctx.half.point(GAMMA, None)),
    ("alpha composite", lambda ctx: core.image_alpha_composite(ctx.half.convert("RGBA"), ctx.overlay)),
    ("drawing batch", backend_drawing),
    ("text run", backend_text),
]

for _label, _fn in REPRESENTATIVE:
    for _backend in BACKENDS:
        step("back ends", f"{_label} on {_backend}", backend=_backend,
             reference=None if _backend == "cpu" else f"back ends: {_label} on cpu",
             keep=len(BACKENDS) if _backend == "cpu" else 1)(_fn)


# ---------------------------------------------------------------------------
# Running the steps, the contact sheet and the table

def digest(im):
    return hashlib.sha256(im.mode.encode() + bytes(str(im.size), "ascii") + im.tobytes_unpacked()).hexdigest()


def set_backends(names):
    """Enables exactly the back ends in `names` besides the CPU's, which is
    always active."""
    for name in core.available_backends():
        if name != "cpu":
            (core.enable_backend if name in names else core.disable_backend)(name)


def gpu_unavailable_reason():
    """None where the GPU device starts, else the reason it does not (the
    device starts here, once per process, as the first GPU batch would)."""
    if "gpu" not in core.available_backends():
        return "the module has no GPU back end"
    try:
        executor = core.GpuBatchExecutor()
    except Exception as e:  # noqa: BLE001 - the reason is shown, the demo goes on
        return f"{type(e).__name__}: {e}"
    executor.close()
    return None


def run_once(ctx, s):
    """The step's result, loaded, and the seconds that took."""
    start = time.perf_counter()
    result = s.run(ctx)
    outcome = result if isinstance(result, Outcome) else Outcome(result)
    loaded(outcome.image)
    return outcome, time.perf_counter() - start


def run_step(ctx, s, backends, with_notes, keep_result=False):
    """One warm-up run, whose result gives the row its mode, size, digest,
    note and tile, then the timed runs; the row's back end and reason come
    from the last timed run's telemetry. `backends`: the back ends active
    outside the back-end section."""
    ctx.area = tile_area(s.span)
    active = [s.backend] if s.backend else backends
    try:
        set_backends(active)
        core.take_pipeline_telemetry()
        outcome, _ = run_once(ctx, s)
    finally:
        set_backends(backends)
    image = outcome.image
    row = {"mode": image.mode, "size": list(image.size), "digest": digest(image)}
    if with_notes:
        row["note"] = outcome.note() if outcome.note else ""
        row["tile"] = tile_of(image, ctx.area)
    kept = image if keep_result else None
    # The timed runs write into memory the warm-up's result gave back.
    del outcome, image
    best, spent, runs = math.inf, 0.0, 0
    try:
        set_backends(active)
        while runs < MIN_RUNS or (not s.draws_random and runs < MAX_RUNS and spent < MIN_SECONDS):
            core.take_pipeline_telemetry()
            again, seconds = run_once(ctx, s)
            del again
            best, spent, runs = min(best, seconds), spent + seconds, runs + 1
        record = core.take_pipeline_telemetry()
    finally:
        set_backends(backends)
    row.update(seconds=best, runs=runs, backend=record["actual_backend"] if record else "-",
               reason=record["fallback_reason"] if record else None)
    return row, kept


def run_steps(ctx, steps, backends, with_notes):
    """Runs every step; returns the rows (name -> record) and the names of
    the steps that failed. A back-end step whose bytes are not its
    reference's (the CPU's) fails."""
    rows, failed = {}, []
    for s in steps:
        try:
            row, _ = run_step(ctx, s, backends, with_notes)
        except Exception as e:  # noqa: BLE001 - every failure is reported by its step
            failed.append(s.name)
            print(f"step '{s.name}' failed: {type(e).__name__}: {e}", file=sys.stderr)
            for note in getattr(e, "__notes__", []):
                print(f"  {note}", file=sys.stderr)
            if os.environ.get("MAVREL_DEMO_TRACEBACK"):
                traceback.print_exc()
            continue
        if s.backend:
            notes = []
            if s.reference is None:
                notes.append("the reference")
            elif s.reference not in rows:
                notes.append("no cpu result to compare")
            elif rows[s.reference]["digest"] == row["digest"]:
                notes.append("same bytes: true")
            else:
                notes.append("same bytes: FALSE")
                failed.append(s.name)
                print(f"step '{s.name}' failed: its bytes differ from the cpu back end's", file=sys.stderr)
            if row["backend"] == "-":
                notes.append("no pipeline ran")
            elif row["backend"] != s.backend:
                notes.append(f"{s.backend} refused: {row['reason'] or 'no reason recorded'}")
            row["note"] = "; ".join(notes + ([row["note"]] if row.get("note") else []))
        elif with_notes and row["reason"]:
            row["note"] = "; ".join(n for n in (row["note"], row["reason"]) if n)
        rows[s.name] = row
    return rows, failed


def tile_of(image, area):
    """The result fitted into a tile: converted to RGB (alpha over a grey
    checkerboard), reduced with its aspect kept."""
    if image.mode in ("RGBA", "LA", "PA") or image.has_transparency_data():
        rgba = image.convert("RGBA")
        board = checkerboard(rgba.size)
        image = core.image_alpha_composite(board, rgba)
    view = image.convert("RGB")
    view.thumbnail(area, BICUBIC if min(image.size) > 1 else NEAREST)
    if view.size[0] * 4 < area[0] and view.size[1] * 4 < area[1]:
        # Tiny results (the gradients are 256 x 256 at most) are shown larger.
        factor = min(area[0] // view.size[0], area[1] // view.size[1])
        view = view.resize((view.size[0] * factor, view.size[1] * factor), NEAREST)
    return loaded(view)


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


def sheet_places(steps):
    """The cell (column, row) of each step's tile: the first free place, in
    reading order from the previous tile on, that its span fits; a step that
    keeps the next tiles with it starts where all of them fit on its row."""
    taken = set()
    places = []
    row, column = 0, 0
    for k, s in enumerate(steps):
        width, height = s.span
        need = width if s.keep == 1 else sum(t.span[0] for t in steps[k:k + s.keep])
        r, c = row, column
        while True:
            if c + need <= COLUMNS and all((c + i, r + j) not in taken for i in range(need) for j in range(height)):
                break
            c += 1
            if c + need > COLUMNS:
                r, c = r + 1, 0
        for i in range(width):
            for j in range(height):
                taken.add((c + i, r + j))
        places.append((c, r))
        row, column = r, c + width
    rows = 1 + max((r for _, r in taken), default=0)
    return places, rows


def contact_sheet(ctx, steps, rows, path):
    """Every result as a tile with its label underneath, in the order of the
    steps; the labels in the module's bitmap font, the title in DejaVu Sans
    Bold."""
    title_h = 40
    cell_w, cell_h = TILE[0] + PAD, TILE[1] + LABEL_H + PAD
    places, grid_rows = sheet_places(steps)
    size = (COLUMNS * cell_w + PAD, title_h + grid_rows * cell_h + PAD)
    sheet = Image.new("RGB", size, (32, 34, 38))
    labels = []
    for s, (column, row) in zip(steps, places):
        record = rows[s.name]
        area = tile_area(s.span)
        cx, cy = PAD + column * cell_w, title_h + row * cell_h
        view = record["tile"]
        sheet.paste((58, 60, 66), (cx, cy, cx + area[0], cy + area[1]), None)
        sheet.paste(Held(view), (cx + (area[0] - view.size[0]) // 2, cy + (area[1] - view.size[1]) // 2), None)
        labels.append((cx, cy + area[1] + 3, area[0], s.name, record))
    draw = ImageDraw(sheet)
    draw.text((PAD, 10), f"Mavrel _core_parallel demo: {len(steps)} results from a {ctx.size[0]} x {ctx.size[1]} "
                         f"picture", (255, 255, 255), ctx.truetype("DejaVu Sans Bold", 18))
    for x, y, width, name, record in labels:
        lines = [(name, (235, 235, 235)), (f"{record['mode']} {record['size'][0]}x{record['size'][1]}",
                                           (150, 160, 175)), (record["note"], (150, 160, 175))]
        for k, (text, ink) in enumerate(lines):
            if text:
                draw.bitmap((x, y + 12 * k), text_mask(ctx.font, fit_text(ctx.font, text, width)), ink)
    loaded(draw.image).save(path, None)
    return draw.image


def fit_text(font, text, width):
    while text and font.getlength(text) > width:
        text = text[:-1]
    return text


def milliseconds(seconds):
    ms = seconds * 1000
    return f"{ms:.0f} ms" if ms >= 100 else f"{ms:.1f} ms" if ms >= 10 else f"{ms:.2f} ms"


def table(rows, one_worker, steps):
    head = ("step", "mode", "size", "all workers", "one worker", "back end", "")
    lines = []
    for s in steps:
        row = rows.get(s.name)
        if row is None:
            lines.append((s.name, "-", "-", "failed", "-", "-", ""))
            continue
        one = one_worker.get(s.name)
        lines.append((s.name, row["mode"], f"{row['size'][0]}x{row['size'][1]}", milliseconds(row["seconds"]),
                      milliseconds(one["seconds"]) if one else "-", row["backend"], row.get("note", "")))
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


class KeptRecords(logging.Handler):
    """The module's log records of warning level and above, counted, for a
    summary under the table (a font's ignored table, a back end's note)."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.counts = {}

    def emit(self, record):
        key = (record.name, record.getMessage())
        self.counts[key] = self.counts.get(key, 0) + 1


def load_note(before, after):
    """The machine's load while the times were taken: other work on it
    slows the all-workers times first, as the pool's workers wait for
    processors."""
    processors = os.cpu_count() or 1
    text = f"load average {before:.1f} at the start, {after:.1f} at the end, on {processors} logical processors"
    if max(before, after) > processors / 2:
        text += " (a busy machine: the all-workers times are not reliable)"
    return text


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
                   help="back ends to enable besides the CPU for the steps outside the back-end section, "
                        "comma separated (available: " + ", ".join(core.available_backends()) + ")")
    # The child run of the one-worker times writes its rows here as JSON.
    p.add_argument("--report", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    os.makedirs(args.out, exist_ok=True)
    log = KeptRecords()
    logging.getLogger().addHandler(log)
    try:
        return run_demo(args, log)
    finally:
        logging.getLogger().removeHandler(log)


def run_demo(args, log):
    for name in args.backends:
        core.enable_backend(name)
    backends = [name for name in core.active_backends() if name != "cpu"]
    core.set_pipeline_telemetry(True)
    ctx = Context(args.size, args.out)
    child = args.report is not None
    load_before = os.getloadavg()[0]
    steps = list(STEPS)
    gpu_reason = gpu_unavailable_reason() if any(s.backend == "gpu" for s in steps) else None
    if gpu_reason:
        steps = [s for s in steps if s.backend != "gpu"]

    source_step = Step("source", "picture", make_source)
    try:
        source, ctx.src = run_step(ctx, source_step, backends, not child, keep_result=True)
        ctx.half = loaded(ctx.src.resize(scaled(args.size, 0.5), BICUBIC))
        ctx.overlay = _overlay_rgba(ctx, ctx.half.size)
        ctx.run_font = ctx.truetype("DejaVu Sans Bold", max(8, ctx.half.size[1] // 8))
    except Exception as e:  # noqa: BLE001 - reported like any step
        print(f"step '{SOURCE}' failed: {type(e).__name__}: {e}", file=sys.stderr)
        if os.environ.get("MAVREL_DEMO_TRACEBACK"):
            traceback.print_exc()
        return 1
    rows, failed = run_steps(ctx, steps, backends, with_notes=not child)
    rows[SOURCE] = source
    if child:
        with open(args.report, "w") as f:
            json.dump(rows, f)
        return 1 if failed else 0

    ctx.src.save(os.path.join(args.out, "source.png"), None)
    source["note"] = "gradients, shapes and text"
    print(f"mavrel _core_parallel demo: a {args.size[0]} x {args.size[1]} picture, "
          f"back ends {', '.join(core.active_backends())}, files in {args.out}/")
    if gpu_reason:
        print(f"back ends: the gpu back end is not available here ({gpu_reason}); its rows are left out")
    one_worker = one_worker_run(args)
    if one_worker is None:
        failed.append("one-worker run")
        one_worker = {}
    for name, row in rows.items() if one_worker else ():
        other = one_worker.get(name)
        if name in failed:
            continue
        if other is None:
            failed.append(name)
            print(f"step '{name}' failed: it failed on one worker", file=sys.stderr)
        elif other["digest"] != row["digest"]:
            failed.append(name)
            print(f"step '{name}' failed: one worker gave other bytes than all workers", file=sys.stderr)

    steps = [source_step] + steps
    shown = [s for s in steps if s.name in rows]
    sheet_path = os.path.join(args.out, "contact-sheet.png")
    try:
        sheet = contact_sheet(ctx, shown, rows, sheet_path)
    except Exception as e:  # noqa: BLE001
        failed.append("contact sheet")
        print(f"step 'contact sheet' failed: {type(e).__name__}: {e}", file=sys.stderr)
        sheet = None

    print()
    print(table(rows, one_worker, steps))
    print(f"(times: the best of at least {MIN_RUNS} runs after a warm-up run, each with its result loaded;\n"
          f" one worker: the same in a child process with MAVREL_NUM_THREADS=1; back end: the one that ran\n"
          f" the step's last pixel pipeline, - where none ran, e.g. codecs, palette conversions and text;\n"
          f" a back end that refused an operation gives its reason in the last column; back ends: each step\n"
          f" with only that back end and the CPU active, on the picture at half size)")
    print(load_note(load_before, os.getloadavg()[0]))
    if log.counts:
        print()
        print("the module logged:")
        for (name, message), count in sorted(log.counts.items()):
            print(f"  {name}: {message}" + (f" ({count} times)" if count > 1 else ""))
    print()
    if sheet is not None:
        print(f"contact sheet: {sheet_path} ({sheet.size[0]} x {sheet.size[1]}, {len(shown)} tiles)")
    if failed:
        print(f"{len(failed)} step(s) failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    print(f"{len(steps)} steps passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
