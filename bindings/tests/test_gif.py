"""GIF files through the module: opening, loading, frames, saving every mode,
and the black-box checks against ImageMagick's convert and gifsicle."""
import io
import os
import shutil
import subprocess

import pytest

from _core_parallel import Image

CONVERT = "/usr/bin/convert"
GIFSICLE = "/usr/bin/gifsicle"
needs_tools = pytest.mark.skipif(not (os.access(CONVERT, os.X_OK) and os.access(GIFSICLE, os.X_OK)),
                                 reason="needs ImageMagick's convert and gifsicle")


def ppm(width, height, pixels):
    return b"P6\n%d %d\n255\n" % (width, height) + bytes(pixels)


def pattern(width, height, colours=40):
    table = [((i * 53) % 256, (i * 97) % 256, (i * 151) % 256) for i in range(colours)]
    return [v for y in range(height) for x in range(width) for v in table[(x // 2 + y * 3) % colours]]


def convert_rgba(path, frame=None):
    source = str(path) if frame is None else "%s[%d]" % (path, frame)
    return subprocess.run([CONVERT, source, "rgba:-"], check=True, capture_output=True).stdout


def same_rgba(ours, theirs):
    """Alpha everywhere, colour where a pixel is not fully transparent."""
    assert len(ours) == len(theirs)
    for i in range(0, len(ours), 4):
        assert ours[i + 3] == theirs[i + 3], "alpha of pixel %d" % (i // 4)
        if ours[i + 3]:
            assert ours[i:i + 3] == theirs[i:i + 3], "colour of pixel %d" % (i // 4)


@needs_tools
def test_open_and_load_a_file_convert_wrote(tmp_path):
    src = tmp_path / "p.ppm"
    src.write_bytes(ppm(23, 17, pattern(23, 17)))
    gif = tmp_path / "p.gif"
    subprocess.run([CONVERT, str(src), str(gif)], check=True)
    im = Image.open(str(gif))
    assert (im.size, im.mode, im.format) == ((23, 17), "P", "GIF")
    same_rgba(im.convert("RGBA").tobytes_unpacked(), convert_rgba(gif))
    im.load()
    assert (im.size, im.mode) == ((23, 17), "P")


@needs_tools
def test_animation_opens_as_its_first_frame(tmp_path):
    # gifsicle's optimised second frame is a small rectangle inside a larger
    # screen; the first frame (the size of the screen) is the image.
    a, b = tmp_path / "a.ppm", tmp_path / "b.ppm"
    first = pattern(20, 12, 9)
    second = list(first)
    second[3 * (5 * 20 + 7):3 * (5 * 20 + 7) + 3] = [255, 255, 255]
    a.write_bytes(ppm(20, 12, first))
    b.write_bytes(ppm(20, 12, second))
    anim = tmp_path / "anim.gif"
    subprocess.run([CONVERT, str(a), str(a) + ".gif"], check=True)
    subprocess.run([CONVERT, str(b), str(b) + ".gif"], check=True)
    subprocess.run([GIFSICLE, "-O2", str(a) + ".gif", str(b) + ".gif", "-o", str(anim)], check=True)
    im = Image.open(str(anim))
    assert im.size == (20, 12)
    same_rgba(im.convert("RGBA").tobytes_unpacked(), convert_rgba(anim, 0))
    assert im.tell() == 0
    with pytest.raises(EOFError, match="no more images in file"):
        im.seek(1)
    assert im.seek(0) is None


def test_open_and_load_agree_for_frames_smaller_than_the_screen():
    # A 4 x 4 screen with one 2 x 1 frame at (1, 2), grey-ramp table, no
    # transparency: the image is the frame as decoded, in "L".
    data = (b"GIF89a\x04\x00\x04\x00\x80\x00\x00" + b"\x00\x00\x00\x01\x01\x01" +
            b",\x01\x00\x02\x00\x02\x00\x01\x00\x00" + b"\x02\x02\x44\x0a\x00;")
    im = Image.open(io.BytesIO(data))
    opened = (im.size, im.mode)
    im.load()
    assert opened == (im.size, im.mode) == ((2, 1), "L")
    assert im.tobytes_unpacked() == b"\x00\x01"


def every_mode_image(mode):
    im = Image.new("RGB", (19, 17))
    pixels = bytes(pattern(19, 17, 30))
    rgb = Image.frombytes("RGB", (19, 17), pixels)
    if mode == "RGB":
        return rgb
    if mode == "RGBA":
        alpha = bytes(0 if (i % 7 == 0) else 255 for i in range(19 * 17))
        return Image.frombytes("RGBA", (19, 17), b"".join(pixels[3 * i:3 * i + 3] + alpha[i:i + 1]
                                                          for i in range(19 * 17)))
    return rgb.convert(mode)


@needs_tools
@pytest.mark.parametrize("mode", ["1", "L", "P", "RGB", "RGBA"])
def test_saves_read_back_identically_in_convert_and_gifsicle(tmp_path, mode):
    im = every_mode_image(mode)
    path = tmp_path / ("out_%s.gif" % mode)
    im.save(str(path), None)
    expected = im.convert("RGBA").tobytes_unpacked()
    same_rgba(expected, convert_rgba(path))
    again = tmp_path / "again.gif"
    subprocess.run([GIFSICLE, "--no-warnings", "-O0", str(path), "-o", str(again)], check=True)
    same_rgba(expected, Image.open(str(again)).convert("RGBA").tobytes_unpacked())
    back = Image.open(str(path))
    assert back.size == im.size
    same_rgba(expected, back.convert("RGBA").tobytes_unpacked())


@pytest.mark.parametrize("mode,target", [("CMYK", "RGB"), ("YCbCr", "RGB"), ("HSV", "RGB"), ("LAB", "RGB"),
                                         ("RGBX", "RGB"), ("I", "RGB"), ("F", "RGB")])
def test_modes_without_colour_samples_are_saved_through_their_conversion(tmp_path, mode, target):
    im = every_mode_image(mode)
    direct, converted = io.BytesIO(), io.BytesIO()
    im.save(direct, "gif")
    im.convert(target).save(converted, "gif")
    assert direct.getvalue() == converted.getvalue()


def test_premultiplied_rgba_is_saved_as_rgba():
    im = every_mode_image("RGBA").convert("RGBa")
    direct, converted = io.BytesIO(), io.BytesIO()
    im.save(direct, "gif")
    im.convert("RGBA").save(converted, "gif")
    assert direct.getvalue() == converted.getvalue()


def test_modes_gif_cannot_hold_are_refused():
    for mode in ("LA", "I;16"):
        with pytest.raises(OSError, match="GIF cannot encode this image mode"):
            Image.new(mode, (2, 2)).save(io.BytesIO(), "gif")


def test_interlacing_of_stills():
    big, narrow = io.BytesIO(), io.BytesIO()
    Image.new("L", (16, 16)).save(big, "gif")
    Image.new("L", (15, 16)).save(narrow, "gif")
    # Packed byte of the image descriptor: screen 13 + 4-entry table 12 + 9.
    assert big.getvalue()[34] & 0x40
    assert not narrow.getvalue()[34] & 0x40


def test_every_truncation_fails_cleanly():
    buf = io.BytesIO()
    every_mode_image("RGBA").save(buf, "gif")
    data = buf.getvalue()
    for n in range(len(data)):
        try:
            im = Image.open(io.BytesIO(data[:n]))
        except ValueError:
            continue
        with pytest.raises(OSError):
            im.load()
