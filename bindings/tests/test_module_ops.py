"""ops_flip, ops_mirror, ops_expand and ops_crop_border: argument rules,
checks and the pixels of the lazy operations they append."""
import pytest

import _core_parallel
from _core_parallel import Image

from checks import pixels, raises

c = _core_parallel


class Wrapper:
    def __init__(self, im):
        self.im = im


def grey(w, h, values):
    return Image.frombytes("L", (w, h), bytes(values))


def test_signatures():
    assert c.ops_flip.__text_signature__ == "(image)"
    assert c.ops_mirror.__text_signature__ == "(image)"
    assert c.ops_expand.__text_signature__ == "(image, border, fill)"
    assert c.ops_crop_border.__text_signature__ == "(image, border)"


def test_flip_and_mirror():
    im = grey(2, 2, [1, 2, 3, 4])
    assert pixels(c.ops_flip(im)) == bytes([3, 4, 1, 2])
    assert pixels(c.ops_mirror(im)) == bytes([2, 1, 4, 3])
    for mode in ("P", "I", "F", "RGBA"):
        assert c.ops_flip(Image.new(mode, (2, 3))).size == (2, 3)
        assert c.ops_mirror(Image.new(mode, (2, 3))).size == (2, 3)
    raises(TypeError, None, c.ops_flip, Wrapper(im))


def test_expand():
    im = grey(1, 1, [9])
    out = c.ops_expand(im, 1, 5)
    assert out.size == (3, 3)
    assert pixels(out) == bytes([5, 5, 5, 5, 9, 5, 5, 5, 5])
    # A 4-tuple uses its largest value on every side.
    assert c.ops_expand(im, (1, 2, 3, 4), 0).size == (9, 9)
    assert pixels(c.ops_expand(im, 0, 0)) == bytes([9])
    rgb = c.ops_expand(Image.new("RGB", (1, 1)), 1, "red")
    assert pixels(rgb)[:3] == bytes([255, 0, 0])
    assert pixels(c.ops_expand(Image.new("LA", (1, 1)), 1, (10, 20)))[:2] == bytes([10, 20])
    assert im.size == (1, 1)


@pytest.mark.parametrize("border", [-1, (1, 2, 3), [1, 2, 3, 4], 2.0, 2**32, (1, 2, 3, -4)])
def test_expand_border_refusals(border):
    raises(ValueError, "border must be int or 4-tuple", c.ops_expand, grey(1, 1, [0]), border, 0)


def test_expand_fill_refusals():
    raises(TypeError, "color must be int or tuple", c.ops_expand, grey(1, 1, [0]), 1, None)
    raises(TypeError, "color must be int or tuple", c.ops_expand, grey(1, 1, [0]), 1, 2.5)


def test_crop_border():
    im = grey(5, 5, range(25))
    out = c.ops_crop_border(im, 2)
    assert out.size == (1, 1)
    assert pixels(out) == bytes([12])
    raises(ValueError, "Coordinate 'right' is less than 'left'", c.ops_crop_border, im, 3)
    raises(ValueError, "Coordinate 'lower' is less than 'upper'", c.ops_crop_border, grey(10, 4, [0] * 40), 3)
    assert isinstance(c.ops_crop_border(grey(4, 10, [0] * 40), 2), Image)
    raises(OverflowError, None, c.ops_crop_border, im, -1)
    raises(TypeError, None, c.ops_crop_border, im, 1.0)
