"""image_linear_gradient, image_radial_gradient and image_effect_mandelbrot:
the generated pixels, the argument order of their refusals, and the
Mandelbrot set of a one-pixel-wide size returning at once."""
import math
import struct
import subprocess
import sys

import pytest

import _core_parallel

from checks import pixels, raises

linear = _core_parallel.image_linear_gradient
radial = _core_parallel.image_radial_gradient
mandelbrot = _core_parallel.image_effect_mandelbrot

MODES = ["1", "F", "I", "L", "P"]


def test_signatures_and_docs():
    assert linear.__text_signature__ == "(mode)"
    assert radial.__text_signature__ == "(mode)"
    assert mandelbrot.__text_signature__ == "(size, extent, quality)"
    assert linear.__doc__ == "Generate a 256\u00d7256 linear gradient image from black to white."
    assert radial.__doc__.startswith("Generate a 256\u00d7256 radial gradient image")
    assert mandelbrot.__doc__ == "Generate a Mandelbrot set image."


def value_at(im, x, y):
    """The pixel value as a number, from the unpacked samples."""
    data = pixels(im)
    if im.mode == "I":
        return struct.unpack_from("<i", data, 4 * (y * 256 + x))[0]
    if im.mode == "F":
        return struct.unpack_from("<f", data, 4 * (y * 256 + x))[0]
    return data[y * 256 + x]


@pytest.mark.parametrize("mode", MODES)
def test_linear_gradient_rows(mode):
    im = linear(mode)
    assert (im.mode, im.size) == (mode, (256, 256))
    for x, y in [(0, 0), (200, 1), (17, 93), (255, 255)]:
        expected = (0 if y == 0 else 255) if mode == "1" else y
        assert value_at(im, x, y) == expected
        assert type(value_at(im, x, y)) is (float if mode == "F" else int)


def radial_formula(x, y):
    return min(255, math.floor(math.sqrt(2 * ((x - 128) ** 2 + (y - 128) ** 2))))


@pytest.mark.parametrize("x, y, expected", [
    (128, 128, 0), (127, 128, 1), (124, 128, 5), (0, 128, 181), (128, 0, 181),
    (255, 128, 179), (0, 0, 255), (0, 255, 255), (255, 255, 254),
])
def test_radial_gradient_samples(x, y, expected):
    assert value_at(radial("L"), x, y) == expected
    assert value_at(radial("I"), x, y) == expected
    assert value_at(radial("F"), x, y) == float(expected)


def test_radial_gradient_is_the_formula_in_every_mode():
    expected = bytes(radial_formula(x, y) for y in range(256) for x in range(256))
    assert pixels(radial("L")) == expected
    assert pixels(radial("P")) == expected
    bilevel = pixels(radial("1"))
    assert bilevel.count(0) == 1 and bilevel[128 * 256 + 128] == 0
    assert radial("P").getpalette_with_input("RGB") == []  # an empty palette


@pytest.mark.parametrize("mode", ["RGB", "LA", "", "LL", "l", "I;16"])
def test_gradients_refuse_other_modes(mode):
    raises(ValueError, "image has wrong mode", linear, mode)
    raises(ValueError, "image has wrong mode", radial, mode=mode)


def test_gradient_argument_types():
    raises(TypeError, None, linear, 1)
    raises(TypeError, None, radial, None)
    raises(TypeError, None, linear)
    raises(TypeError, None, radial, "L", "L")
    assert radial(mode="L").size == (256, 256)


def test_mandelbrot_first_row_and_centre():
    im = mandelbrot((7, 7), (-2, -1.5, 1, 1.5), 100)
    assert (im.mode, im.size) == ("L", (7, 7))
    data = pixels(im)
    assert list(data[:7]) == [7, 7, 10, 10, 10, 10, 7]
    assert data[3 * 7 + 3] == 0
    # Keywords, any sequence for the extent, an integer index for quality.
    class Quality:
        def __index__(self):
            return 100
    again = mandelbrot(quality=Quality(), extent=[-2, -1.5, 1, 1.5], size=(7, 7))
    assert pixels(again) == data


def test_mandelbrot_far_points_and_empty_sizes():
    assert set(pixels(mandelbrot((3, 3), (20, 20, 30, 30), 100))) == {2}
    # An empty size is answered before quality and extent are looked at.
    empty = mandelbrot((0, 10), (1, 1, 0, 0), 0)
    assert (empty.mode, empty.size) == ("L", (0, 10))


def test_mandelbrot_of_one_column_or_row_returns_at_once():
    # Every coordinate of the single column or row is not a number: without
    # an end at once, each pixel would iterate 2**31 - 1 times with the
    # interpreter lock held. Run in a child so that such a fault fails by
    # its time limit instead of stalling the suite.
    code = (
        "import _core_parallel as m\n"
        "for size in [(1, 400), (400, 1), (1, 1)]:\n"
        "    im = m.image_effect_mandelbrot(size, (-2, -1.5, 1, 1.5), 2**31 - 1)\n"
        "    assert im.size == size and im.tobytes_unpacked() == bytes(size[0] * size[1])\n"
        "print('ok')\n")
    env_path = ":".join(p for p in sys.path if p)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env={"PYTHONPATH": env_path}, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_mandelbrot_refusals_in_argument_order():
    raises(ValueError, "unrecognized argument value", mandelbrot, (5, 5), (-2, -1.5, 1, 1.5), 1)
    raises(ValueError, "unrecognized argument value", mandelbrot, (5, 5), (1, 0, 0, 1), 100)
    raises(ValueError, "unrecognized argument value", mandelbrot, (5, 5), (0, 1, 1, 0), 100)
    # The pixel limit's DimensionError reaches Python as ValueError.
    err = raises(ValueError, None, mandelbrot, (20000, 20000), (-2, -1.5, 1, 1.5), 100)
    assert str(err) == ("image size 400000000 exceeds MAX_PIXELS (268435456) \u2014 "
                        "increase limit with CheckedDims::set_max_pixels()")
    raises(TypeError, "argument 2 must be 4-item sequence, not str", mandelbrot, (5, 5), "abcd", 100)
    raises(TypeError, "argument 2 must be 4-item sequence, not int", mandelbrot, (5, 5), 4, 100)
    raises(TypeError, "argument 2 must be 4-item sequence, not list", mandelbrot, (5, 5), [0, 0, None, 1], 100)
    raises(TypeError, "argument 2 must be sequence of length 4, not 3", mandelbrot, (5, 5), [0, 0, 1], 100)
    # size first, then quality, then extent.
    raises(TypeError, None, mandelbrot, [5, 5], "abcd", "q")
    raises(TypeError, None, mandelbrot, (5,), "abcd", "q")
    err = raises(OverflowError, None, mandelbrot, (2**32, 5), "abcd", 100)
    assert str(err).endswith("out of range integral type conversion attempted")
    err = raises(TypeError, None, mandelbrot, (5, 5), "abcd", "q")
    assert "while processing 'quality'" in getattr(err, "__notes__", [])[0]
    raises(OverflowError, "Python int too large to convert to C long", mandelbrot, (5, 5), "abcd", 2**31)

