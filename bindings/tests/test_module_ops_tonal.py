"""The tonal ops_* functions (autocontrast, equalize, invert, posterize,
solarize, grayscale, colorize), the resampling-argument check and the
argument readers they share: accepted modes, parameter rules and the pixels
of the operation each appends."""
import decimal
import math

import pytest

import _core_parallel
from _core_parallel import Image

from checks import pixels, raises

c = _core_parallel

RAMP = [0, 100, 128, 200, 255]
NOT_SUPPORTED = "not supported for mode "
UNKNOWN_FILTER = ("Unknown resampling filter ({}). Use Image.Resampling.NEAREST (0), Image.Resampling.LANCZOS (1), "
                  "Image.Resampling.BILINEAR (2), Image.Resampling.BICUBIC (3), Image.Resampling.BOX (4) or "
                  "Image.Resampling.HAMMING (5)")


class Wrapper:
    def __init__(self, im):
        self.im = im


def grey(values, w=None):
    w = w or len(values)
    return Image.frombytes("L", (w, len(values) // w), bytes(values))


def test_signatures():
    expected = {
        "ops_autocontrast": "(image, cutoff, mask)",
        "ops_equalize": "(image, mask)",
        "ops_validate_deform_resample": "(value)",
        "ops_invert": "(image)",
        "ops_posterize": "(image, bits)",
        "ops_solarize": "(image, threshold)",
        "ops_grayscale": "(image)",
        "ops_colorize": "(image, black, white, mid, blackpoint, midpoint, whitepoint)",
    }
    for name, signature in expected.items():
        assert getattr(c, name).__text_signature__ == signature, name


@pytest.mark.parametrize("value", [None, 0, 5, "box", "HAMMING", "nearest", True])
def test_validate_deform_resample_accepts(value):
    assert c.ops_validate_deform_resample(value) is None


@pytest.mark.parametrize("value, shown", [(6, "6"), (-1, "-1"), (2.0, "2.0"), ("Box", "Box"), (2**70, str(2**70))])
def test_validate_deform_resample_refuses(value, shown):
    raises(ValueError, UNKNOWN_FILTER.format(shown), c.ops_validate_deform_resample, value)


def test_image_argument_comes_first():
    # Only an Image is an image here, and it is checked before any other argument.
    for fn, rest in [(c.ops_invert, ()), (c.ops_posterize, ("x",)), (c.ops_equalize, (5,)),
                     (c.ops_autocontrast, ((1,), None)), (c.ops_solarize, (object(),))]:
        e = raises(TypeError, None, fn, Wrapper(grey([1])), *rest)
        assert "image" in " ".join(getattr(e, "__notes__", [])) + str(e)
    raises(TypeError, None, c.ops_invert)


def test_invert_modes():
    assert pixels(c.ops_invert(grey(RAMP))) == bytes(255 - v for v in RAMP)
    rgbx = c.ops_invert(Image.new("RGBX", (1, 1), (1, 2, 3, 4)))
    assert rgbx.mode == "RGBX"
    assert pixels(rgbx)[:3] == bytes([254, 253, 252])
    for mode in ("1", "I", "F", "La", "RGBa", "YCbCr", "RGB"):
        assert c.ops_invert(Image.new(mode, (2, 2))).size == (2, 2), mode
    for mode in ("RGBA", "LA", "PA", "CMYK"):
        raises(OSError, NOT_SUPPORTED + mode, c.ops_invert, Image.new(mode, (1, 1)))
    raises(NotImplementedError, "mode P support coming soon", c.ops_invert, Image.new("P", (1, 1)))


def test_invert_of_i_complements_its_values_and_of_f_subtracts_them_from_255():
    i = c.ops_invert(Image.frombytes("I", (1, 1), (5).to_bytes(4, "little", signed=True)))
    assert i.mode == "I"
    assert pixels(i) == (-6).to_bytes(4, "little", signed=True)
    f = c.ops_invert(Image.frombytes("F", (1, 1), bytes([0, 0, 0x80, 0x3F])))  # 1.0
    assert f.mode == "F"
    assert pixels(f) == bytes([0, 0, 0x7E, 0x43])  # 254.0, not the complement of the float's bytes


@pytest.mark.parametrize("bits, kept", [(0, 1), (1, 1), (4, 4), (8, 8), (9, 8), (255, 8)])
def test_posterize_bits(bits, kept):
    mask = (0xFF << (8 - kept)) & 0xFF
    assert pixels(c.ops_posterize(grey(RAMP), bits)) == bytes(v & mask for v in RAMP)


def test_posterize_refusals():
    for bits in (256, -1):
        raises(OverflowError, None, c.ops_posterize, grey(RAMP), bits)
    raises(TypeError, None, c.ops_posterize, grey(RAMP), 2.0)
    raises(OSError, NOT_SUPPORTED + "RGBA", c.ops_posterize, Image.new("RGBA", (1, 1)), 2)
    raises(NotImplementedError, "mode P support coming soon", c.ops_posterize, Image.new("P", (1, 1)), 2)
    assert pixels(c.ops_posterize(Image.new("RGB", (1, 1), (255, 127, 64)), 1)) == bytes([128, 0, 0])


def solarized(threshold):
    return bytes(255 - v if v >= threshold else v for v in RAMP)


@pytest.mark.parametrize("threshold, effective", [
    (128, 128), (127.2, 128), (-5, 0), (-0.5, 0), (float("nan"), 0), (True, 1), (False, 0), (0, 0), (255, 255),
    (300, 256), (255.5, 256), (10**30, 256), (-10**30, 0), (float("inf"), 256), (float("-inf"), 0),
    (decimal.Decimal("127.5"), 128),
])
def test_solarize_thresholds(threshold, effective):
    # 256 leaves every value as it is (the identity table).
    assert pixels(c.ops_solarize(grey(RAMP), threshold)) == solarized(effective)


def test_solarize_table_from_comparisons():
    class Odd:
        """Below for the even values only."""
        def __gt__(self, other):
            return other % 2 == 0
    rgb = Image.frombytes("RGB", (2, 1), bytes([2, 3, 4, 5, 6, 7]))
    assert pixels(c.ops_solarize(rgb, Odd())) == bytes([2, 252, 4, 250, 6, 248])


def test_solarize_comparison_errors_come_first():
    class Bad:
        def __gt__(self, other):
            raise KeyError("boom")
    with pytest.raises(KeyError):
        c.ops_solarize(Image.new("RGBA", (1, 1)), Bad())
    raises(TypeError, None, c.ops_solarize, grey(RAMP), "128")
    raises(OSError, NOT_SUPPORTED + "LA", c.ops_solarize, Image.new("LA", (1, 1)), 128)
    raises(NotImplementedError, "mode P support coming soon", c.ops_solarize, Image.new("P", (1, 1)), 300)


def test_grayscale():
    out = c.ops_grayscale(Image.new("RGB", (1, 1), (255, 0, 0)))
    assert out.mode == "L"
    assert pixels(out) == bytes([76])
    assert c.ops_grayscale(Image.new("LA", (1, 1))).mode == "L"
    raises(ValueError, "conversion from La to L not supported", c.ops_grayscale, Image.new("La", (1, 1)))


def test_autocontrast():
    im = grey([50, 100, 150])
    assert pixels(c.ops_autocontrast(im, None, None)) == bytes([0, 127, 255])
    assert pixels(c.ops_autocontrast(im, 0, None)) == pixels(c.ops_autocontrast(im, None, None))
    # Measured only where the mask is set: 0 and 51 span the range.
    im2 = grey([0, 51, 255])
    assert pixels(c.ops_autocontrast(im2, None, None)) == bytes([0, 51, 255])
    assert pixels(c.ops_autocontrast(im2, None, Wrapper(grey([255, 255, 0])))) == bytes([0, 255, 255])
    assert pixels(im) == bytes([50, 100, 150])


def test_autocontrast_refusals():
    im = grey([50, 100, 150])
    raises(OSError, NOT_SUPPORTED + "LA", c.ops_autocontrast, Image.new("LA", (1, 1)), None, None)
    raises(NotImplementedError, "mode P support coming soon", c.ops_autocontrast, Image.new("P", (1, 1)), 0, None)
    e = raises(TypeError, None, c.ops_autocontrast, im, (1,), None)
    assert "cutoff" in " ".join(e.__notes__)
    raises(AttributeError, "'Image' object has no attribute 'load'", c.ops_autocontrast, im, None, grey([0, 0, 0]))
    raises(AttributeError, "'int' object has no attribute 'load'", c.ops_autocontrast, im, None, 7)
    # The mask is checked before the mode.
    raises(ValueError, "bad transparency mask", c.ops_autocontrast, Image.new("LA", (3, 1)), None,
           Wrapper(Image.new("RGB", (3, 1))))
    raises(ValueError, "images do not match", c.ops_autocontrast, im, None, Wrapper(Image.new("1", (2, 1))))


def test_equalize():
    # 255 pixels each of 10, 20 and 30.
    im = grey([10] * 255 + [20] * 255 + [30] * 255, 255)
    out = c.ops_equalize(im, None)
    assert out.mode == "L"
    assert pixels(out) == bytes([0] * 255 + [128] * 255 + [255] * 255)
    # Counted where the mask is set only: the 10s and the 20s.
    masked = c.ops_equalize(im, Wrapper(grey([255] * 510 + [0] * 255, 255)))
    assert pixels(masked) == bytes([0] * 255 + [255] * 510)
    assert c.ops_equalize(Image.new("P", (2, 2)), None).size == (2, 2)
    assert c.ops_equalize(Image.new("RGB", (2, 2)), None).mode == "RGB"


def test_equalize_refusals():
    im = grey([10, 10, 20, 30])
    raises(AttributeError, "'Image' object has no attribute 'load'", c.ops_equalize, im, grey([0, 0, 0, 0]))
    # Not an image is refused before the mode.
    raises(AttributeError, "'str' object has no attribute 'load'", c.ops_equalize, Image.new("LA", (1, 1)), "m")
    raises(ValueError, "bad transparency mask", c.ops_equalize, im, Wrapper(Image.new("RGB", (4, 1))))
    raises(ValueError, "images do not match", c.ops_equalize, im, Wrapper(Image.new("L", (3, 1))))
    for mode in ("LA", "RGBA", "I", "F", "CMYK"):
        raises(OSError, NOT_SUPPORTED + mode, c.ops_equalize, Image.new(mode, (1, 1)), None)


def colorize(im, black, white, mid=None, points=(0, 127, 255)):
    return c.ops_colorize(im, black, white, mid, *points)


def test_colorize():
    out = colorize(grey([0, 255]), "black", "white")
    assert out.mode == "RGB"
    assert pixels(out) == bytes([0, 0, 0, 255, 255, 255])
    red_blue = colorize(grey([0, 255]), (255, 0, 0), (0, 0, 255, 7))
    assert pixels(red_blue) == bytes([255, 0, 0, 0, 0, 255])
    with_mid = colorize(grey([0, 127, 255]), "black", "white", (0, 255, 0))
    assert pixels(with_mid)[3:6] == bytes([0, 255, 0])
    # Without a mid colour the midpoint is not compared.
    assert colorize(grey([0]), "black", "white", None, (100, 0, 200)).size == (1, 1)


@pytest.mark.parametrize("color, exc, message", [
    ([10, 20, 30], TypeError, "color must be a color name or tuple"),
    ((10, 20, 300), TypeError, "color must be a color name or tuple"),
    ((10, 20), TypeError, "color must be a color name or tuple"),
    (1.5, TypeError, "color must be a color name or tuple"),
    (None, TypeError, "color must be a color name or tuple"),
    (5, TypeError, "'int' object is not subscriptable"),
    ("nope", ValueError, "unknown color specifier: 'nope'"),
    ("x" * 101, ValueError, "color specifier is too long"),
])
def test_colorize_colour_refusals(color, exc, message):
    raises(exc, message, colorize, grey([0]), color, "white")
    raises(exc, message, colorize, grey([0]), "black", color)
    if color is not None:  # None is no mid colour
        raises(exc, message, colorize, grey([0]), "black", "white", color)


def test_colorize_order_of_refusals():
    rgb = Image.new("RGB", (1, 1))
    # The mode is checked before the colours are read.
    assert str(raises(AssertionError, None, colorize, rgb, "nope", "white")) == ""
    # The colours are read before the points are compared.
    raises(ValueError, "unknown color specifier: 'nope'", colorize, grey([0]), "nope", "white", None, (200, 0, 100))
    raises(AssertionError, "", colorize, grey([0]), "black", "white", None, (200, 0, 100))
    raises(AssertionError, "", colorize, grey([0]), "black", "white", "red", (100, 50, 200))
    raises(AssertionError, "", colorize, grey([0]), "black", "white", "red", (0, 250, 200))
    # The points are converted first of all.
    e = raises(OverflowError, None, colorize, rgb, "nope", "white", None, (0, 256, 0))
    assert "midpoint" in " ".join(e.__notes__)
