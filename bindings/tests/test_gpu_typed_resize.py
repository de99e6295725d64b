"""Filtered resizes of "F", "I" and "I;16" images on the GPU back end alone
against the CPU back end alone: the same mode, size and bytes, and the
telemetry shows that the GPU ran them."""
import random
import struct

import pytest

import _core_parallel as core
from checks import only
from _core_parallel import Image

SIZES = [(1, 1), (5, 3), (64, 64), (1001, 7)]
FILTERS = {"bilinear": 2, "bicubic": 3, "lanczos": 1, "box": 4, "hamming": 5}


def _gpu_available():
    try:
        core.GpuBatchExecutor().close()
        return True
    except core.GpuBatchError:
        return False


pytestmark = pytest.mark.skipif(not _gpu_available(), reason="no GPU device")


def resized(make, size, filter_code, backend):
    only(backend)
    im = make().resize(size, filter_code)
    data = im.tobytes_unpacked()
    return (im.mode, im.size, data), core.take_pipeline_telemetry()


def expect_gpu_bits(make, size, filter_code, what, on_gpu=True):
    want, _ = resized(make, size, filter_code, "cpu")
    got, record = resized(make, size, filter_code, "gpu")
    assert got == want, what
    if on_gpu:
        assert record["actual_backend"] == "gpu", (what, record)
        assert not record["fallback_reason"], (what, record)


def targets(size):
    w, h = size
    return [t for t in [(2 * w + 1, h + 2), ((w + 1) // 2, (h + 2) // 3)] if t != size]


def f_image(size, values):
    return Image.frombytes("F", size, struct.pack("<%dI" % len(values), *values))


def random_f_words(n, seed):
    rng = random.Random(seed)
    words = []
    for _ in range(n):
        r = rng.getrandbits(32)
        kind = r % 17
        if kind == 0:
            words.append(0x7FC00000 | (r >> 10))  # a quiet NaN with a payload
        elif kind == 1:
            words.append(0x7F800000)
        elif kind == 2:
            words.append(0xFF800000)
        elif kind == 3:
            words.append(0x80000000)
        else:
            words.append(struct.unpack("<I", struct.pack("<f", rng.uniform(-1e6, 1e6)))[0])
    return words


@pytest.mark.parametrize("size", SIZES[1:])
def test_f_resizes(backends, size):
    words = random_f_words(size[0] * size[1], size[0])
    for name, code in FILTERS.items():
        for target in targets(size):
            expect_gpu_bits(lambda: f_image(size, words), target, code, ("F", name, size, target))


# NaN, both infinities, an infinity where a weight is zero (bicubic at scale
# 1 puts zero weights on the neighbours) and -0 everywhere.
F_ROWS = {
    "NaN": [0x3F800000, 0x7FC00123, 0x40000000, 0x3F800000, 0x3F800000, 0x3F800000],
    "both infinities": [0x7F800000, 0x3F800000, 0xFF800000, 0x3F800000, 0x3F800000, 0x3F800000],
    "-0": [0x80000000] * 6,
}


@pytest.mark.parametrize("row", list(F_ROWS))
def test_f_special_rows(backends, row):
    words = F_ROWS[row]
    for name, code in FILTERS.items():
        for target in [(1, 1), (3, 1), (13, 2)]:
            expect_gpu_bits(lambda: f_image((6, 1), words), target, code, (row, name, target))
    # 0 x infinity: the infinite sample sits under a zero weight.
    grid = [0x3F800000] * 9 + [0x40000000] * 9
    grid[4] = 0x7F800000
    expect_gpu_bits(lambda: f_image((9, 2), grid), (9, 3), FILTERS["bicubic"], (row, "0 x inf"))


def test_i_tie_rounds_away_from_zero(backends):
    make = lambda: Image.frombytes("I", (2, 1), struct.pack("<2i", -5, 0))
    expect_gpu_bits(make, (1, 1), FILTERS["bilinear"], "I tie")
    only("gpu")
    assert struct.unpack("<i", make().resize((1, 1), FILTERS["bilinear"]).tobytes_unpacked()) == (-3,)


@pytest.mark.parametrize("size", SIZES)
def test_i_resizes(backends, size):
    rng = random.Random(size[1])
    values = [rng.choice([rng.randrange(-2**31, 2**31), rng.randrange(-9, 10), 2**31 - 1, -2**31])
              for _ in range(size[0] * size[1])]
    make = lambda: Image.frombytes("I", size, struct.pack("<%di" % len(values), *values))
    for name, code in FILTERS.items():
        for target in targets(size):
            expect_gpu_bits(make, target, code, ("I", name, size, target))


@pytest.mark.parametrize("size", SIZES)
def test_i16_resizes(backends, size):
    rng = random.Random(size[0] * 7)
    data = bytes(rng.getrandbits(8) for _ in range(2 * size[0] * size[1]))
    for name, code in FILTERS.items():
        for target in targets(size):
            expect_gpu_bits(lambda: Image.frombytes("I;16", size, data), target, code, ("I;16", name, size, target))


def test_what_the_gpu_does_not_cover_keeps_the_cpu_bits(backends):
    # One repeated "F" sample (the CPU copies it) and outputs of more taps
    # than an invocation may loop over.
    flat = lambda: f_image((6, 4), [0x3FC00000] * 24)
    expect_gpu_bits(flat, (3, 3), FILTERS["bilinear"], "flat", on_gpu=False)
    wide = lambda: Image.frombytes("I", (20000, 1), struct.pack("<20000i", *range(20000)))
    expect_gpu_bits(wide, (1, 1), FILTERS["lanczos"], "many taps", on_gpu=False)
