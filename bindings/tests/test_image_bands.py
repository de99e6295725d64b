"""Image.getbands, split, getchannel and putalpha_input: band names, the
images they return (lazy band extractions), name and index lookup, alpha
from constants and images, and their error texts."""
import pytest

from _core_parallel import Image


class Wrapper:
    def __init__(self, im):
        self.im = im


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize("mode, bands", [
    ("RGBa", ("R", "G", "B", "a")), ("I;16B", ("I",)), ("YCbCr", ("Y", "Cb", "Cr")), ("PA", ("P", "A")),
    ("1", ("1",)), ("CMYK", ("C", "M", "Y", "K")),
])
def test_getbands(mode, bands):
    assert Image.new(mode, (1, 1)).getbands() == bands


def test_split():
    rgba = Image.frombytes("RGBA", (2, 1), bytes([1, 2, 3, 4, 5, 6, 7, 8]))
    parts = rgba.split()
    assert [p.mode for p in parts] == ["L"] * 4
    assert [p.tobytes_unpacked() for p in parts] == [bytes([1, 5]), bytes([2, 6]), bytes([3, 7]), bytes([4, 8])]
    assert len(Image.new("CMYK", (2, 2)).split()) == 4
    assert len(Image.new("RGB", (2, 2)).split()) == 3
    p = Image.new("P", (2, 2)).split()
    assert len(p) == 1 and p[0].mode == "P"
    assert Image.new("F", (2, 2)).split()[0].mode == "F"


def test_getchannel():
    rgb = Image.frombytes("RGB", (1, 1), bytes([10, 20, 30]))
    assert rgb.getchannel(0).tobytes_unpacked() == bytes([10])
    assert rgb.getchannel("G").tobytes_unpacked() == bytes([20])
    raises(ValueError, 'The image has no channel "g"', rgb.getchannel, "g")
    raises(ValueError, "band index out of range", rgb.getchannel, -1)
    raises(ValueError, "band index out of range", rgb.getchannel, 3)
    raises(TypeError, "'float' object cannot be interpreted as an integer", rgb.getchannel, 1.5)
    for mode in ("F", "I"):
        raises(ValueError, "image has wrong mode", Image.new(mode, (1, 1)).getchannel, 0)
    assert Image.new("RGBa", (1, 1), (1, 2, 3, 4)).getchannel("a").tobytes_unpacked() == bytes([4])
    # A palette image answers with a copy of itself.
    assert Image.new("P", (1, 1)).getchannel(0).mode == "P"


def test_putalpha_input():
    im = Image.new("RGB", (2, 1), (1, 2, 3))
    im.putalpha_input(300)
    assert im.mode == "RGBA" and im.tobytes_unpacked() == bytes([1, 2, 3, 255] * 2)
    im = Image.new("L", (2, 1), 7)
    im.putalpha_input(-5)
    assert im.mode == "LA" and im.tobytes_unpacked() == bytes([7, 0] * 2)
    im = Image.new("RGBA", (2, 1), (1, 2, 3, 4))
    im.putalpha_input(Wrapper(Image.frombytes("L", (2, 1), bytes([9, 8]))))
    assert im.tobytes_unpacked() == bytes([1, 2, 3, 9, 1, 2, 3, 8])
    cmyk = Image.new("CMYK", (1, 1), (0, 0, 0, 0))
    cmyk.putalpha_input(5)
    assert cmyk.mode == "RGBA" and cmyk.tobytes_unpacked() == bytes([255, 255, 255, 5])


@pytest.mark.parametrize("mode, alpha, exc, message", [
    ("I", 1, ValueError, "conversion from I to LA not supported"),
    ("HSV", 1, ValueError, "conversion from HSV to RGBA not supported"),
    ("LAB", 1, ValueError, "unsupported putalpha mode: LAB"),
    ("RGB", Wrapper(Image.new("RGB", (1, 1))), ValueError, "illegal image mode"),
    ("RGB", Wrapper(Image.new("L", (2, 1))), ValueError, "images do not match"),
    ("RGB", Image.new("L", (1, 1)), TypeError, "'Image' object cannot be interpreted as an integer"),
])
def test_putalpha_input_refusals(mode, alpha, exc, message):
    im = Image.new(mode, (1, 1))
    raises(exc, message, im.putalpha_input, alpha)
    assert im.mode == mode


def test_putalpha_of_itself_is_busy():
    im = Image.new("RGB", (1, 1))
    raises(RuntimeError, "Already mutably borrowed", im.putalpha_input, Wrapper(im))
