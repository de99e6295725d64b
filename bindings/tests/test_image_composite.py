"""Image.paste and Image.alpha_composite: how the arguments are read (images
only through a wrapper's attribute for paste, an Image itself for
alpha_composite), the error texts, and the pixels that result once the
pending operation runs."""
import random

import pytest

from _core_parallel import DecompressionBombError, Image


class Wrapper:
    """What the Python package hands over: an object carrying its Image."""

    def __init__(self, im):
        self.im = im


def px(im):
    return list(im.tobytes_unpacked())


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_text_signatures():
    assert Image.paste.__text_signature__ == "($self, im, box_coords=None, mask=None)"
    assert Image.alpha_composite.__text_signature__ == "($self, im, dest=None, source=None)"


@pytest.mark.parametrize("mode, colour, expected", [
    ("L", 128, [128]),
    ("L", 300, [255]),
    ("L", -5, [0]),
    ("L", (10,), [10]),
    ("RGB", 128, [128, 0, 0]),
    ("RGB", 0xFF8040, [0x40, 0x80, 0xFF]),
    ("RGB", "red", [255, 0, 0]),
    ("LA", 200, [200, 0]),
    ("LA", (200, 255), [200, 255]),
    ("RGBA", (255, 0, 0, 128), [255, 0, 0, 128]),
    ("RGBA", (256, 0, -1, 7), [255, 0, 0, 7]),
    ("RGBA", "red", [255, 0, 0, 255]),
    ("I;16", 300, [44, 44]),  # the low byte, widened by 257
])
def test_colours_by_destination_mode(mode, colour, expected):
    im = Image.new(mode, (2, 1), 0)
    im.paste(colour, (1, 0, 2, 1))
    assert px(im)[len(expected):] == expected


@pytest.mark.parametrize("mode, colour, message", [
    ("L", (), "color must be int or single-element tuple"),
    ("RGB", None, "color must be int, or tuple of one, three or four elements"),
    ("F", None, "must be real number, not tuple"),
    ("RGB", (1, 2), "color must be int, or tuple of one, three or four elements"),
    ("LA", (1, 2, 3), "color must be int, or tuple of one or two elements"),
    ("I", 5_000_000_000, "im must be Image or color"),
])
def test_colour_refusals(mode, colour, message):
    im = Image.new(mode, (2, 2), 0)
    raises(TypeError, message, im.paste, colour, (0, 0, 1, 1))
    assert im.tobytes_unpacked() == Image.new(mode, (2, 2), 0).tobytes_unpacked()


def test_other_colour_refusals():
    raises(ValueError, "unsupported paste destination mode LAB", Image.new("LAB", (2, 2)).paste, 1, (0, 0, 1, 1))
    # A colour text whose value for the mode leaves the byte range.
    raises(TypeError, "im must be Image or color", Image.new("RGB", (2, 2)).paste, "rgb(300, 0, 0)", (0, 0, 1, 1))


def test_images_and_masks():
    dst = Image.new("L", (3, 1), 0)
    dst.paste(Wrapper(Image.new("L", (2, 1), 255)), (1, 0), Wrapper(Image.new("L", (2, 1), 128)))
    assert px(dst) == [0, 128, 128]
    # RGB into RGBA: alpha 255; negative offsets clip.
    rgba = Image.new("RGBA", (2, 2), (9, 9, 9, 9))
    rgba.paste(Wrapper(Image.new("RGB", (2, 2), (1, 2, 3))), (-1, -1))
    assert px(rgba) == [1, 2, 3, 255] + [9] * 12
    # An Image passed directly is no wrapper, and no colour.
    raises(TypeError, "color must be int, or tuple of one, three or four elements",
           Image.new("RGB", (2, 2)).paste, Image.new("RGB", (2, 2)))
    # A colour through an image in the box position (the image is the mask).
    grey = Image.new("L", (2, 1), 0)
    grey.paste(200, Wrapper(Image.new("L", (2, 1), 255)))
    assert px(grey) == [200, 200]
    raises(ValueError, "If using second argument as mask, third argument must be None",
           grey.paste, 1, Wrapper(grey.copy()), Wrapper(grey.copy()))


def test_box_and_mask_refusals():
    im = Image.new("L", (4, 4))
    raises(ValueError, "cannot determine region size; use 4-item box", im.paste, 1, (2**40, 0))
    raises(TypeError, "argument 2 must be sequence of length 4, not 3", im.paste, 1, (0, 0, 1))
    raises(TypeError, "argument 2 must be sequence of length 4, not 4", im.paste, 1, (0.0, 0.0, 1.0, 1.0))
    raises(TypeError, "object of type 'int' has no len()", im.paste, 1, 5)
    raises(AttributeError, "'int' object has no attribute 'load'", im.paste, 1, (0, 0, 1, 1), 5)
    raises(OverflowError, "signed integer is greater than maximum", im.paste, 1, (0, 0, 2**31, 1))
    raises(ValueError, "images do not match", im.paste, Wrapper(Image.new("L", (4, 4))), (0, 0, 5, 5))
    raises(ValueError, "bad transparency mask", im.paste, 1, (0, 0, 2, 2), Wrapper(Image.new("P", (2, 2))))
    raises(RuntimeError, "Already mutably borrowed", im.paste, Wrapper(im))
    im.paste(1, (0, 0, 0, 4))  # an empty box with a colour: nothing happens
    assert px(im) == [0] * 16


def test_paste_large_image_through_mask():
    # Large enough for the pool; the pixels are the per-byte rule.
    rng = random.Random(3)
    w, h = 700, 400
    dst_bytes = rng.randbytes(w * h * 4)
    src_bytes = rng.randbytes(600 * 300 * 4)
    mask_bytes = rng.randbytes(600 * 300)
    dst = Image.frombytes("RGBA", (w, h), dst_bytes)
    dst.paste(Wrapper(Image.frombytes("RGBA", (600, 300), src_bytes)), (150, 120),
              Wrapper(Image.frombytes("L", (600, 300), mask_bytes)))
    out = dst.tobytes_unpacked()
    for (x, y) in [(0, 0), (150, 120), (699, 399), (400, 200), (149, 130)]:
        for b in range(4):
            d = dst_bytes[(y * w + x) * 4 + b]
            if 150 <= x and 120 <= y:
                i = (y - 120) * 600 + (x - 150)
                m = mask_bytes[i]
                d = (src_bytes[i * 4 + b] * m + d * (255 - m) + 127) // 255
            assert out[(y * w + x) * 4 + b] == d, (x, y, b)


def test_alpha_composite():
    im = Image.new("RGBA", (2, 2), (0, 0, 255, 255))
    im.alpha_composite(Image.new("RGBA", (2, 2), (255, 0, 0, 128)))
    assert px(im)[:4] == [128, 0, 127, 255]
    # At an offset: only the overlapping crop changes.
    im = Image.new("RGBA", (3, 1), (0, 0, 0, 0))
    im.alpha_composite(Image.new("RGBA", (1, 1), (10, 20, 30, 128)), (2, 0))
    assert px(im) == [0] * 8 + [10, 20, 30, 128]
    # A source region of the overlay.
    im = Image.new("LA", (2, 1), (0, 0))
    overlay = Image.frombytes("LA", (3, 1), bytes([1, 255, 2, 255, 3, 255]))
    im.alpha_composite(overlay, (0, 0), (1, 0))
    assert px(im) == [2, 255, 3, 255]


@pytest.mark.parametrize("dest, source, exc, message", [
    (None, (1, 2, 3), ValueError, "Source must be a sequence of length 2 or 4"),
    (None, "ab", ValueError, "Source must be a list or tuple"),
    ((0, 0, 0), None, ValueError, "Destination must be a sequence of length 2"),
    (5, None, ValueError, "Destination must be a list or tuple"),
    (None, (-1, 0), ValueError, "Source must be non-negative"),
    (None, (5, 0, 2, 2), ValueError, "Coordinate 'right' is less than 'left'"),
    (None, (0, 5, 2, 2), ValueError, "Coordinate 'lower' is less than 'upper'"),
    ((-2**31 - 1, 0), None, OverflowError, "signed integer is less than minimum"),
    ((2**31 - 1, 0), None, OverflowError, "signed integer is greater than maximum"),
    (None, (0, 0, 20000, 20000), DecompressionBombError,
     "Image size (400000000 pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS attack."),
])
def test_alpha_composite_refusals(dest, source, exc, message):
    im = Image.new("RGBA", (4, 4))
    raises(exc, message, im.alpha_composite, Image.new("RGBA", (4, 4)), dest, source)


def test_alpha_composite_modes_and_borrows():
    raises(ValueError, "image has wrong mode", Image.new("RGB", (2, 2)).alpha_composite, Image.new("RGBA", (2, 2)))
    raises(ValueError, "images do not match", Image.new("RGBA", (2, 2)).alpha_composite, Image.new("LA", (2, 2)))
    im = Image.new("RGBA", (2, 2))
    raises(RuntimeError, "Already mutably borrowed", im.alpha_composite, im)
    with pytest.raises(TypeError) as info:
        im.alpha_composite(Wrapper(im))
    assert "while processing 'im'" in getattr(info.value, "__notes__", [""])[0]
