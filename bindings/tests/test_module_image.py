"""image_merge: one image from single-band images, its checks in their order
and the pixels of the lazy merge."""
import pytest

import _core_parallel
from _core_parallel import Image

from checks import pixels, raises

image_merge = _core_parallel.image_merge


class Wrapper:
    """An object of the Python package: it carries its Image in `im`."""

    def __init__(self, im):
        self.im = im


def grey(values, size=None):
    size = size or (len(values), 1)
    return Wrapper(Image.frombytes("L", size, bytes(values)))


def test_signature():
    assert image_merge.__text_signature__ == "(mode, bands)"
    assert not image_merge.__doc__


@pytest.mark.parametrize("mode, values, expected", [
    ("RGB", [10, 0, 255], bytes([10, 0, 255])),
    ("LAB", [10, 0, 255], bytes([10, 128, 127])),   # a and b are stored with their top bit flipped
    ("YCbCr", [1, 2, 3], bytes([1, 2, 3])),
    ("HSV", [4, 5, 6], bytes([4, 5, 6])),
    ("RGBA", [1, 2, 3, 4], bytes([1, 2, 3, 4])),
    ("CMYK", [1, 2, 3, 4], bytes([1, 2, 3, 4])),
    ("RGBX", [1, 2, 3, 4], bytes([1, 2, 3, 4])),
    ("LA", [7, 200], bytes([7, 200])),
    ("L", [9], bytes([9])),
])
def test_merged_pixels_and_modes(mode, values, expected):
    out = image_merge(mode, [grey([v]) for v in values])
    assert out.mode == mode
    assert out.size == (1, 1)
    if mode != "LAB":
        assert pixels(out) == expected
    else:
        # getdata of LAB hands a and b out as signed bytes again.
        assert out.getpixel_formatted((0, 0)) == (10, 0, 255)


def test_whole_rows_are_interleaved():
    r, g, b = [bytes(range(k, k + 12)) for k in (0, 100, 200)]
    out = image_merge("RGB", [Wrapper(Image.frombytes("L", (4, 3), p)) for p in (r, g, b)])
    assert pixels(out) == bytes(v for px in zip(r, g, b) for v in px)


def test_single_band_modes_keep_the_band():
    sixteen = Image.new("I;16", (2, 1))
    sixteen.putpixel_mode((1, 0), 40000)
    out = image_merge("I;16", [Wrapper(sixteen)])
    assert out.mode == "I;16"
    assert out.getdata_formatted(None) == [0, 40000]
    f = Image.new("F", (1, 1), 2.5)
    assert image_merge("F", [Wrapper(f)]).getpixel_formatted((0, 0)) == 2.5


def test_palette_first_band_of_a_colour_merge():
    p = Image.new("P", (1, 1), 3)
    out = image_merge("RGB", [Wrapper(p), grey([4]), grey([5])])
    assert out.mode == "RGB"
    assert pixels(out) == bytes([3, 4, 5])
    raises(ValueError, "mode mismatch", image_merge, "RGB", [grey([4]), Wrapper(p), grey([5])])


def test_any_iterable_and_generators_are_consumed():
    bands = [grey([1]), grey([2]), grey([3])]
    assert pixels(image_merge("RGB", tuple(bands))) == bytes([1, 2, 3])
    seen = []

    def gen():
        for b in bands:
            seen.append(b)
            yield b
    raises(ValueError, "wrong number of bands", image_merge, "LA", gen())
    assert len(seen) == 3


def test_refusals_in_their_order():
    raises(ValueError, "wrong number of bands", image_merge, "L", [])
    err = raises(KeyError, None, image_merge, "XYZ", [])
    assert err.args == ("XYZ",)
    # A plain Image is no band (it carries no image attribute), but the count comes first.
    plain = Image.new("L", (1, 1))
    raises(ValueError, "wrong number of bands", image_merge, "RGB", [plain, plain])
    raises(AttributeError, "'Image' object has no attribute 'load'", image_merge, "RGB", [grey([1]), plain, 5])
    raises(AttributeError, "'int' object has no attribute 'load'", image_merge, "L", [5])
    raises(ValueError, "images do not match", image_merge, "L", [Wrapper(Image.new("P", (1, 1)))])
    raises(ValueError, "images do not match", image_merge, "I", [Wrapper(Image.new("F", (1, 1)))])
    raises(ValueError, "mode mismatch", image_merge, "RGB", [grey([1]), Wrapper(Image.new("RGB", (1, 1))), grey([1])])
    sizes = [grey([0] * 100, (10, 10)), grey([0] * 100, (10, 10)), grey([0] * 110, (10, 11))]
    raises(ValueError, "size mismatch", image_merge, "RGB", sizes)
    # A mode mismatch is reported before a size mismatch.
    sizes[1] = Wrapper(Image.new("RGB", (3, 3)))
    raises(ValueError, "mode mismatch", image_merge, "RGB", sizes)
    raises(TypeError, None, image_merge, 5, [])
    raises(TypeError, None, image_merge, "L", 5)


def test_bands_are_copied_at_the_call():
    band = Image.new("L", (1, 1), 7)
    out = image_merge("L", [Wrapper(band)])
    band.putpixel_mode((0, 0), 9)
    assert pixels(out) == bytes([7])



# ---------------------------------------------------------------------------
# image_blend, image_composite, image_alpha_composite

image_blend = _core_parallel.image_blend
image_composite = _core_parallel.image_composite
image_alpha_composite = _core_parallel.image_alpha_composite


def test_compositing_signatures():
    assert image_blend.__text_signature__ == "(image1, image2, alpha)"
    assert image_composite.__text_signature__ == "(image1, image2, mask)"
    assert image_alpha_composite.__text_signature__ == "(image1, image2)"


def test_blend_pixels():
    a = Image.frombytes("L", (3, 1), bytes([0, 100, 100]))
    b = Image.frombytes("L", (3, 1), bytes([255, 200, 200]))
    assert pixels(image_blend(a, b, 0.5)) == bytes([127, 150, 150])   # 127.5 truncated
    assert pixels(image_blend(a, b, 2.0)) == bytes([255, 255, 255])   # not range-checked; clamped
    assert pixels(image_blend(a, b, -1.0)) == bytes([0, 0, 0])
    assert pixels(image_blend(a, b, alpha=0)) == pixels(a)
    # Other modes of one family blend too.
    rgb = Image.new("RGB", (1, 1), (10, 20, 30))
    assert image_blend(rgb, Image.new("YCbCr", (1, 1)), 0.0).mode == "RGB"


@pytest.mark.parametrize("m1, m2, message", [
    ("L", "P", "image has wrong mode"),
    ("L", "I", "images do not match"),
    ("I", "I", "image has wrong mode"),
    ("RGB", "RGBA", "images do not match"),
    ("RGB", "1", "image has wrong mode"),
])
def test_blend_mode_refusals(m1, m2, message):
    raises(ValueError, message, image_blend, Image.new(m1, (1, 1)), Image.new(m2, (1, 1)), 0.5)


def test_blend_argument_refusals():
    im = Image.new("L", (1, 1))
    raises(ValueError, "images do not match", image_blend, im, Image.new("L", (2, 1)), 0.5)
    raises(TypeError, None, image_blend, Wrapper(im), im, 0.5)
    raises(TypeError, None, image_blend, im, im, "half")


def test_composite_pixels_and_modes():
    fg = Image.frombytes("L", (3, 1), bytes([200, 200, 200]))
    bg = Image.frombytes("L", (3, 1), bytes([0, 0, 0]))
    mask = Image.frombytes("L", (3, 1), bytes([255, 128, 0]))
    assert pixels(image_composite(fg, bg, mask)) == bytes([200, 100, 0])
    # An "RGBa" mask weighs by its alpha band.
    rgba_mask = Image.frombytes("RGBa", (3, 1), bytes([0, 0, 0, 255, 9, 9, 9, 0, 0, 0, 0, 255]))
    assert pixels(image_composite(fg, bg, rgba_mask)) == bytes([200, 0, 200])
    # image1 is brought to image2's mode first.
    out = image_composite(Image.new("RGB", (1, 1), (10, 20, 30)), Image.new("RGBA", (1, 1)), Image.new("L", (1, 1), 255))
    assert out.mode == "RGBA"
    assert pixels(out) == bytes([10, 20, 30, 255])


def test_composite_of_palette_images_keeps_image2s_palette():
    pal = Image.new("P", (2, 1), 1)
    pal.putpalette(bytes([1, 2, 3, 4, 5, 6]), "RGB")
    other = Image.new("P", (2, 1), 0)
    out = image_composite(other, pal, Image.frombytes("L", (2, 1), bytes([0, 255])))
    assert out.mode == "P"
    assert pixels(out) == bytes([1, 0])
    assert out.getpalette_with_input("RGB")[:6] == [1, 2, 3, 4, 5, 6]


def test_composite_refusals():
    im = Image.new("L", (4, 4))
    small = Image.new("L", (2, 2))
    # The mask is compared with image1 only; image2 may have another size.
    raises(ValueError, "images do not match", image_composite, im, small, small)
    assert image_composite(im, small, Image.new("L", (4, 4))).size == (2, 2)
    raises(ValueError, "bad transparency mask", image_composite, im, im, Image.new("P", (4, 4)))
    raises(ValueError, "bad transparency mask", image_composite, im, im, Image.new("RGB", (4, 4)))
    raises(TypeError, None, image_composite, im, im, Wrapper(im))


def test_alpha_composite():
    dst = Image.new("RGBA", (1, 1), (0, 0, 255, 255))
    src = Image.new("RGBA", (1, 1), (255, 0, 0, 128))
    out = image_alpha_composite(dst, src)
    assert pixels(out) == bytes([128, 0, 127, 255])
    assert pixels(dst) == bytes([0, 0, 255, 255])   # the arguments are unchanged
    raises(ValueError, "images do not match", image_alpha_composite, Image.new("RGBA", (1, 1)), Image.new("LA", (1, 1)))
    raises(ValueError, "image has wrong mode", image_alpha_composite, Image.new("RGB", (1, 1)), Image.new("RGB", (1, 1)))
    raises(ValueError, "image has wrong mode", image_alpha_composite, Image.new("La", (1, 1)), Image.new("La", (1, 1)))
    raises(ValueError, "images do not match", image_alpha_composite, Image.new("LA", (1, 1)), Image.new("LA", (2, 1)))
    raises(TypeError, None, image_alpha_composite, dst, None)
