"""Typed-mode batches ("I;16" in each byte order, "I", "F") and the 8-bit
products the GPU computes exactly on the GPU back end alone against the CPU
back end alone: the same mode, size and bytes, and the telemetry shows that
the GPU ran them."""
import random
import struct

import pytest

import _core_parallel as core
from checks import only
from _core_parallel import Image


def _gpu_available():
    try:
        core.GpuBatchExecutor().close()
        return True
    except core.GpuBatchError:
        return False


pytestmark = pytest.mark.skipif(not _gpu_available(), reason="no GPU device")

I16_MODES = ["I;16", "I;16L", "I;16B", "I;16N"]
SIZE = (11, 9)


def typed_image(mode, size, seed=1, uniform=None, bound=None):
    """Samples of every kind the mode holds: full-range words for "I" (or
    within +-bound), floats with zeros, -0.0 and fractions for "F", random
    bytes for the 16-bit modes (both bytes of each sample differ)."""
    rng = random.Random(seed)
    n = size[0] * size[1]
    if mode == "F":
        if uniform is not None:
            values = [uniform] * n
        else:
            values = [rng.choice([0.0, -0.0, 1.0, -3.5, 255.0, rng.uniform(-300.0, 300.0), 1e-30, 6.5e7])
                      for _ in range(n)]
        return Image.frombytes("F", size, struct.pack("<%df" % n, *values))
    if mode == "I":
        if bound is None:
            values = [rng.choice([rng.randrange(-2**31, 2**31), 2**31 - 1, -2**31, rng.randrange(-9, 10)])
                      for _ in range(n)]
        else:
            values = [rng.randrange(-bound, bound + 1) for _ in range(n)]
        return Image.frombytes("I", size, struct.pack("<%di" % n, *values))
    channels = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}.get(mode, 2)
    return Image.frombytes(mode, size, bytes(rng.getrandbits(8) for _ in range(n * channels)))


class Wrapper:
    def __init__(self, im):
        self.im = im


def pasted(im, source):
    out = im.copy()
    out.paste(Wrapper(source), (2, 3))
    return out


RELOCATIONS = [
    ("crop", lambda im: im.crop((1, 2, 8, 7))),
    ("rotate 90", lambda im: im.transpose(2)),
    ("transverse", lambda im: im.transpose(6)),
    ("flip", lambda im: core.ops_flip(im)),
    ("mirror", lambda im: core.ops_mirror(im)),
    ("crop border", lambda im: core.ops_crop_border(im, 1)),
    ("offset", lambda im: core.chops_offset(im, 3, -2)),
    ("nearest up", lambda im: im.resize((67, 65), 0)),
    ("nearest down", lambda im: im.resize((5, 4), 0)),
    ("paste", lambda im: pasted(im, typed_image(im.mode, (3, 4), seed=9))),
    ("scale nearest", lambda im: core.ops_scale(im, 2.0, 0)),
    ("contain nearest", lambda im: core.ops_contain(im, (30, 30), 0)),
    ("cover nearest", lambda im: core.ops_cover(im, (5, 9), 0)),
]

CASES = [(m, name, make) for m in I16_MODES + ["I", "F"] for name, make in RELOCATIONS] + [
    (m, "convert L", lambda im: im.convert("L")) for m in I16_MODES
] + [
    ("F", "median 3", lambda im: im.median_filter(3)),
    ("F", "median 5", lambda im: im.median_filter(5)),
    ("F", "min 3", lambda im: im.min_filter(3)),
    ("F", "max 5", lambda im: im.max_filter(5)),
    ("F", "rank 3 of 9", lambda im: im.rank_filter(3, 2)),
    # Larger windows rank by the total order, -0 before 0.
    ("F", "median 7", lambda im: im.median_filter(7)),
    ("F", "min 11", lambda im: im.min_filter(11)),
    ("F", "max 15", lambda im: im.max_filter(15)),
    ("F", "rank 40 of 81", lambda im: im.rank_filter(9, 40)),
    ("F", "uniform bilinear resize", lambda im: typed_image("F", SIZE, uniform=1.5).resize((5, 17), 2)),
    ("F", "uniform lanczos resize", lambda im: typed_image("F", SIZE, uniform=-7.25).resize((23, 4), 1)),
    ("F", "uniform pad", lambda im: core.ops_pad(typed_image("F", SIZE, uniform=1.5), (20, 20), 2, None,
                                                  (0.5, 0.5))),
    ("F", "nearest fit", lambda im: core.ops_fit(typed_image("F", SIZE), (5, 5), 0, 0.1, (0.3, 0.6))),
    # Contain, Cover and Scale of one sample, each filter: the rewrite turns
    # them into the Resize the CPU runs.
    ("F", "uniform bilinear contain", lambda im: core.ops_contain(typed_image("F", SIZE, uniform=1.5), (30, 30), 2)),
    ("F", "uniform bicubic cover", lambda im: core.ops_cover(typed_image("F", SIZE, uniform=-7.25), (5, 9), 3)),
    ("F", "uniform lanczos scale", lambda im: core.ops_scale(typed_image("F", SIZE, uniform=3e38), 2.0, 1)),
    ("I", "3x3 convolution in bounds",
     lambda im: typed_image("I", SIZE, bound=70000).kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 3, (3, 3))),
    ("I", "5x5 convolution in bounds",
     lambda im: typed_image("I", SIZE, bound=70000).kernel_filter([1] * 25, 25, 0, (5, 5))),
]

# Products the GPU rounds once, as the CPU's fused multiply-adds do, with
# kernels and factors of no exact binary form.
EIGHT_BIT = [
    ("3x3 convolution", lambda im: im.kernel_filter([0.1, -0.7, 0.3, 1.9, 0.33, -0.2, 0.05, 0.6, 0.01], 1.3, 7,
                                                    (3, 3))),
    ("5x5 convolution", lambda im: im.kernel_filter([0.1 * (k % 7) - 0.25 for k in range(25)], 0.9, 3, (5, 5))),
    ("contrast", lambda im: im.enhance_contrast(1.1)),
    ("color", lambda im: im.enhance_color(0.7)),
    ("blend", lambda im: core.image_blend(im, typed_image(im.mode, im.size, seed=5), 0.3)),
]
CASES += [(m, name, make) for m in ["L", "LA", "RGB", "RGBA"] for name, make in EIGHT_BIT
          if not (m in ("L", "LA") and name == "color")]


def computed(mode, make, backend):
    only(backend)
    im = make(typed_image(mode, SIZE))
    data = im.tobytes_unpacked()
    return (im.mode, im.size, data), core.take_pipeline_telemetry()


@pytest.mark.parametrize("mode,name,make", CASES, ids=["%s %s" % (m, n) for m, n, _ in CASES])
def test_typed_batches_run_on_the_gpu_with_the_cpu_bytes(backends, mode, name, make):
    want, _ = computed(mode, make, "cpu")
    got, record = computed(mode, make, "gpu")
    assert got == want, (mode, name)
    assert record["actual_backend"] == "gpu", record
    assert not record["fallback_reason"], record


# A filtered Fit of "F" samples stays with the CPU, with the contract's
# reason, whether the samples vary or not; a nearest Fit runs on the GPU.
@pytest.mark.parametrize("src", [typed_image("F", SIZE), typed_image("F", SIZE, uniform=1.5),
                                 typed_image("F", SIZE, uniform=-0.0)],
                         ids=["varied", "one sample", "minus zero"])
def test_filtered_fits_of_f_keep_the_cpu_bytes(backends, src):
    outs = []
    for backend in ("cpu", "gpu"):
        only(backend)
        outs.append(core.ops_fit(src, (5, 5), 2, 0.0, (0.5, 0.5)).tobytes_unpacked())
        record = core.take_pipeline_telemetry()
    assert outs[0] == outs[1]
    assert record["actual_backend"] == "cpu", record
    assert record["fallback_reason"] == ("exact host semantic control: "
                                         "Fit boxed-resize layout or pass dependency is not proven"), record


# Nearest selections whose single-precision quotient lands on a whole number
# where the CPU's repeated addition stays below it (8 to 15: the eighth
# output), and after a conversion, as the batch splits.
@pytest.mark.parametrize("mode", I16_MODES)
def test_unproven_nearest_selections_keep_the_cpu_bytes(backends, mode):
    for make in [lambda im: im.resize((15, 1), 0), lambda im: im.resize((15, 17), 0).resize((29, 7), 0),
                 lambda im: core.ops_contain(im, (15, 15), 0)]:
        only("cpu")
        src = typed_image(mode, (8, 1))
        want = make(src).tobytes_unpacked()
        only("gpu")
        assert make(src).tobytes_unpacked() == want


@pytest.mark.parametrize("target", ["F", "I", "I;16L"])
def test_resamples_after_a_conversion_match(backends, target):
    src = typed_image("RGBA", (64, 2))
    for make in [lambda im: core.ops_scale(im.convert(target), 2.0, 0),
                 lambda im: im.convert(target).resize((15, 17), 0).resize((29, 7), 0)]:
        outs = []
        for backend in ("cpu", "gpu"):
            only(backend)
            im = make(src)
            outs.append((im.mode, im.size, im.tobytes_unpacked()))
        assert outs[0] == outs[1]
