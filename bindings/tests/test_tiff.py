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
