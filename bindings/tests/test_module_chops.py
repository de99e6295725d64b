"""The chops_* module functions: their signatures, argument rules, operand
checks and the lazy operation each appends."""
import pytest

import _core_parallel
from _core_parallel import Image

from checks import pixels, raises

c = _core_parallel

TWO = ["chops_multiply", "chops_screen", "chops_darker", "chops_lighter", "chops_difference",
       "chops_add_modulo", "chops_subtract_modulo", "chops_hard_light", "chops_soft_light", "chops_overlay"]
LOGICAL = ["chops_logical_and", "chops_logical_or", "chops_logical_xor"]


class Wrapper:
    def __init__(self, im):
        self.im = im


def grey(values):
    return Image.frombytes("L", (len(values), 1), bytes(values))


def test_signatures():
    for name in ("chops_add", "chops_subtract"):
        assert getattr(c, name).__text_signature__ == "(image1, image2, scale, offset)"
    for name in TWO + LOGICAL:
        assert getattr(c, name).__text_signature__ == "(image1, image2)", name
    assert c.chops_duplicate.__text_signature__ == "(image)"
    assert c.chops_invert.__text_signature__ == "(image)"
    assert c.chops_constant.__text_signature__ == "(image, value)"
    assert c.chops_offset.__text_signature__ == "(image, xoffset, yoffset)"


def test_results_are_the_operations_pixels():
    a, b = grey([10, 200]), grey([20, 100])
    assert pixels(c.chops_add(a, b, 1.0, 0)) == bytes([30, 255])
    assert pixels(c.chops_add(a, b, 2, 3)) == bytes([18, 153])          # (a + b) / 2 + 3
    assert pixels(c.chops_subtract(a, b, 1.0, 0)) == bytes([0, 100])
    assert pixels(c.chops_lighter(a, b)) == bytes([20, 200])
    assert pixels(c.chops_darker(a, b)) == bytes([10, 100])
    assert pixels(c.chops_difference(a, b)) == bytes([10, 100])
    assert pixels(c.chops_add_modulo(a, b)) == bytes([30, 44])
    assert pixels(c.chops_invert(a)) == bytes([245, 55])
    assert pixels(c.chops_duplicate(a)) == pixels(a)
    assert pixels(c.chops_constant(a, 7)) == bytes([7, 7])
    assert pixels(c.chops_offset(grey([1, 2, 3]), 1, None)) == pixels(c.chops_offset(grey([1, 2, 3]), 1, 1))
    assert pixels(c.chops_offset(grey([1, 2, 3]), 1, 0)) == bytes([3, 1, 2])
    for name in TWO:
        assert getattr(c, name)(a, b).size == (2, 1)
    one = Image.new("1", (2, 1), 255)
    assert isinstance(c.chops_logical_and(one, Image.new("1", (3, 1))), Image)   # sizes are not compared here


def test_the_arguments_are_unchanged_and_copied():
    a, b = grey([10, 20]), grey([1, 1])
    out = c.chops_add(a, b, 1.0, 0)
    b.putpixel_mode((0, 0), 100)
    assert pixels(out) == bytes([11, 21])
    assert pixels(a) == bytes([10, 20])


@pytest.mark.parametrize("m1, m2, message", [
    ("I", "L", "image has wrong mode"),
    ("L", "I", "images do not match"),
    ("L", "RGB", "images do not match"),
    ("LAB", "LAB", "image has wrong mode"),
])
def test_pair_checks(m1, m2, message):
    raises(ValueError, message, c.chops_lighter, Image.new(m1, (1, 1)), Image.new(m2, (1, 1)))
    raises(ValueError, message, c.chops_overlay, Image.new(m1, (1, 1)), Image.new(m2, (1, 1)))


def test_equal_band_counts_pass():
    assert c.chops_lighter(Image.new("L", (1, 1)), Image.new("P", (1, 1))).size == (1, 1)
    assert c.chops_lighter(Image.new("RGB", (1, 1)), Image.new("YCbCr", (2, 2))).size == (1, 1)


def test_logical_checks():
    raises(ValueError, "image has wrong mode", c.chops_logical_and, Image.new("L", (1, 1)), Image.new("L", (1, 1)))
    raises(ValueError, "image has wrong mode", c.chops_logical_or, Image.new("1", (1, 1)), Image.new("L", (1, 1)))


def test_argument_refusals():
    a = grey([1])
    raises(OverflowError, "Python int too large to convert to C long", c.chops_add, a, a, 1.0, 2**31)
    assert c.chops_add(a, a, 1.0, -2**31).size == (1, 1)
    raises(TypeError, None, c.chops_add, a, a, 1.0, 2.5)
    raises(TypeError, None, c.chops_add, a, a, "x", 0)
    raises(OverflowError, None, c.chops_constant, a, 256)
    raises(OverflowError, None, c.chops_constant, a, -1)
    raises(TypeError, None, c.chops_offset, a, 1)          # yoffset must be passed
    # A wrapper is no Image here, and image1 is refused before image2 is looked at.
    err = raises(TypeError, None, c.chops_multiply, Wrapper(a), 5)
    assert "image1" in " ".join(getattr(err, "__notes__", []))
    err = raises(TypeError, None, c.chops_multiply, a, Wrapper(a))
    assert "image2" in " ".join(getattr(err, "__notes__", []))
    assert c.chops_invert(Image.new("F", (1, 1))).size == (1, 1)
