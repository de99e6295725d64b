"""The palette module functions: the palette text, writing it to a file, and
looking a colour up with its append rule, on plain palette bytes."""
import os

import pytest

import _core_parallel

from checks import raises

c = _core_parallel

FULL = bytes(b for i in range(256) for b in (i, 0, 0))  # 256 entries (i, 0, 0)


def test_signatures_and_docs():
    assert c.palette_getcolor_append.__text_signature__ == "(palette, r, g, b, a, mode)"
    assert c.palette_getcolor_validate.__text_signature__ == "(palette, color, mode)"
    assert c.palette_save_to_file.__text_signature__ == "(palette, mode, fp)"
    assert c.palette_to_text.__text_signature__ == "(palette, mode)"
    assert c.palette_to_text.__doc__ == "Format palette as text (header + 256-entry table)."
    assert c.palette_save_to_file.__doc__ == "Save palette data to a text file."
    assert c.palette_getcolor_append.__doc__ == (
        "getcolor: search palette for (r,g,b[,a]), append if new. Returns index.")
    assert c.palette_getcolor_validate.__doc__ == (
        "Validate a color for palette mode, append it, and return the\nupdated palette and the color index.\n"
        "Handles mode-specific logic: RGB mode rejects non-opaque RGBA,\nRGBA mode auto-fills missing alpha to 255.")


@pytest.mark.parametrize("mode, zeros", [("RGB", 3), ("L", 1), ("P", 1), ("RGBA", 4), ("LA", 3), ("", 3)])
def test_text_of_an_empty_palette(mode, zeros):
    text = c.palette_to_text(b"", mode)
    assert text.endswith("\n")
    lines = text.split("\n")[:-1]
    assert len(lines) == 258
    assert lines[:2] == ["# Palette", "# Mode: " + mode]
    assert lines[2:] == [" ".join([str(i)] + ["0"] * zeros) for i in range(256)]


def test_text_of_a_short_palette():
    lines = c.palette_to_text(bytes([1, 2, 3, 4, 5, 6]), "RGB").split("\n")
    assert lines[2:5] == ["0 1 2 3", "1 4 5 6", "2 0 0 0"]
    lines = c.palette_to_text(bytearray([1, 2, 3, 4, 5, 6]), "P").split("\n")
    assert (lines[2], lines[7], lines[8]) == ("0 1", "5 6", "6 0")
    # Bytes after the 256th entry are not written.
    lines = c.palette_to_text(FULL + bytes([9, 9, 9]), "RGB").split("\n")
    assert len(lines) == 259 and lines[-2] == "255 255 0 0"
    assert c.palette_to_text([7, 8, 9], "RGB").split("\n")[2] == "0 7 8 9"


def test_save_to_file(tmp_path):
    path = tmp_path / "palette.txt"
    path.write_text("x" * 10000)
    assert c.palette_save_to_file(bytes([1, 2, 3]), "RGB", str(path)) is None
    assert path.read_text() == c.palette_to_text(bytes([1, 2, 3]), "RGB")


def test_save_to_file_failures(tmp_path):
    missing = tmp_path / "no such folder" / "palette.txt"
    e = raises(OSError, None, c.palette_save_to_file, b"", "RGB", str(missing))
    assert str(e) == "Cannot write palette file: No such file or directory"
    assert not missing.parent.exists()
    e = raises(OSError, None, c.palette_save_to_file, b"", "RGB", str(tmp_path))
    assert str(e).startswith("Cannot write palette file: ")
    # A path with a NUL byte names no file: nothing is created in its place.
    e = raises(OSError, None, c.palette_save_to_file, b"", "RGB", str(tmp_path / "a\0b"))
    assert str(e) == "Cannot write palette file: Invalid argument"
    assert os.listdir(tmp_path) == []
    # The path is a text, not a file object or bytes.
    raises(TypeError, None, c.palette_save_to_file, b"", "RGB", open(os.devnull, "w"))
    raises(TypeError, None, c.palette_save_to_file, b"", "RGB", str(tmp_path / "p").encode())


@pytest.mark.parametrize("args, exc, bad", [
    (("abc", "RGB"), TypeError, "palette"),
    (([1, 256], "RGB"), OverflowError, "palette"),
    (([1, -1], "RGB"), OverflowError, "palette"),
    ((b"", b"RGB"), TypeError, "mode"),
    ((b"", None), TypeError, "mode"),
])
def test_argument_conversions(args, exc, bad):
    e = raises(exc, None, c.palette_to_text, *args)
    assert bad in " ".join(e.__notes__)


def test_getcolor_append():
    palette = bytes(12) + bytes([1, 2, 3]) + bytes(15)  # (1, 2, 3) at entry 4 of 10
    for a in (0, 255, 17):
        assert c.palette_getcolor_append(palette, 1, 2, 3, a, "RGB") == 4
    assert c.palette_getcolor_append(palette, 9, 9, 9, 0, "RGB") == 10
    # Entries of four bytes for RGBA: the alpha takes part in the search.
    rgba = bytes([1, 2, 3, 4, 1, 2, 3, 5])
    assert c.palette_getcolor_append(rgba, 1, 2, 3, 5, "RGBA") == 1
    assert c.palette_getcolor_append(rgba, 1, 2, 3, 6, "RGBA") == 2
    # The caller's palette is never changed.
    data = bytearray(palette)
    c.palette_getcolor_append(data, 9, 9, 9, 0, "RGB")
    assert bytes(data) == palette


def test_getcolor_append_on_a_full_palette():
    raises(ValueError, "cannot allocate more than 256 colors", c.palette_getcolor_append, FULL, 1, 2, 3, 0, "RGB")
    assert c.palette_getcolor_append(FULL, 200, 0, 0, 0, "RGB") == 200
    e = raises(OverflowError, None, c.palette_getcolor_append, b"", 1, 2, 256, 0, "RGB")
    assert "b" in e.__notes__[0]


def test_getcolor_validate():
    assert c.palette_getcolor_validate(b"", (1, 2, 3), "RGBA") == (bytes([1, 2, 3, 255]), 0)
    assert c.palette_getcolor_validate(b"", [1, 2, 3, 255], "RGB") == (bytes([1, 2, 3]), 0)
    assert c.palette_getcolor_validate(bytes([1, 2, 3]), (4, 5, 6), "RGB") == (bytes([1, 2, 3, 4, 5, 6]), 1)
    assert c.palette_getcolor_validate(bytes([1, 2, 3]), (1, 2, 3), "RGB") == (bytes([1, 2, 3]), 0)
    assert c.palette_getcolor_validate(bytes([1, 2, 3, 9]), (1, 2, 3, 9), "RGBA") == (bytes([1, 2, 3, 9]), 0)
    # An empty colour gives the unchanged palette and its entry count.
    assert c.palette_getcolor_validate(bytes(30), (), "RGB") == (bytes(30), 10)
    # Other modes take the colour as it is, cut to the entry width.
    assert c.palette_getcolor_validate(b"", (7, 8, 9, 10, 11), "RGBA") == (bytes([7, 8, 9, 10]), 0)
    assert c.palette_getcolor_validate(b"", (7,), "L") == (bytes([7]), 0)


@pytest.mark.parametrize("color, mode, message", [
    ((1, 2, 3, 128), "RGB", "cannot add non-opaque RGBA color to RGB palette"),
    ((1, 2, 3, 128, 5), "RGB", "cannot add non-opaque RGBA color to RGB palette"),
    ("red", "RGB", "unknown color specifier: 'red'"),
    ((1.5, 2, 3), "RGB", "unknown color specifier: (1.5, 2, 3)"),
    ((1, 2, 300), "RGB", "unknown color specifier: (1, 2, 300)"),
    (5, "RGB", "unknown color specifier: 5"),
    (bytes([1, 2, 3]), "RGB", "unknown color specifier: b'\\x01\\x02\\x03'"),
])
def test_getcolor_validate_refusals(color, mode, message):
    raises(ValueError, message, c.palette_getcolor_validate, b"", color, mode)


def test_getcolor_validate_on_a_full_palette():
    raises(ValueError, "cannot allocate more than 256 colors", c.palette_getcolor_validate, FULL, (1, 2, 3), "RGB")
    assert c.palette_getcolor_validate(FULL, (7, 0, 0), "RGB") == (FULL, 7)


def test_getcolor_validate_repr_errors_are_raised():
    class NoRepr(tuple):
        def __repr__(self):
            raise RuntimeError("no repr")
    with pytest.raises(RuntimeError):
        c.palette_getcolor_validate(b"", NoRepr((1, 2, 3)), "RGB")
    # Subclasses of tuple and list count as colours.
    class Colour(list):
        pass
    assert c.palette_getcolor_validate(b"", Colour([1, 2, 3]), "RGB") == (bytes([1, 2, 3]), 0)
