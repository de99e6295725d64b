"""getrgb and getcolor: the shapes of their results and their refusals."""
import pytest

import _core_parallel

from checks import raises

getrgb = _core_parallel.getrgb
getcolor = _core_parallel.getcolor


def test_signatures():
    assert getrgb.__text_signature__ == "(color)"
    assert getcolor.__text_signature__ == "(color, mode)"


@pytest.mark.parametrize("text, expected", [
    ("#ff0000", (255, 0, 0)),
    ("#ff000080", (255, 0, 0, 128)),
    ("#f008", (255, 0, 0, 136)),
    ("#F00", (255, 0, 0)),
    ("red", (255, 0, 0)),
    ("RGBA(1, 2, 3, 4)", (1, 2, 3, 4)),
    ("Rgba(1,2,3,4)", (1, 2, 3, 4)),
    ("rgb(1, 2, 3)", (1, 2, 3)),
    ("hsl(0, 100%, 50%)", (255, 0, 0)),
])
def test_getrgb_shapes(text, expected):
    got = getrgb(text)
    assert got == expected
    assert type(got) is tuple and all(type(v) is int for v in got)


def test_getrgb_refusals():
    raises(ValueError, "unknown color specifier: 'nocolour'", getrgb, "NoColour")
    raises(ValueError, "color specifier is too long", getrgb, "x" * 101)
    raises(TypeError, None, getrgb, 5)
    raises(TypeError, None, getrgb, color=None)


@pytest.mark.parametrize("mode, expected", [
    ("L", 76), ("LA", (76, 255)), ("La", 76), ("RGBA", (255, 0, 0, 255)),
    ("RGB", (255, 0, 0)), ("P", (255, 0, 0)), ("CMYK", (255, 0, 0)), ("RGBa", (255, 0, 0)),
    ("RGBX", (255, 0, 0)), ("YCbCr", (255, 0, 0)), ("PA", (255, 0, 0, 255)), ("HSV", (0, 255, 255)),
    ("I", 76), ("F", 76), ("1", 76), ("I;16", 76),
])
def test_getcolor_of_red(mode, expected):
    got = getcolor("red", mode)
    assert got == expected and type(got) is type(expected)


def test_getcolor_alpha_follows_the_mode_alone():
    assert getcolor("#00ff0080", "LA") == (150, 128)
    assert getcolor("#00ff0080", "RGB") == (0, 255, 0)
    assert getcolor(color="red", mode="L") == 76


def test_getcolor_refusals():
    for mode in ("", "XYZ"):
        err = raises(KeyError, None, getcolor, "red", mode)
        assert err.args == (mode,)
    raises(ValueError, "unknown color specifier: 'nocolour'", getcolor, "nocolour", "L")
    raises(TypeError, None, getcolor, 1, "L")
    raises(TypeError, None, getcolor, "red", 1)
