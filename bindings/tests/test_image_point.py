"""Image.point and the ImagePointTransform class."""
import struct

import pytest

import _core_parallel
from _core_parallel import Image, ImagePointTransform
from checks import pixels, raises


def scalar_image(mode, values):
    fmt = {"I": "<%di", "F": "<%df", "I;16": "<%dH"}[mode] % len(values)
    return Image.frombytes(mode, (len(values), 1), struct.pack(fmt, *values))


def scalars(im, mode):
    data = pixels(im)
    fmt = {"I": "<%di", "F": "<%df", "I;16": "<%dH"}[mode]
    return list(struct.unpack(fmt % (len(data) // struct.calcsize(fmt % 1)), data))


def test_signatures_and_registration():
    assert Image.point.__text_signature__ == "($self, input, mode=None)"
    assert ImagePointTransform.__text_signature__ == "(scale, offset)"
    assert ImagePointTransform.__doc__.startswith(
        "Temporary affine transform object passed to scalar Image.point callables.")
    assert "ImagePointTransform" in _core_parallel.__all__


def test_callable_on_l_is_sampled_256_times_in_order():
    seen = []

    def f(x):
        seen.append(x)
        return {0: 2.5, 1: 3.7, 2: 300, 3: -4}.get(x, x)

    out = Image.frombytes("L", (4, 1), bytes([0, 1, 2, 3])).point(f)
    assert seen == list(range(256))
    assert all(type(v) is int for v in seen)
    assert pixels(out) == bytes([2, 4, 255, 0])  # 2.5 rounds half to even


def test_byte_table_callable_failures():
    im = Image.new("L", (1, 1))
    raises(ValueError, "LUT function failed: AttributeError: 'str' object has no attribute '__round__'",
           im.point, lambda x: "abc")
    raises(ValueError, "LUT function failed: KeyError: 7", im.point, lambda x: {}[7])
    raises(ValueError, "LUT function must return an integer", im.point, lambda x: 2 ** 40)
    calls = []
    raises(ValueError, None, im.point, lambda x: calls.append(x) or (x if x < 3 else "no"))
    assert calls == [0, 1, 2, 3]  # stops at the first failure


def test_rgb_tables():
    rgb = Image.frombytes("RGB", (1, 1), bytes([10, 20, 30]))
    assert pixels(rgb.point(lambda x: x + 1)) == bytes([11, 21, 31])
    raises(ValueError, "wrong number of lut entries", rgb.point, list(range(256)))
    table = list(range(256)) + [255 - i for i in range(256)] + [0] * 256
    assert pixels(rgb.point(table)) == bytes([10, 235, 0])
    assert pixels(rgb.point(bytes(table))) == bytes([10, 235, 0])
    assert pixels(rgb.point(table, "L")) == bytes([10, 235, 0])
    # "F" is ignored on RGB: the ints are a byte table, floats are refused.
    assert pixels(rgb.point(table, "F")) == bytes([10, 235, 0])
    raises(TypeError, None, rgb.point, [0.5] * 768, "F")
    raises(OverflowError, "out of range integral type conversion attempted", rgb.point, [256] * 768)


def test_float_output():
    grey = Image.frombytes("L", (2, 1), bytes([0, 255]))
    out = grey.point([i / 2 for i in range(256)], "F")
    assert out.mode == "F"
    assert scalars(out, "F") == [0.0, 127.5]
    assert scalars(grey.point(lambda i: i * 0.25, "F"), "F") == [0.0, 63.75]
    raises(ValueError, "wrong number of lut entries", grey.point, [0.0] * 255, "F")


def test_transform_path():
    f = scalar_image("F", [1.5, -2.0])
    assert scalars(f.point(lambda x: x * 2 + 3), "F") == [6.0, -1.0]
    assert scalars(f.point(lambda x: 5), "F") == [5.0, 5.0]
    assert scalars(f.point(lambda x: 1 - x), "F") == [-0.5, 3.0]
    assert scalars(f.point(lambda x: (x + 3) / 2), "F") == [2.25, 0.5]
    assert scalars(f.point(lambda x: -x), "F") == [-1.5, 2.0]
    raises(TypeError, "cannot multiply two point transforms", f.point, lambda x: x * x)
    raises(TypeError, "point transform operands must be numeric", f.point, lambda x: x + "a")
    i = scalar_image("I", [7, -7, 3])
    raises(ZeroDivisionError, "float division by zero", i.point, lambda x: x / 0)
    raises(TypeError, None, i.point, lambda x: 1 / x)
    assert scalars(i.point(lambda x: x * 0.5), "I") == [3, -3, 1]
    assert scalars(i.point(lambda x: x * 1e10), "I") == [2147483647, -2147483648, 2147483647]
    i16 = scalar_image("I;16", [100, 7])
    assert scalars(i16.point(lambda x: x - 70000), "I;16") == [0, 0]
    assert scalars(i16.point(lambda x: x * 1000), "I;16") == [65535, 7000]
    assert i16.point(lambda x: x).mode == "I;16"
    raises(ValueError, "point operation not supported for this mode", f.point, list(range(256)))


def test_str_input_is_refused_first():
    raises(TypeError, "type str doesn't define __round__ method", scalar_image("F", [1.0]).point, "abc")
    raises(TypeError, None, Image.new("L", (1, 1)).point, 3)
    err = raises(TypeError, None, Image.new("L", (1, 1)).point, list(range(256)), 5)
    assert "while processing 'mode'" in getattr(err, "__notes__", [])


def test_transform_arithmetic():
    t = ImagePointTransform(2, 1)
    for expr in (lambda: t * t, lambda: t / t, lambda: t + "a", lambda: "a" - t, lambda: [] * t):
        with pytest.raises(TypeError):
            expr()
    with pytest.raises(TypeError):
        1 / t  # the reflected divide is not offered
    raises(TypeError, None, ImagePointTransform, "a", 1)
    # The results are new objects; applied through point they give the map.
    f = scalar_image("F", [1.0])
    for fn, expected in [(lambda x: 10 - x * 2, 8.0), (lambda x: x - 1, 0.0), (lambda x: 3 * x + x, 4.0),
                         (lambda x: x - x / 2, 0.5), (lambda x: 2 + x, 3.0)]:
        assert scalars(f.point(fn), "F") == [expected]
