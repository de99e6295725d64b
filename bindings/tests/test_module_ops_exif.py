"""ops_exif_transpose: the upright image of a photo whose EXIF block records
a camera orientation, with a block that no longer records it and whose
offsets still find their data (read back by ImageMagick's identify when it
is installed)."""
import shutil
import struct
import subprocess
import zlib

import pytest

import _core_parallel
from _core_parallel import Image

from checks import pixels, raises

c = _core_parallel

DESCRIPTION = b"an upright photo\0"
TAKEN = b"2024:05:06 07:08:09\0"


def directory(order, entries, at, next_offset=0):
    """An image directory at offset `at` of a TIFF structure, and its value
    data right after it. entries: (tag, type, count, value) with value an int
    (stored in the field) or bytes (stored after the table when longer than
    four bytes)."""
    table = struct.pack(order + "H", len(entries))
    data_at = at + 2 + 12 * len(entries) + 4
    data = b""
    for tag, typ, count, value in entries:
        if isinstance(value, int):
            field = struct.pack(order + ("H" if typ == 3 else "I"), value).ljust(4, b"\0")
        elif len(value) <= 4:
            field = value.ljust(4, b"\0")
        else:
            field = struct.pack(order + "I", data_at + len(data))
            data += value
        table += struct.pack(order + "HHI", tag, typ, count) + field
    return table + struct.pack(order + "I", next_offset) + data


def exif_block(orientation, order="<", marker=True, width_type=3):
    """A first directory with the image width, a description, the
    orientation and a pointer to an Exif directory holding the time taken."""
    head = (b"II" if order == "<" else b"MM") + struct.pack(order + "HI", 42, 8)
    entries = [(256, width_type, 1, 30), (270, 2, len(DESCRIPTION), DESCRIPTION), (274, 3, 1, orientation)]
    first_len = len(directory(order, entries + [(34665, 4, 1, 0)], 8))
    entries.append((34665, 4, 1, 8 + first_len))
    tiff = head + directory(order, entries, 8) + directory(order, [(36867, 2, len(TAKEN), TAKEN)], 8 + first_len)
    return (b"Exif\0\0" if marker else b"") + tiff


def jpeg_with_exif(tmp_path, im, block, name="photo.jpg"):
    path = tmp_path / name
    im.save(str(path), "JPEG")
    data = path.read_bytes()
    segment = b"\xff\xe1" + struct.pack(">H", len(block) + 2) + block
    path.write_bytes(data[:2] + segment + data[2:])
    return str(path)


def first_entries(block):
    """(byte order, [(tag, type, count, field)]) of the first directory."""
    tiff = block[6:] if block.startswith(b"Exif\0\0") else block
    order = "<" if tiff[:2] == b"II" else ">"
    (at,) = struct.unpack(order + "I", tiff[4:8])
    (count,) = struct.unpack(order + "H", tiff[at:at + 2])
    return order, [struct.unpack(order + "HHI4s", tiff[at + 2 + 12 * i:at + 14 + 12 * i]) for i in range(count)]


def striped(w, h):
    return Image.frombytes("L", (w, h), bytes((x * 7 + y * 31) % 256 for y in range(h) for x in range(w)))


def test_signature():
    assert c.ops_exif_transpose.__text_signature__ == "(image, in_place=False)"


def test_orientation_6_turns_30_by_20_into_20_by_30(tmp_path):
    photo = Image.open(jpeg_with_exif(tmp_path, Image.new("RGB", (30, 20), (10, 20, 30)), exif_block(6)))
    out = c.ops_exif_transpose(photo)
    assert out.size == (20, 30)
    block = out.getexif()
    assert block.startswith(b"Exif\0\0")
    order, entries = first_entries(block)
    assert [e[0] for e in entries] == [256, 270, 34665]
    # The width stored as a SHORT comes out as a LONG of the same value.
    assert entries[0][1:3] == (4, 1)
    assert struct.unpack(order + "I", entries[0][3]) == (30,)
    assert photo.size == (30, 20)


# (output row, output column) -> (input row, input column) for a w x h input.
UPRIGHT = {
    2: lambda y, x, w, h: (y, w - 1 - x),
    3: lambda y, x, w, h: (h - 1 - y, w - 1 - x),
    4: lambda y, x, w, h: (h - 1 - y, x),
    5: lambda y, x, w, h: (x, y),
    6: lambda y, x, w, h: (h - 1 - x, y),
    7: lambda y, x, w, h: (h - 1 - x, w - 1 - y),
    8: lambda y, x, w, h: (x, w - 1 - y),
}


@pytest.mark.parametrize("orientation", sorted(UPRIGHT))
def test_each_orientation_gets_its_transpose(tmp_path, orientation):
    photo = Image.open(jpeg_with_exif(tmp_path, striped(5, 3), exif_block(orientation)))
    w, h = photo.size
    source = pixels(photo)
    out = c.ops_exif_transpose(photo)
    ow, oh = out.size
    assert (ow, oh) == ((h, w) if orientation >= 5 else (w, h))
    expected = bytearray()
    for y in range(oh):
        for x in range(ow):
            sy, sx = UPRIGHT[orientation](y, x, w, h)
            expected.append(source[sy * w + sx])
    assert pixels(out) == bytes(expected)


def test_big_endian_block_with_a_long_width(tmp_path):
    photo = Image.open(jpeg_with_exif(tmp_path, striped(4, 2), exif_block(8, order=">", width_type=4)))
    out = c.ops_exif_transpose(photo)
    assert out.size == (2, 4)
    order, entries = first_entries(out.getexif())
    assert order == ">"
    assert [e[0] for e in entries] == [256, 270, 34665]
    assert entries[0][1:3] == (4, 1)
    assert struct.unpack(">I", entries[0][3]) == (30,)


@pytest.mark.parametrize("block", [b"", exif_block(1), exif_block(9), b"Exif\0\0II*\0", exif_block(6)[:20]])
def test_nothing_to_do_gives_a_copy(tmp_path, block):
    im = striped(3, 2)
    photo = Image.open(jpeg_with_exif(tmp_path, im, block)) if block else im
    out = c.ops_exif_transpose(photo)
    assert out is not photo
    assert out.size == (3, 2)
    assert out.format is None
    # The copy of a photo that is not loaded yet keeps the file's block.
    assert out.getexif() == block
    assert pixels(out) == pixels(photo)
    assert c.ops_exif_transpose(photo, in_place=True) is None
    assert photo.size == (3, 2)


def test_in_place(tmp_path):
    photo = Image.open(jpeg_with_exif(tmp_path, Image.new("RGB", (30, 20)), exif_block(6)))
    assert c.ops_exif_transpose(photo, in_place=True) is None
    assert photo.size == (20, 30)
    assert 274 not in [e[0] for e in first_entries(photo.getexif())[1]]
    # Nothing is left to do.
    assert c.ops_exif_transpose(photo, True) is None
    assert photo.size == (20, 30)


def test_in_place_must_be_a_bool():
    for flag in (1, None, "yes"):
        e = raises(TypeError, None, c.ops_exif_transpose, striped(2, 2), flag)
        assert "in_place" in " ".join(e.__notes__)
    raises(TypeError, None, c.ops_exif_transpose, object())


@pytest.mark.skipif(shutil.which("identify") is None, reason="ImageMagick's identify is not installed")
def test_rewritten_block_reads_back_in_imagemagick(tmp_path):
    photo = Image.open(jpeg_with_exif(tmp_path, Image.new("RGB", (30, 20), (90, 60, 30)), exif_block(6)))
    before = subprocess.run(["identify", "-verbose", str(tmp_path / "photo.jpg")],
                            capture_output=True, text=True, check=True).stdout
    assert "Orientation: RightTop" in before
    out = c.ops_exif_transpose(photo)
    path = jpeg_with_exif(tmp_path, out, out.getexif(), "upright.jpg")
    report = subprocess.run(["identify", "-verbose", path], capture_output=True, text=True, check=True).stdout
    assert "Geometry: 20x30" in report
    assert "Orientation: Undefined" in report
    assert "RightTop" not in report
    # Values stored after the directory and the Exif directory it points to
    # are found where their offsets say.
    assert "exif:ImageDescription: an upright photo" in report
    assert "exif:DateTimeOriginal: 2024:05:06 07:08:09" in report
    assert "exif:ImageWidth: 30" in report


def png_with_exif(tmp_path, im, block):
    """A PNG file of ours with an eXIf chunk before its image data."""
    path = tmp_path / "photo.png"
    im.save(str(path), "PNG")
    data = path.read_bytes()
    chunk = struct.pack(">I", len(block)) + b"eXIf" + block + struct.pack(">I", zlib.crc32(b"eXIf" + block))
    at = data.index(b"IDAT") - 4
    path.write_bytes(data[:at] + chunk + data[at:])
    return str(path)


def webp_with_exif(tmp_path, im, block):
    """A WebP file of ours rewritten as an extended file with an EXIF chunk."""
    path = tmp_path / "photo.webp"
    im.save(str(path), "WEBP")
    data = path.read_bytes()
    assert data[12:16] == b"VP8 "
    w, h = im.size
    vp8x = b"VP8X" + struct.pack("<I", 10) + bytes([0x08, 0, 0, 0]) + (w - 1).to_bytes(3, "little") + \
        (h - 1).to_bytes(3, "little")
    exif = b"EXIF" + struct.pack("<I", len(block)) + block + b"\0" * (len(block) % 2)
    body = b"WEBP" + vp8x + data[12:] + exif
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    return str(path)


def tiff_of(tmp_path, im):
    path = tmp_path / "photo.tif"
    im.save(str(path), "TIFF")
    return str(path)


@pytest.mark.parametrize("kind", ["jpeg", "tiff", "png", "webp"])
def test_copies_of_opened_files_keep_the_exif_block(tmp_path, kind):
    im = Image.new("RGB", (6, 4), (30, 60, 90))
    block = exif_block(6)
    path = {"jpeg": lambda: jpeg_with_exif(tmp_path, im, block), "tiff": lambda: tiff_of(tmp_path, im),
            "png": lambda: png_with_exif(tmp_path, im, block), "webp": lambda: webp_with_exif(tmp_path, im, block)}[kind]()
    expected = Image.open(path).getexif()
    if kind == "jpeg":
        assert expected == block
    if kind == "tiff":
        assert expected == open(path, "rb").read()  # the file is its own EXIF structure
    photo = Image.open(path)
    copy = photo.copy()
    assert copy.format is None and photo.format is not None
    assert copy.getexif() == expected  # before anything is decoded
    copy.load()
    assert copy.getexif() == expected
    assert photo.getexif() == expected
    assert pixels(copy) == pixels(photo)
