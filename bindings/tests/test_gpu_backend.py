"""The GPU back end through the module: GPU-only runs of fresh copies against
CPU-only runs (mode, size and bytes), the reason of every hand-over to the
CPU, the device hooks, threads and a long run."""
import os
import resource
import subprocess
import sys
import threading

import pytest

import _core_parallel as core
from checks import only
from _core_parallel import Image

SIZES = [(1, 1), (5, 3), (64, 64), (1001, 7)]
MODES = ["L", "LA", "RGB", "RGBA"]


def pattern(mode, size, seed=1):
    channels = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4, "HSV": 3, "YCbCr": 3, "P": 1, "1": 1}[mode]
    n = size[0] * size[1] * channels
    s = seed * 2654435761 + 12345
    data = bytearray(n)
    for i in range(n):
        s = (s * 1664525 + 1013904223) & 0xFFFFFFFF
        data[i] = s >> 24
    if mode == "1":
        data = bytes(255 if b & 1 else 0 for b in data)
    return Image.frombytes(mode, size, bytes(data))


def run(make, mode, size, backend, locked=False):
    """Builds the pipeline on a fresh copy, computes it on `backend` alone."""
    only(backend)
    im = make(pattern(mode, size))
    if locked:
        im = im.lock_active_backend()
    data = im.tobytes_unpacked()
    record = core.take_pipeline_telemetry()
    return (im.mode, im.size, data), record


CASES = [
    ("invert", lambda im: core.ops_invert(im)),
    ("posterize", lambda im: core.ops_posterize(im, 3)),
    ("solarize", lambda im: core.ops_solarize(im, 100)),
    ("invert posterize invert", lambda im: core.ops_invert(core.ops_posterize(core.ops_invert(im), 4))),
    ("brightness", lambda im: im.enhance_brightness(1.5)),
    ("contrast", lambda im: im.enhance_contrast(0.5)),
    ("contrast inexact", lambda im: im.enhance_contrast(1.1)),
    ("color", lambda im: im.enhance_color(0.5)),
    ("sharpness", lambda im: im.enhance_sharpness(2.0)),
    ("sharpness identity", lambda im: im.enhance_sharpness(1.0)),
    ("flip", lambda im: core.ops_flip(im)),
    ("mirror", lambda im: core.ops_mirror(im)),
    ("rotate 90 then 270", lambda im: im.transpose(2).transpose(4)),
    ("transpose chain", lambda im: im.transpose(0).transpose(2)),
    ("rotate 90", lambda im: im.rotate(90, expand=True)),
    ("crop", lambda im: im.crop((0, 0, (im.width + 1) // 2, (im.height + 1) // 2))),
    ("resize up", lambda im: im.resize((im.width * 2, im.height), 2)),
    ("resize down", lambda im: im.resize(((im.width + 1) // 2, (im.height + 2) // 3), 1)),
    ("resize same", lambda im: im.resize(im.size, 3)),
    ("thumbnail", lambda im: im.thumbnail((30, 30), 3)),
    ("contain same", lambda im: core.ops_contain(im, im.size, 2)),
    ("gaussian", lambda im: im.gaussian_blur(2.0)),
    ("box", lambda im: im.box_blur(1)),
    ("median", lambda im: im.median_filter(3)),
    ("grayscale then invert", lambda im: core.ops_invert(core.ops_grayscale(im))),
    # Grey words after another program carry the grey in their first byte only.
    ("flip then grayscale", lambda im: core.ops_grayscale(core.ops_flip(im))),
    ("invert then grayscale", lambda im: core.ops_grayscale(core.ops_invert(im))),
    ("convert L then invert", lambda im: core.ops_invert(im.convert("L"))),
    ("multiply screen", lambda im: core.chops_screen(core.chops_multiply(im, pattern(im.mode, im.size, 7)),
                                                     pattern(im.mode, im.size, 7))),
    ("spread 0", lambda im: im.effect_spread(0)),
    ("expand", lambda im: core.ops_expand(im, 2, 0)),
    ("equalize", lambda im: core.ops_equalize(im, None)),
    ("autocontrast", lambda im: core.ops_autocontrast(im, 2.0, None)),
    ("constant", lambda im: core.chops_constant(im, 77)),
    ("constant then invert", lambda im: core.chops_invert(core.chops_constant(im, 9)).transpose(1)),
]


def compare(name, make, mode, size):
    try:
        want, _ = run(make, mode, size, "cpu")
    except Exception as e:  # the CPU's own error must come back alike
        for locked in (False, True):
            with pytest.raises(type(e)):
                run(make, mode, size, "gpu", locked)
        return
    for locked in (False, True):
        got, record = run(make, mode, size, "gpu", locked)
        assert got == want, (name, mode, size, locked)
        if record is not None and record["actual_backend"] == "cpu" and record["requested_backend"] == "gpu":
            assert record["fallback_reason"], (name, mode, size, record)


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("mode", MODES)
def test_gpu_only_matches_cpu_only(backends, mode, size):
    for name, make in CASES:
        compare(name, make, mode, size)


@pytest.mark.parametrize("mode,ops", [
    ("P", [lambda im: core.ops_flip(im), lambda im: im.transpose(3), lambda im: im.resize((7, 2), 0)]),
    ("1", [lambda im: core.ops_flip(im), lambda im: im.transpose(1), lambda im: core.ops_invert(im)]),
    ("CMYK", [lambda im: im.transpose(3), lambda im: core.ops_invert(im), lambda im: im.resize((9, 4), 1)]),
    ("HSV", [lambda im: im.transpose(2), lambda im: im.resize((9, 4), 0), lambda im: core.ops_invert(im)]),
    ("YCbCr", [lambda im: core.ops_grayscale(im), lambda im: im.crop((1, 0, 4, 3))]),
])
def test_logical_modes_match(backends, mode, ops):
    for size in SIZES:
        for i, make in enumerate(ops):
            compare(str(i), make, mode, size)


def thumbnailed(im, size, resample):
    out = im.copy()
    out.thumbnail(size, resample)
    return out


# Cases where the GPU once gave other bytes than the CPU: nearest turns that
# are no quarter turn, projective maps sampled nearest, resizes whose
# intermediate image outgrew the working buffers, thumbnails after a mode
# change.
FOUND = [
    ("L", (5, 3), "rotate 30", lambda im: im.rotate(30, 0)),
    ("RGB", (5, 3), "rotate 30", lambda im: im.rotate(30, 0)),
    ("RGBA", (31, 7), "rotate 359.9", lambda im: im.rotate(359.9, 0)),
    ("LA", (5, 3), "rotate 30 filled", lambda im: im.rotate(30, 0, fillcolor=(9, 200))),
    ("LA", (33, 1), "rotate 13.7 filled in a batch",
     lambda im: thumbnailed(im.enhance_contrast(1.0), (3, 17), 0).rotate(
         13.7, 0, expand=True, center=(0, 0), translate=(3, -2), fillcolor=(217, 6))),
    ("P", (31, 7), "rotate -30 expand", lambda im: im.rotate(-30, 0, expand=True, fillcolor=3)),
    ("1", (31, 7), "rotate 45", lambda im: im.rotate(45, 0)),
    ("L", (5, 3), "rotate 270", lambda im: im.rotate(270, 0)),
    ("RGBA", (31, 7), "rotate 12.5 moved", lambda im: im.rotate(12.5, 0, translate=(3, 1), center=(1, 2))),
    ("L", (5, 3), "quad", lambda im: im.transform((5, 3), 3, [1, 0, 0, 3, 5, 3, 5, 0], 0)),
    ("RGB", (10, 2), "quad", lambda im: im.transform((5, 2), 3, [5.5, 10, -1.75, 4, 5.0, 9, 12, -2], 0)),
    ("LA", (2, 9), "quad", lambda im: im.transform((4, 2), 3, [3, 2, 1.0, 8.0, 1.75, 5.5, 3.75, -0.5], 0)),
    # A scale without rotation: the CPU samples it in double precision.
    ("L", (63, 2), "extent", lambda im: im.transform(
        (3, 65), 1, [57.9522449704958, -0.3054706210582032, 23.969629011031785, 0.210012152904826], 0, 0, None)),
    # Resizes whose horizontal pass is wider than every image of the batch.
    ("L", (15, 2), "boxed nearest", lambda im: im.resize((30, 1), 0, (2.61, 0.2059, 7.7646, 1.6712))),
    ("RGB", (15, 2), "boxed nearest", lambda im: im.resize((31, 1), 0, (2.61, 0.2059, 7.7646, 1.6712))),
    ("RGB", (15, 17), "fit nearest", lambda im: core.ops_fit(im, (65, 3), 0, 0.0, (0.5, 0.5))),
] + [
    (mode, (15, 17), "reducing gap %d %s" % (f, size), lambda im, f=f, size=size: im.resize(size, f, None, 1.0))
    for f in range(1, 6) for size in [(65, 5), (65, 8)] for mode in ["L", "RGB"]
] + [
    # Thumbnails after a conversion pre-reduce by the converted storage.
    ("RGBA", (33, 3), "RGB thumbnail", lambda im: thumbnailed(im.convert("RGB"), (3, 3), 5)),
    ("LA", (5, 257), "grey thumbnail", lambda im: thumbnailed(core.ops_grayscale(im), (257, 65), 1)),
    ("LA", (9, 1), "grey thumbnails",
     lambda im: thumbnailed(thumbnailed(core.ops_grayscale(im), (33, 3), 1), (1, 1), 5)),
    ("RGBA", (32, 1), "CMYK thumbnail", lambda im: thumbnailed(im.convert("CMYK"), (3, 33), 4)),
] + [
    # Windows past 9 x 9 for the minimum and maximum, and the later bands of
    # 15 x 15 medians.
    (mode, (23, 19), name, make) for mode in ["L", "RGB", "RGBA"] for name, make in [
        ("max 11", lambda im: im.max_filter(11)), ("min 13", lambda im: im.min_filter(13)),
        ("max 15", lambda im: im.max_filter(15)), ("median 15", lambda im: im.median_filter(15)),
        ("rank 15", lambda im: im.rank_filter(15, 200))]
]


class W:
    """An object that carries its image in `im`, as the outer package's images do."""

    def __init__(self, im):
        self.im = im


def raw_bilevel(im, how):
    """A "1" image whose samples are not all 0 or 255."""
    out = im.copy()
    if how == "putpixel":
        out.putpixel_mode((1, 0), 187)
    elif how == "putdata":
        out.putdata_formatted([(i * 61) % 256 for i in range(out.width * out.height)])
    else:
        out = core.chops_subtract_modulo(out, core.ops_invert(out))
    return out


def pasted(im, piece, box):
    out = im.copy()
    out.paste(W(piece), box)
    return out


def uniform_i(size, value):
    return Image.frombytes("I", size, value.to_bytes(4, "little", signed=True) * (size[0] * size[1]))


TABLE = [(i % 7) / 6 for i in range(32)]

# Mode changes followed by further operations, palette operands, bilevel
# images with raw samples, point tables after a conversion, a refused batch
# whose operations the rewriting changed, and uniform "I" blurs.
FOUND += [
    ("L", (4, 3), "merge LA then transpose",
     lambda im: core.image_merge("LA", [W(im), W(pattern("L", (4, 3), 5))]).transpose(1)),
    ("L", (9, 7), "merge RGBA then box blur",
     lambda im: core.image_merge("RGBA", [W(im)] + [W(pattern("L", (9, 7), s)) for s in (2, 3, 4)]).box_blur(1)),
    ("RGBA", (9, 7), "3D table to CMYK then box blur", lambda im: im.color3dlut((2, 2, 2), TABLE, 4, "CMYK").box_blur(2)),
    ("RGBA", (9, 7), "3D table to CMYK then median", lambda im: im.color3dlut((2, 2, 2), TABLE, 4, "CMYK").median_filter(3)),
    ("RGB", (9, 7), "3D table to RGBA then resize", lambda im: im.color3dlut((2, 2, 2), TABLE, 4, "RGBA").resize((5, 4), 2)),
    ("L", (13, 9), "remapped L composited over P",
     lambda im: core.image_composite(im.remap_palette(list(range(255, -1, -1)), None), pattern("P", (13, 9), 2),
                                     pattern("L", (13, 9), 3))),
    ("L", (13, 9), "P pasted into remapped L",
     lambda im: pasted(im.remap_palette(list(range(255, -1, -1)), None), pattern("P", (5, 4), 2), (2, 1))),
    ("1", (3, 1), "same-size resize after putpixel", lambda im: raw_bilevel(im, "putpixel").resize((3, 1), 2, None, None)),
    ("1", (5, 3), "same-size resize after putdata", lambda im: raw_bilevel(im, "putdata").resize((5, 3), 0)),
    ("1", (5, 3), "same-size resize after subtract", lambda im: raw_bilevel(im, "subtract").resize((5, 3), 1)),
    ("1", (2, 1), "contain, grayscale, resize",
     lambda im: core.ops_grayscale(core.ops_contain(Image.frombytes("1", (2, 1), bytes([128])), (8, 4), 3)).resize(
         (4, 4), 3, None, None)),
    ("L", (1, 1), "posterize and solarize after convert",
     lambda im: core.ops_solarize(core.ops_posterize(im.convert("RGB"), 6), 128)),
    ("L", (1, 1), "uniform I box blur", lambda im: uniform_i((70, 70), 16777217).box_blur(1)),
    ("L", (1, 1), "uniform I gaussian blur", lambda im: uniform_i((70, 70), 16777217).gaussian_blur(1)),
]


@pytest.mark.parametrize("mode,size,name,make", FOUND)
def test_found_differences_match(backends, mode, size, name, make):
    compare(name, make, mode, size)


# Random effects inside lazy operands, run in a fresh process per set of back
# ends (the effect generator starts alike in each): every back end draws in the
# CPU's order, the effects of the image before those of an operand read later,
# and leaves the generator where the CPU leaves it.
RANDOM_OPERANDS = r'''
import sys
import _core_parallel as c
from _core_parallel import Image

class W:
    def __init__(self, im):
        self.im = im

names = sys.argv[1].split(",")
for n in c.available_backends():
    (c.enable_backend if n in names else c.disable_backend)(n)
src = Image.frombytes("L", (8, 6), bytes((i * 37) % 256 for i in range(48)))
x = src.effect_spread(3)
results = [c.chops_add(x, x.transpose(1), 1.0, 0)]
results.append(c.chops_add(src.effect_spread(2), Image.effect_noise_from_size((8, 6), 40.0), 1.0, 0))
results.append(c.chops_difference(c.ops_flip(src.effect_spread(2)), c.ops_invert(src.effect_spread(5))))
pasted = src.effect_spread(3)
pasted.paste(W(src.effect_spread(2).crop((0, 0, 4, 3))), (1, 1))
results.append(pasted)
results.append(src.effect_spread(4))
for im in results:
    print(im.mode, im.size, im.tobytes_unpacked().hex())
'''


def test_random_effects_in_operands_draw_in_the_cpus_order():
    outputs = {}
    for names in ("cpu", "gpu", "cpu,simd,gpu"):
        r = run_python(RANDOM_OPERANDS, names)
        assert r.returncode == 0, r.stderr
        outputs[names] = r.stdout
    assert outputs["gpu"] == outputs["cpu"]
    assert outputs["cpu,simd,gpu"] == outputs["cpu"]


def test_nearest_turn_runs_on_the_gpu(backends):
    _, record = run(lambda im: im.rotate(30, 0), "L", (64, 64), "gpu")
    assert record["actual_backend"] == "gpu", record


def test_resize_past_the_pixel_limit_fails_as_on_the_cpu(backends):
    # The CPU's check and text come first, before any of the GPU's tables.
    only("gpu")
    core.ops_invert(pattern("L", (4, 4))).tobytes_unpacked()  # the device is up
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for side in (2 ** 20, 2 ** 31 - 1):
        errors = []
        for backend in ("cpu", "gpu"):
            only(backend)
            im = Image.new("F", (7, 3), 1.5).resize((side, side), 2)
            with pytest.raises(ValueError) as info:
                im.tobytes_unpacked()
            errors.append(str(info.value))
        assert errors[0] == errors[1], side
        assert "exceeds MAX_PIXELS" in errors[0]
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 64 * 1024


def test_named_reasons(backends):
    only("gpu")
    cases = [
        ("HSV", lambda im: core.ops_invert(im), "exact host semantic control: GPU logical-mode operation contract is not proven"),
        ("RGB", lambda im: core.ops_invert(im).enhance_contrast(0.5), "Contrast midpoint requires the current host image"),
    ]
    for mode, make, reason in cases:
        im = make(pattern(mode, (40, 20))).lock_active_backend()
        im.tobytes_unpacked()
        record = core.take_pipeline_telemetry()
        assert reason in (record["fallback_reason"] or ""), record
    # A spread by one moves nothing; a CPU spread afterwards draws what it would
    # after a CPU spread by one.
    im = pattern("RGB", (10, 10))
    assert im.effect_spread(1).lock_active_backend().tobytes_unpacked() == im.tobytes_unpacked()


def run_python(code, *args):
    env_path = ":".join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env={"PYTHONPATH": env_path}, timeout=300)


# Four Python threads run GPU batches at once; 100 batches later the thread
# count and the resident memory have not grown.
THREADS = r'''
import os, threading
import _core_parallel as c
from _core_parallel import Image

def threads():
    return len(os.listdir("/proc/self/task"))

def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

src = Image.frombytes("RGB", (96, 64), bytes((i * 7) % 256 for i in range(96 * 64 * 3)))
def batch(im):
    return c.ops_invert(c.ops_flip(im)).resize((48, 40), 2).gaussian_blur(1.0)
c.disable_backend("simd")
expected = batch(src).tobytes_unpacked()
c.enable_backend("gpu")
c.disable_backend("cpu")
bad = []
def work():
    for _ in range(10):
        if batch(src).tobytes_unpacked() != expected:
            bad.append(1)
pool = [threading.Thread(target=work) for _ in range(4)]
for t in pool: t.start()
for t in pool: t.join()
assert not bad, len(bad)
for _ in range(20):
    batch(src).tobytes_unpacked()
before_threads, before_rss = threads(), rss_kib()
for _ in range(100):
    assert batch(src).tobytes_unpacked() == expected
assert threads() <= before_threads, (threads(), before_threads)
assert rss_kib() < before_rss + 16 * 1024, (rss_kib(), before_rss)
print("ok")
'''


def test_threads_and_a_long_run():
    result = run_python(THREADS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_lab_conversion_matches(backends):
    """The device's RGB to LAB program reads the a and b grid values as the
    unsigned words they are: a grey (a = b = 128 x 257 in the grid) gives the
    CPU's 0, and colours whose cell straddles 32,768 interpolate as on the CPU."""
    cube = bytes(v for r in range(0, 256, 15) for g in range(0, 256, 15) for b in range(0, 256, 15)
                 for v in (r, g, b))
    near_grey = bytes(min(255, max(0, v + d)) for v in range(256) for d in (0, 1, -1))
    sources = [
        Image.frombytes("RGB", (len(cube) // 3, 1), cube),
        Image.frombytes("RGB", (256, 1), near_grey),
        Image.frombytes("L", (64, 4), bytes(range(256))),
        Image.frombytes("LA", (16, 16), bytes(v for i in range(256) for v in (i, 255 - i))),
    ]
    for src in sources:
        compare("convert LAB " + src.mode, lambda im, src=src: src.convert("LAB"), "RGB", (1, 1))


# The order-statistic programs each case runs on the GPU, with the CPU's
# bytes: the 9 x 9 row program only for widths that are a multiple of 4, the
# packed RGB programs with the row-tiled grid (64 x 16) and without (33 x 7),
# images of one pixel and of a part-filled last word.
RANK_PROGRAMS = [
    ("L", (64, 9), lambda im: im.rank_filter(9, 40), "__internal_rank_filter_9x9_luma_row_packed"),
    ("L", (4, 3), lambda im: im.rank_filter(9, 80), "__internal_rank_filter_9x9_luma_row_packed"),
    ("L", (33, 7), lambda im: im.rank_filter(9, 40), "__internal_rank_filter_9x9_luma_packed"),
    ("L", (1, 1), lambda im: im.rank_filter(9, 3), "__internal_rank_filter_9x9_luma_packed"),
    ("L", (5, 1), lambda im: im.median_filter(3), "__internal_median_filter_3x3_luma_packed"),
    ("L", (33, 7), lambda im: im.min_filter(3), "__internal_min_filter_3x3_luma_packed"),
    ("L", (33, 7), lambda im: im.max_filter(3), "__internal_max_filter_3x3_luma_packed"),
    ("L", (33, 7), lambda im: im.rank_filter(3, 1), "__internal_rank_filter_3x3_luma_packed"),
    ("LA", (33, 7), lambda im: im.median_filter(3), "__internal_median_filter_3x3_la_packed"),
    ("LA", (5, 1), lambda im: im.rank_filter(3, 5), "__internal_rank_filter_3x3_la_packed"),
    ("LA", (33, 7), lambda im: im.rank_filter(3, 1), "__internal_rank_filter_3x3_la_packed"),
    ("LA", (33, 7), lambda im: im.min_filter(3), "__internal_min_filter_3x3_la_packed"),
    ("LA", (33, 7), lambda im: im.max_filter(3), "__internal_max_filter_3x3_la_packed"),
    ("RGB", (33, 7), lambda im: im.median_filter(3), "__internal_median_filter_3x3_rgb_packed"),
    ("RGB", (5, 1), lambda im: im.median_filter(3), "__internal_median_filter_3x3_rgb_packed"),
    ("RGB", (64, 16), lambda im: im.median_filter(3), "__internal_median_filter_3x3_rgb_packed"),
    ("RGB", (64, 16), lambda im: im.min_filter(3), "__internal_min_filter_3x3_rgb_packed"),
    ("RGB", (64, 16), lambda im: im.max_filter(3), "__internal_max_filter_3x3_rgb_packed"),
    ("RGB", (33, 7), lambda im: im.max_filter(3), "__internal_max_filter_3x3_rgb_packed"),
    ("RGBA", (33, 7), lambda im: im.median_filter(3), "__internal_median_filter_3x3"),
]


@pytest.mark.parametrize("mode,size,make,variant", RANK_PROGRAMS,
                         ids=["%s %dx%d %s" % (m, s[0], s[1], v) for m, s, _, v in RANK_PROGRAMS])
def test_rank_programs_run_where_chosen(backends, mode, size, make, variant):
    want, _ = run(make, mode, size, "cpu")
    previous = core.set_gpu_shader_coverage(True)
    try:
        core.take_gpu_shader_coverage()
        got, record = run(make, mode, size, "gpu")
        ran = [e["variant_name"] for e in core.take_gpu_shader_coverage()]
    finally:
        core.set_gpu_shader_coverage(previous)
    assert got == want
    assert record["actual_backend"] == "gpu", record
    assert variant in ran, ran
