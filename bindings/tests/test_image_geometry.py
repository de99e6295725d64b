"""Image.resize, Image.reduce and Image.thumbnail: argument handling, error
texts, the sizes and pixels they produce, the reducing gap and boxes (which
run through crops), laziness, and independence from the worker count."""
import hashlib
import os
import random
import subprocess
import sys
import textwrap

import pytest

import _core_parallel
import _mavrel_bindings_probe as probe
from _core_parallel import Image

NEAREST, LANCZOS, BILINEAR, BICUBIC, BOX, HAMMING = range(6)

UNKNOWN_FILTER = (
    "Unknown resampling filter ({}). Use Image.Resampling.NEAREST (0), Image.Resampling.LANCZOS (1), "
    "Image.Resampling.BILINEAR (2), Image.Resampling.BICUBIC (3), Image.Resampling.BOX (4) or "
    "Image.Resampling.HAMMING (5)")


def pixels(im):
    return im.tobytes_unpacked()


def noise(mode, size, seed=1):
    """An image of reproducible pseudo-random bytes."""
    channels = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "RGBa": 4, "I;16": 2, "F": 4}[mode]
    data = random.Random(seed).randbytes(size[0] * size[1] * channels)
    return Image.frombytes(mode, size, data)


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_text_signatures():
    assert Image.resize.__text_signature__ == "($self, size, resample=None, box_coords=None, reducing_gap=None)"
    assert Image.reduce.__text_signature__ == "($self, factor, box_coords)"
    assert Image.thumbnail.__text_signature__ == "($self, size, resample=None)"


# ---------------------------------------------------------------------------
# resize

def test_resize_nearest_repeats_pixels_and_keeps_the_receiver():
    im = Image.frombytes("L", (2, 2), b"\x01\x02\x03\x04")
    out = im.resize((4, 2), NEAREST)
    assert out is not im
    assert (out.mode, out.size) == ("L", (4, 2))
    assert pixels(out) == b"\x01\x01\x02\x02\x03\x03\x04\x04"
    assert im.size == (2, 2) and pixels(im) == b"\x01\x02\x03\x04"
    # Keywords, names in either case, and None as "not given".
    for resample in (0, "NEAREST", "nearest"):
        again = im.resize(size=(4, 2), resample=resample, box_coords=None, reducing_gap=None)
        assert pixels(again) == pixels(out)


def test_resize_to_the_own_size_gives_the_same_pixels():
    im = noise("RGB", (9, 7))
    for box in (None, (0, 0, 9, 7)):
        out = im.resize((9, 7), BICUBIC, box)
        assert pixels(out) == pixels(im)


@pytest.mark.parametrize("mode, colour", [("L", 77), ("RGB", (10, 200, 30)), ("LA", (50, 255))])
@pytest.mark.parametrize("resample", [BILINEAR, BICUBIC, LANCZOS, BOX, HAMMING])
def test_resize_of_a_uniform_image_stays_uniform(mode, colour, resample):
    im = Image.new(mode, (13, 11), colour)
    out = im.resize((5, 17), resample)
    assert out.size == (5, 17)
    assert pixels(out) == pixels(Image.new(mode, (5, 17), colour))


def test_resize_with_a_box_of_straight_alpha():
    # Colour is weighted by alpha and divided out again, in integers:
    # (200 * 100 + 127) / 255 = 78, then 78 * 255 / 100 = 198.
    im = Image.new("RGBA", (20, 20), (200, 0, 0, 100))
    out = im.resize((10, 5), BILINEAR, (2, 3, 12, 8))
    assert out.size == (10, 5)
    assert pixels(out) == bytes([198, 0, 0, 100]) * 50


def test_resize_box_selects_the_source_window():
    # A box on whole pixels with the box's own size copies that window.
    im = noise("RGB", (10, 8), seed=4)
    out = im.resize((4, 3), BICUBIC, (3, 2, 7, 5))
    data = pixels(im)
    window = b"".join(data[(y * 10 + 3) * 3:(y * 10 + 7) * 3] for y in range(2, 5))
    assert pixels(out) == window


def test_bilevel_and_palette_images_always_use_nearest():
    one = Image.frombytes("1", (2, 1), b"\x40")  # pixels 0, 255
    out = one.resize((4, 1), BICUBIC)
    assert out.mode == "1"
    assert pixels(out) == b"\x00\x00\xff\xff"
    pal = Image.frombytes("P", (2, 1), b"\x03\x09")
    out = pal.resize((4, 1), LANCZOS, reducing_gap=1.0)
    assert out.mode == "P"
    assert pixels(out) == b"\x03\x03\x09\x09"


@pytest.mark.parametrize("size", [(0, 5), (5, 0), (-1, 5), (5, -2**40)])
def test_resize_refuses_empty_sizes(size):
    raises(ValueError, "height and width must be > 0", Image.new("L", (4, 4)).resize, size)


def test_resize_refuses_sides_beyond_32_bits():
    im = Image.new("L", (4, 4))
    raises(OverflowError, "signed integer is greater than maximum", im.resize, (2**32, 1))
    raises(OverflowError, "signed integer is greater than maximum", im.resize, (1, 2**32))


@pytest.mark.parametrize("gap", [0.999, 0.0, -3.0])
def test_resize_refuses_small_reducing_gaps(gap):
    im = Image.new("L", (4, 4))
    raises(ValueError, "reducing_gap must be 1.0 or greater", im.resize, (2, 2), BILINEAR, None, gap)
    # Checked before the size.
    raises(ValueError, "reducing_gap must be 1.0 or greater", im.resize, (0, 2), BILINEAR, None, gap)


@pytest.mark.parametrize("value, shown", [
    (7, "7"), (-1, "-1"), (6, "6"), ("Bicubic", "Bicubic"), ("bicubic ", "bicubic "),
    (2.0, "2.0"), ("", ""),
])
def test_resize_refuses_unknown_filters(value, shown):
    im = Image.new("RGB", (4, 4))
    raises(ValueError, UNKNOWN_FILTER.format(shown), im.resize, (2, 2), value)


@pytest.mark.parametrize("box, message", [
    ((-1, 0, 4, 4), "box offset can't be negative"),
    ((0, -0.5, 4, 4), "box offset can't be negative"),
    ((0, 0, 4.5, 4), "box can't exceed original image size"),
    ((0, 0, 4, 5), "box can't exceed original image size"),
    ((3, 0, 2, 4), "box can't be empty"),
    ((0, 3, 4, 2), "box can't be empty"),
])
def test_resize_box_errors(box, message):
    raises(ValueError, message, Image.new("L", (4, 4)).resize, (2, 2), BILINEAR, box)


def test_resize_argument_conversion_errors_name_the_argument():
    im = Image.new("L", (4, 4))
    for args, name in [(([2, 2],), "size"), (((2,),), "size"), (((2.0, 2),), "size"),
                       (((2, 2), 0, (0, 0, 1)), "box_coords"), (((2, 2), 0, [0, 0, 1, 1]), "box_coords"),
                       (((2, 2), 0, None, "x"), "reducing_gap")]:
        with pytest.raises((TypeError, OverflowError)) as info:
            im.resize(*args)
        assert info.value.__notes__ == [f"while processing '{name}'"]


def test_reducing_gap_reduces_first_then_resizes():
    im = noise("RGB", (400, 400), seed=2)
    plain = pixels(im.resize((100, 100), BILINEAR, (0, 0, 400, 400)))
    # Gap 1.0: factor 4 on both axes, the whole image reduced, then resized.
    gapped = im.resize((100, 100), BILINEAR, (0, 0, 400, 400), 1.0)
    assert pixels(gapped) == pixels(im.reduce(4, None).resize((100, 100), BILINEAR))
    assert pixels(gapped) != plain
    # Gap 2.0: factor 2.
    gapped = im.resize((100, 100), BILINEAR, None, 2.0)
    assert pixels(gapped) == pixels(im.reduce(2, None).resize((100, 100), BILINEAR))


def test_reducing_gap_with_a_box_crops_around_it():
    # Margin 0.5 for bilinear: 200 * 0.5 / 100 = 1 pixel around the box, so
    # the source is cropped to (99, 99, 301, 301), reduced by 2 and the box
    # becomes (0.5, 0.5, 100.5, 100.5) of the reduced image.
    im = noise("L", (400, 400), seed=3)
    gapped = im.resize((100, 100), BILINEAR, (100, 100, 300, 300), 1.0)
    by_hand = im.reduce(2, (99, 99, 301, 301)).resize((100, 100), BILINEAR, (0.5, 0.5, 100.5, 100.5))
    assert gapped.size == (100, 100)
    assert pixels(gapped) == pixels(by_hand)
    assert pixels(gapped) != pixels(im.resize((100, 100), BILINEAR, (100, 100, 300, 300)))


def test_reducing_gap_is_ignored_for_straight_alpha_and_small_factors():
    for mode in ("RGBA", "LA"):
        im = noise(mode, (64, 64), seed=5)
        assert pixels(im.resize((16, 16), BICUBIC, None, 1.0)) == pixels(im.resize((16, 16), BICUBIC))
    # A factor of 1 on both axes (the gap is larger than the shrink).
    im = noise("RGB", (64, 64), seed=6)
    assert pixels(im.resize((40, 40), BICUBIC, None, 3.0)) == pixels(im.resize((40, 40), BICUBIC))


def test_reducing_gap_on_16_bit_grey_needs_a_factor_of_one():
    im = Image.new("I;16", (40, 40), 1000)
    raises(ValueError, "image has wrong mode", im.resize, (10, 10), BILINEAR, None, 1.0)
    out = im.resize((30, 30), BILINEAR, None, 1.0)
    assert out.size == (30, 30)


# ---------------------------------------------------------------------------
# reduce

def test_reduce_averages_blocks():
    # 5 × 5 by 2: edge blocks are 1 pixel wide or high, the corner is the
    # source's bottom-right pixel.
    data = bytes(range(0, 250, 10))
    out = Image.frombytes("L", (5, 5), data).reduce(2, None)
    assert out.size == (3, 3)
    # Reciprocal average ((S + n/2) * floor(2^24 / n)) >> 24.
    def avg(values):
        n = len(values)
        return ((sum(values) + n // 2) * ((1 << 24) // n)) >> 24
    grid = [[data[y * 5 + x] for x in range(5)] for y in range(5)]
    expected = bytes(avg([grid[y][x] for y in range(by, min(by + 2, 5)) for x in range(bx, min(bx + 2, 5))])
                     for by in range(0, 5, 2) for bx in range(0, 5, 2))
    assert pixels(out) == expected
    assert expected[-1] == data[-1]


def test_reduce_weights_colour_by_alpha():
    im = Image.frombytes("RGBA", (2, 1), bytes([0, 0, 0, 0, 255, 0, 0, 255]))
    assert pixels(im.reduce((2, 1), None)) == bytes([255, 0, 0, 128])
    # Premultiplied storage is averaged channel by channel.
    im = Image.frombytes("RGBa", (2, 1), bytes([0, 0, 0, 0, 255, 0, 0, 255]))
    assert pixels(im.reduce((2, 1), None)) == bytes([128, 0, 0, 128])


def test_reduce_factor_forms():
    im = noise("RGB", (7, 6), seed=8)
    assert im.reduce(1, None).size == (7, 6)
    assert pixels(im.reduce(1, None)) == pixels(im)
    assert im.reduce(2, None).size == (4, 3)
    assert im.reduce((2, 3), None).size == (4, 2)
    assert im.reduce([3, 1], None).size == (3, 6)
    assert pixels(im.reduce(factor=(2, 2), box_coords=None)) == pixels(im.reduce(2, None))
    # A factor larger than the image gives one pixel, the average of all.
    three = Image.frombytes("L", (3, 3), bytes([1, 2, 3, 4, 5, 6, 7, 8, 9]))
    assert pixels(three.reduce(10, None)) == bytes([5])


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "RGBa", "I;16", "F"])
@pytest.mark.parametrize("factor", [2**31, (2**28, 2**28), (2**30, 2**26), (2**32 - 1, 2**32 - 1),
                                    (2**31, 2), (3, 2**31)])
def test_reduce_by_factors_far_beyond_the_image_averages_the_whole_axis(mode, factor):
    # Such factors once ended the process (an integer division by zero); along
    # an axis they exceed, the one block is the whole axis, as for a factor of
    # the side plus one ("F" sums a block reaching past the edge in another
    # order than a full one, so the side itself is not the reference).
    im = noise(mode, (7, 5), seed=5)
    fx, fy = (factor, factor) if isinstance(factor, int) else factor
    out = im.reduce(factor, None)
    assert out.mode == mode and out.size == ((7 + fx - 1) // fx, (5 + fy - 1) // fy)
    assert pixels(out) == pixels(im.reduce((min(fx, 8), min(fy, 6)), None))


def test_reduce_with_a_box_reduces_the_crop():
    im = noise("RGB", (12, 10), seed=9)
    out = im.reduce(2, (3, 1, 11, 9))
    assert out.size == (4, 4)
    data = pixels(im)
    crop = b"".join(data[(y * 12 + 3) * 3:(y * 12 + 11) * 3] for y in range(1, 9))
    assert pixels(out) == pixels(Image.frombytes("RGB", (8, 8), crop).reduce(2, None))
    # An empty box passes the box check and reduces an empty crop.
    assert im.reduce(2, (5, 5, 5, 5)).size == (0, 0)


def bordered_crop(data, size, channels, box):
    # The box's part of the image, zero outside it: a reference by hand.
    w, h = size
    left, top, right, bottom = box
    zero = bytes(channels)
    out = bytearray()
    for y in range(top, bottom):
        for x in range(left, right):
            inside = 0 <= x < w and 0 <= y < h
            out += data[(y * w + x) * channels:(y * w + x + 1) * channels] if inside else zero
    return bytes(out)


@pytest.mark.parametrize("mode, channels", [("L", 1), ("RGB", 3), ("RGBA", 4), ("I;16", 2), ("F", 4)])
@pytest.mark.parametrize("box", [(-3, -2, 9, 6), (2, 3, 14, 13), (-4, 0, 0, 4), (9, 9, 15, 12)])
def test_reduce_with_a_box_reaching_outside_reduces_a_zero_bordered_crop(mode, channels, box):
    # The part outside the image counts as zero pixels; a box wholly outside
    # reduces an all-zero crop.
    im = noise(mode, (10, 8), seed=3)
    out = im.reduce(2, box)
    w, h = box[2] - box[0], box[3] - box[1]
    crop = Image.frombytes(mode, (w, h), bordered_crop(pixels(im), (10, 8), channels, box))
    assert out.mode == mode and out.size == ((w + 1) // 2, (h + 1) // 2)
    assert pixels(out) == pixels(crop.reduce(2, None))
    # The receiver is left as it was.
    assert im.size == (10, 8)


def test_reduce_of_a_huge_outside_box_is_refused_before_allocating():
    im = Image.new("L", (4, 4))
    raises(_core_parallel.DecompressionBombError,
           "Image size (200000000 pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS attack.",
           im.reduce, 2, (-10000, -10000, 10000, 0))


@pytest.mark.parametrize("factor, exc, message", [
    ([2], TypeError, "argument 1 must be sequence of length 2, not 1"),
    ((1, 2, 3), TypeError, "argument 1 must be sequence of length 2, not 3"),
    (2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ((2.0, 2.0), TypeError, "'float' object cannot be interpreted as an integer"),
    ("2", TypeError, "'str' object cannot be interpreted as an integer"),
    (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    (0, ValueError, "scale must be > 0"),
    ((2, 0), ValueError, "scale must be > 0"),
    (-3, ValueError, "scale must be > 0"),
    (2**32, ValueError, "scale must be > 0"),
])
def test_reduce_factor_errors(factor, exc, message):
    raises(exc, message, Image.new("L", (4, 4)).reduce, factor, None)


@pytest.mark.parametrize("box, exc, message", [
    ([0, 0, 10.5, 10], TypeError, "argument 2 must be 4-item sequence, not list"),
    ("abcd", TypeError, "argument 2 must be 4-item sequence, not str"),
    (5, TypeError, "argument 2 must be 4-item sequence, not int"),
    ((0, 0, 3), TypeError, "argument 2 must be sequence of length 4, not 3"),
    ((0, 0, 2**31, 4), OverflowError, "signed integer is greater than maximum"),
    ((-2**31 - 1, 0, 2, 4), OverflowError, "signed integer is less than minimum"),
    ((3, 0, 2, 4), ValueError, "box can't be empty"),
    ((0, 3, 4, 2), ValueError, "box can't be empty"),
])
def test_reduce_box_errors(box, exc, message):
    raises(exc, message, Image.new("L", (8, 8)).reduce, 2, box)


def test_reduce_of_palette_images_allows_only_no_reduction():
    im = Image.frombytes("P", (2, 2), b"\x00\x01\x02\x03")
    out = im.reduce(1, None)
    assert out.mode == "P" and pixels(out) == b"\x00\x01\x02\x03"
    raises(ValueError, "image has wrong mode", im.reduce, 2, None)
    raises(ValueError, "image has wrong mode", im.reduce, 1, (0, 0, 1, 1))


# ---------------------------------------------------------------------------
# thumbnail

@pytest.mark.parametrize("source, request_, expected", [
    ((100, 50), (40, 40), (40, 20)),
    ((100, 50), (300, 10), (20, 10)),
    ((100, 50), (50, -1), (50, 25)),
    ((3, 2), (2, 2), (2, 1)),  # 2 / 1.5 = 1.33: floor and ceil tie, the floor wins
    ((50, 100), (40, 40), (20, 40)),
    ((1000, 1), (10, 10), (10, 1)),  # raised to at least one pixel
])
def test_thumbnail_sizes(source, request_, expected):
    im = Image.new("RGB", source, (9, 8, 7))
    assert im.thumbnail(request_) is None
    assert im.size == expected
    assert pixels(im) == bytes([9, 8, 7]) * (expected[0] * expected[1])


def test_thumbnail_that_needs_no_reduction_changes_nothing():
    im = noise("L", (100, 50))
    before = pixels(im)
    # The resample value is not even looked at.
    assert im.thumbnail((200, 200), "no such filter") is None
    assert im.thumbnail((100, 50), 99) is None
    assert im.size == (100, 50) and pixels(im) == before


def test_thumbnail_matches_a_resize_of_the_fitted_size_for_straight_alpha():
    # Straight alpha is never pre-reduced, so the thumbnail is the plain
    # resample of the whole source.
    im = noise("RGBA", (90, 60), seed=12)
    expected = pixels(im.resize((30, 20), BICUBIC))
    im.thumbnail((30, 30))
    assert im.size == (30, 20)
    assert pixels(im) == expected


def test_thumbnail_of_bilevel_and_palette_images_uses_nearest():
    pal = Image.frombytes("P", (4, 2), bytes([1, 1, 5, 5, 1, 1, 5, 5]))
    pal.thumbnail((2, 2), BICUBIC)
    assert pal.mode == "P" and pixels(pal) == bytes([1, 5])
    one = Image.frombytes("1", (4, 1), b"\x30")  # 0, 0, 255, 255
    one.thumbnail((2, 2), LANCZOS)
    assert pixels(one) == b"\x00\xff"


@pytest.mark.parametrize("size, exc, message", [
    ((0, 10), ZeroDivisionError, "division by zero"),
    ((10, 0), ZeroDivisionError, "division by zero"),
    ((-5, 10), ValueError, "scale must be > 0"),
])
def test_thumbnail_errors_leave_the_receiver(size, exc, message):
    im = noise("L", (100, 50))
    before = pixels(im)
    raises(exc, message, im.thumbnail, size)
    assert im.size == (100, 50) and pixels(im) == before


def test_thumbnail_of_empty_sources():
    raises(ZeroDivisionError, "division by zero", Image.new("L", (5, 0)).thumbnail, (2, 2))
    raises(ZeroDivisionError, "division by zero", Image.new("L", (0, 5)).thumbnail, (2, 0))
    raises(ZeroDivisionError, "float division by zero", Image.new("L", (0, 5)).thumbnail, (2, -1))
    raises(ValueError, "height and width must be > 0", Image.new("L", (0, 5)).thumbnail, (2, 2))


def test_thumbnail_refuses_unknown_filters_and_keeps_the_receiver():
    im = noise("RGB", (40, 40))
    before = pixels(im)
    raises(ValueError, UNKNOWN_FILTER.format("Bicubic"), im.thumbnail, (10, 10), "Bicubic")
    assert im.size == (40, 40) and pixels(im) == before


# ---------------------------------------------------------------------------
# Laziness

def test_methods_append_operations_and_compute_nothing():
    # More pixels than any image may hold: computing them is an error, so a
    # method that computed at the call would fail there.
    im = Image.new("L", (2, 2), 3)
    huge = im.resize((20000, 20000), BILINEAR)
    assert huge.size == (20000, 20000)
    chained = huge.reduce(4, None).resize((3, 3), NEAREST)
    assert chained.size == (3, 3)
    with pytest.raises(ValueError) as info:
        pixels(chained)
    assert "exceeds MAX_PIXELS" in str(info.value)
    # The receiver is untouched and still computes.
    assert pixels(im) == b"\x03" * 4


def test_results_do_not_follow_later_changes_of_the_receiver():
    im = noise("RGB", (40, 20), seed=13)
    resized = im.resize((10, 5), BICUBIC)
    reduced = im.reduce(2, None)
    expected = (pixels(resized), pixels(reduced))
    im.thumbnail((4, 4))
    assert (pixels(resized), pixels(reduced)) == expected
    assert im.size == (4, 2)


_LONG_CHAINS = textwrap.dedent("""
    import resource
    from _core_parallel import Image

    start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    im = Image.new("RGB", (6, 4), (10, 20, 30))
    for i in range(100000):
        im = im.resize((6 + i % 3, 4), 0)
    assert im.size == (6, 4) and im.tobytes_unpacked() == bytes([10, 20, 30]) * 24
    grey = Image.new("RGB", (3, 2), (90, 90, 90))
    for i in range(100000):
        grey = grey.convert("L" if i % 2 == 0 else "RGB")
    assert grey.mode == "RGB" and grey.tobytes_unpacked() == bytes([90]) * 18
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start)
""")


def test_long_chains_of_lazy_operations_hold_memory_linear_in_their_length():
    # Every new lazy image shares its parent's chain: 100,000 steps of resize
    # and of convert, each asking the size or mode on the way, hold a few tens
    # of MB (a chain copied at every step would need hundreds of GB).
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(_core_parallel.__file__)
    done = subprocess.run([sys.executable, "-c", _LONG_CHAINS], env=env, capture_output=True, text=True,
                          timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    grown_kib = int(done.stdout)
    assert grown_kib < 400 * 1024


# ---------------------------------------------------------------------------
# Independence from the worker count

_SCRIPT = textwrap.dedent("""
    import hashlib, random
    import _mavrel_bindings_probe as probe
    from _core_parallel import Image

    def noise(mode, size, seed):
        channels = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
        return Image.frombytes(mode, size, random.Random(seed).randbytes(size[0] * size[1] * channels))

    digest = hashlib.sha256()
    big = noise("RGBA", (1100, 1030), 21)
    small = noise("L", (700, 600), 22)
    results = [
        big.resize((517, 389), 3),
        big.resize((300, 300), 2, (10, 20, 1080, 1010), 1.5),
        big.reduce(3, None),
        big.reduce((2, 1), (0, 1, 1050, 1030)),
        small.resize((1400, 1300), 1),
        small.reduce(2, (1, 1, 699, 599)),
    ]
    thumb = noise("RGB", (1200, 900), 23)
    thumb.thumbnail((150, 150))
    results.append(thumb)
    for im in results:
        digest.update(repr(im.size).encode())
        digest.update(im.tobytes_unpacked())
    print(probe.worker_count(), digest.hexdigest())
""")


def _digest(threads):
    """(worker count, digest of every result) of a fresh interpreter."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        os.path.dirname(m.__file__) for m in (_core_parallel, probe))
    if threads is None:
        env.pop("MAVREL_NUM_THREADS", None)
    else:
        env["MAVREL_NUM_THREADS"] = str(threads)
    done = subprocess.run([sys.executable, "-c", _SCRIPT], env=env, capture_output=True, text=True,
                          cwd=os.path.dirname(__file__), timeout=300,
                          check=False)
    assert done.returncode == 0, done.stderr
    workers, digest = done.stdout.split()
    return int(workers), digest


def test_results_do_not_depend_on_the_worker_count():
    # The images are past every parallel threshold (pixel counts, and 4 MiB
    # for the crops of the reducing gap and the box of reduce).
    one = _digest(1)
    three = _digest(3)
    default = _digest(None)
    assert (one[0], three[0]) == (1, 3)
    assert one[1] == three[1] == default[1]
