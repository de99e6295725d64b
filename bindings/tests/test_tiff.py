"""TIFF files through the module: saving with the default options, opening
our own files and files written by ImageMagick's convert (a black box that
also reports their pixels), and damaged files."""
import io
import os
import shutil
import subprocess

import pytest

from _core_parallel import Image

CONVERT = "/usr/bin/convert"
have_convert = pytest.mark.skipif(not os.access(CONVERT, os.X_OK), reason="ImageMagick's convert is not installed")


def pattern(mode, size):
    w, h = size
    bands = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}[mode]
    data = bytes((x * 37 + y * 11 + b * 80) & 0xFF for y in range(h) for x in range(w) for b in range(bands))
    return Image.frombytes(mode, size, data)


def saved(im):
    out = io.BytesIO()
    im.save(out, "TIFF")
    return out.getvalue()


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA"])
def test_save_and_open_round_trip(mode):
    im = pattern(mode, (13, 7))
    data = saved(im)
    assert data[:4] == b"II*\x00"
    back = Image.open(io.BytesIO(data))
    assert (back.format, back.mode, back.size) == ("TIFF", mode, (13, 7))
    assert back.tobytes_unpacked() == im.tobytes_unpacked()


def test_sixteen_bit_grey_round_trip():
    im = Image.new("I;16", (4, 3))
    back = Image.open(io.BytesIO(saved(im)))
    assert back.mode == "I;16"
    assert back.tobytes_unpacked() == im.tobytes_unpacked()


def test_two_by_one_rgb_file_layout(tmp_path):
    Image.frombytes("RGB", (2, 1), bytes([1, 2, 3, 4, 5, 6])).save(str(tmp_path / "x.tif"), None)
    data = (tmp_path / "x.tif").read_bytes()
    assert len(data) == 146
    assert data[140:] == bytes([1, 2, 3, 4, 5, 6])


def test_palette_images_are_refused(tmp_path):
    with pytest.raises(OSError) as info:
        pattern("RGB", (4, 4)).convert("P").save(str(tmp_path / "p.tiff"), None)
    assert str(info.value) == "unsupported Tiff: encode: TIFF cannot encode this image mode"


def test_damaged_file_fails_when_its_pixels_are_needed():
    data = saved(pattern("RGB", (8, 8)))
    im = Image.open(io.BytesIO(data[:-10]))
    assert im.size == (8, 8)
    with pytest.raises(OSError) as first:
        im.load()
    with pytest.raises(OSError) as again:
        im.load()
    assert str(again.value) == str(first.value)


@have_convert
@pytest.mark.parametrize("options,mode,raw", [
    (["-compress", "LZW", "-define", "tiff:predictor=2", "-define", "tiff:tile-geometry=16x16"], "RGB", "rgb"),
    (["-compress", "Zip", "-endian", "MSB", "-define", "tiff:rows-per-strip=4"], "RGB", "rgb"),
    (["-compress", "RLE", "-colorspace", "Gray"], "L", "gray"),
    (["-compress", "LZW", "-alpha", "on", "-channel", "A", "-fx", "0.5", "+channel"], "RGBA", "rgba"),
])
def test_files_written_by_convert(tmp_path, options, mode, raw):
    source = tmp_path / "src.png"
    pattern("RGB", (40, 23)).save(str(source), None)
    target = tmp_path / "out.tif"
    subprocess.run([CONVERT, str(source), *options, str(target)], check=True)
    expected = subprocess.run([CONVERT, str(target), "-depth", "8", f"{raw}:-"], check=True,
                              capture_output=True).stdout
    im = Image.open(str(target))
    assert (im.format, im.mode, im.size) == ("TIFF", mode, (40, 23))
    assert im.tobytes_unpacked() == expected


def tiff_file(entries, data=bytes(64)):
    """A little-endian file: header, `data` at offset 8, then one directory
    of (tag, type, values) entries; SHORT (3) and LONG (4) values are packed,
    other types take their values as bytes."""
    import struct
    ifd_at = 8 + len(data) + (len(data) & 1)
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    table, extra = b"", b""
    for tag, typ, values in sorted(entries):
        raw = values if isinstance(values, bytes) else b"".join(struct.pack("<H" if typ == 3 else "<I", v) for v in values)
        count = len(values)
        if len(raw) <= 4:
            field = raw.ljust(4, b"\0")
        else:
            field = struct.pack("<I", extra_at + len(extra))
            extra += raw
        table += struct.pack("<HHI", tag, typ, count) + field
    head = b"II*\0" + struct.pack("<I", ifd_at)
    return head + data + b"\0" * (len(data) & 1) + struct.pack("<H", len(entries)) + table + b"\0" * 4 + extra


STRIPS = [(256, 4, [4]), (257, 4, [10]), (258, 3, [8])]
TILES = [(256, 4, [8]), (257, 4, [4]), (258, 3, [8])]


@pytest.mark.parametrize("entries", [
    STRIPS + [(273, 4, [8]), (284, 3, [2])],                          # planar configuration 2
    STRIPS + [(273, 4, [8]), (278, 4, [0])],                          # rows per strip 0
    STRIPS + [(259, 3, [5]), (273, 4, [8]), (317, 3, [3])],           # a predictor the decoder does not run
    STRIPS + [(273, 2, b"8\0")],                                      # strip offsets of a refused field type
    STRIPS + [(273, 4, [8, 20, 30]), (278, 4, [5])],                  # more strips than the rows need
    STRIPS + [(259, 3, [5]), (273, 4, [8, 28]), (278, 4, [5]), (279, 4, [20])],  # byte counts disagree
    STRIPS + [(259, 3, [5]), (273, 4, [40, 8]), (278, 4, [5])],       # offsets out of order
    TILES + [(322, 3, [0]), (323, 3, [16]), (324, 4, [8]), (325, 4, [256])],     # a tile side of 0
    [(256, 4, [8]), (257, 4, [4]), (258, 3, [4]), (322, 3, [16]), (323, 3, [16]), (324, 4, [8]),
     (325, 4, [128])],                                                # tiles of 4 bits
    TILES + [(322, 3, [16]), (323, 3, [16]), (324, 4, [8, 8]), (325, 4, [256, 256])],  # tiles against the size
])
def test_files_the_decoder_refuses_by_their_directory_do_not_open(entries):
    data = tiff_file(entries)
    with pytest.raises(ValueError) as info:
        Image.open(io.BytesIO(data))
    assert type(info.value) is ValueError and str(info.value) == "memory"


def test_a_directory_the_decoder_takes_opens_and_loads():
    for entries in (STRIPS + [(273, 4, [8]), (278, 4, [5])], STRIPS + [(273, 4, [8]), (279, 4, [3, 3, 3])],
                    STRIPS + [(273, 4, [8]), (317, 3, [2])]):
        im = Image.open(io.BytesIO(tiff_file(entries)))
        assert im.size == (4, 10)
        im.load()
