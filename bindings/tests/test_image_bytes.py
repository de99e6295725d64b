"""Image byte export: tobytes_unpacked, tobytes_encoded and tobitmap."""
import struct

import pytest

from _core_parallel import Image


def bilevel(width, height, on):
    """A mode "1" image whose pixels (x, y) in `on` are set."""
    rows = bytearray(((width + 7) // 8) * height)
    for x, y in on:
        rows[y * ((width + 7) // 8) + x // 8] |= 0x80 >> (x % 8)
    return Image.frombytes("1", (width, height), bytes(rows))


def test_bilevel_export_forms():
    im = bilevel(3, 1, [(0, 0), (2, 0)])
    assert im.tobytes_unpacked() == b"\xff\x00\xff"
    assert im.tobytes_encoded("1", "raw", ()) == b"\xa0"
    assert im.tobytes_encoded("1", "raw", ("1",)) == b"\xa0"
    assert im.tobitmap().endswith(b"0x05\n};")


@pytest.mark.parametrize("args, expected", [
    ((), b"\x01\x02\x03"),
    (("RGB",), b"\x01\x02\x03"),
    (("BGR",), b"\x03\x02\x01"),
    (("RGBA",), b"\x01\x02\x03\xff"),
    (["BGR", "ignored"], b"\x03\x02\x01"),
])
def test_rgb_raw_modes(args, expected):
    im = Image.new("RGB", (1, 1), (1, 2, 3))
    assert im.tobytes_encoded("RGB", "raw", args) == expected


def test_repacking_covers_every_pixel():
    im = Image.frombytes("RGB", (2, 1), b"\x01\x02\x03\x04\x05\x06")
    assert im.tobytes_encoded("RGB", "raw", ("BGR",)) == b"\x03\x02\x01\x06\x05\x04"
    assert im.tobytes_encoded("RGB", "raw", ("RGBA",)) == b"\x01\x02\x03\xff\x04\x05\x06\xff"
    im = Image.frombytes("RGBA", (2, 1), b"\x01\x02\x03\x04\x05\x06\x07\x08")
    assert im.tobytes_encoded("RGBA", "raw", ("BGRA",)) == b"\x03\x02\x01\x04\x07\x06\x05\x08"
    assert Image.new("RGBA", (1, 1), (1, 2, 3, 4)).tobytes_encoded("RGBA", "raw", ("BGRA",)) == \
        b"\x03\x02\x01\x04"


def test_sixteen_bit_byte_orders():
    im = Image.new("I;16", (1, 1), 258)
    assert im.tobytes_encoded("I;16", "raw", ()) == b"\x02\x01"
    assert im.tobytes_unpacked() == b"\x02\x01"
    big = Image.new("I;16B", (1, 1), 258)
    assert big.tobytes_encoded("I;16B", "raw", ()) == b"\x01\x02"
    assert big.tobytes_unpacked() == b"\x01\x02"


def test_fast_path_gives_stored_samples():
    im = Image.new("F", (2, 1), 1.5)
    assert im.tobytes_encoded("F", "raw", ()) == struct.pack("<ff", 1.5, 1.5)
    im = Image.new("RGBA", (1, 1), (1, 2, 3, 4))
    # The fast path trusts the mode argument to be the image's own.
    assert im.tobytes_encoded("L", "raw", ()) == b"\x01\x02\x03\x04"
    assert Image.new("RGB", (0, 0)).tobytes_encoded("RGB", "raw", ()) == b""


def test_palette_image_exports_its_indices():
    im = Image.frombytes("P", (3, 1), b"\x00\x05\x09")
    assert im.tobytes_unpacked() == b"\x00\x05\x09"
    assert im.tobytes_encoded("P", "raw", ()) == b"\x00\x05\x09"
    assert im.tobytes_encoded("P", "raw", ("P",)) == b"\x00\x05\x09"


@pytest.mark.parametrize("mode, encoder, args, exc, message", [
    ("RGB", "raw", ("L",), ValueError, "No packer found from RGB to L"),
    ("L", "raw", ("RGB",), ValueError, "No packer found from L to RGB"),
    ("RGBA", "raw", ("BGR",), ValueError, "No packer found from RGBA to BGR"),
    ("L", "zip", (), OSError, "encoder zip not available"),
    ("L", "", (), OSError, "encoder  not available"),
])
def test_tobytes_encoded_errors(mode, encoder, args, exc, message):
    im = Image.new(mode, (1, 1))
    with pytest.raises(exc) as info:
        im.tobytes_encoded(mode, encoder, args)
    assert str(info.value) == message


def test_tobytes_encoded_argument_conversions():
    im = Image.new("RGB", (1, 1))
    with pytest.raises(TypeError) as info:
        im.tobytes_encoded("RGB", "raw", "RGB")
    assert info.value.__notes__ == ["while processing 'args'"]
    with pytest.raises(TypeError) as info:
        im.tobytes_encoded("RGB", "raw", (1,))
    assert info.value.__notes__ == ["while processing 'args'"]
    with pytest.raises(TypeError) as info:
        im.tobytes_encoded(None, "raw", ())
    assert info.value.__notes__ == ["while processing 'mode'"]
    with pytest.raises(TypeError) as info:
        im.tobytes_encoded("RGB", b"raw", ())
    assert info.value.__notes__ == ["while processing 'encoder_name'"]
    with pytest.raises(TypeError):
        im.tobytes_encoded("RGB", "raw")


def test_bitmap_text():
    im = bilevel(10, 2, [(0, 0), (9, 1)])
    assert im.tobitmap() == (b"#define image_width 10\n#define image_height 2\n"
                             b"static char image_bits[] = {\n0x01,0x00,0x00,0x02\n};")
    assert bilevel(16, 1, [(x, 0) for x in range(16)]).tobitmap().split(b"\n")[3] == b"0xff,0xff"
    assert Image.new("1", (0, 0)).tobitmap() == (b"#define image_width 0\n#define image_height 0\n"
                                                  b"static char image_bits[] = {\n};")


def test_bitmap_groups_of_fifteen():
    text = Image.new("1", (8 * 31, 1), 255).tobitmap().decode("ascii")
    lines = text.split("\n")
    assert lines[3] == ",".join(["0xff"] * 15) + ","
    assert lines[4] == ",".join(["0xff"] * 15) + ","
    assert lines[5] == "0xff"
    assert lines[6] == "};"
    text = Image.new("1", (8 * 15, 1), 255).tobitmap().decode("ascii")
    assert text.split("\n")[3:] == [",".join(["0xff"] * 15), "};"]


def test_bitmap_refuses_other_modes():
    for mode in ("L", "P", "RGB"):
        with pytest.raises(ValueError) as info:
            Image.new(mode, (1, 1)).tobitmap()
        assert str(info.value) == "not a bitmap"


def test_large_export_round_trip():
    data = bytes(range(256)) * 4096 * 3
    im = Image.frombytes("RGB", (1024, 1024), data)
    assert im.tobytes_unpacked() == data
    assert im.tobytes_encoded("RGB", "raw", ()) == data
