"""WebP files through the module: Image.open, load and verify of lossless,
lossy, alpha and animated files, and their failures. Files are built here,
chunk by chunk, or made by cwebp (run as a black box when installed);
dwebp gives the expected pixels of lossy files."""
import io
import os
import random
import shutil
import struct
import subprocess

import pytest

from _core_parallel import Image

HAVE_TOOLS = shutil.which("cwebp") is not None and shutil.which("dwebp") is not None
needs_tools = pytest.mark.skipif(not HAVE_TOOLS, reason="cwebp/dwebp (Debian package webp) are not installed")


def chunk(fourcc, payload):
    return fourcc + struct.pack("<I", len(payload)) + payload + (b"\0" if len(payload) % 2 else b"")


def riff(chunks):
    return b"RIFF" + struct.pack("<I", len(chunks) + 4) + b"WEBP" + chunks


def vp8x(flags, width, height):
    return chunk(b"VP8X", bytes([flags, 0, 0, 0]) + (width - 1).to_bytes(3, "little") +
                 (height - 1).to_bytes(3, "little"))


class Bits:
    """Bits least significant first, as VP8L reads them."""

    def __init__(self):
        self.value = 0
        self.count = 0

    def put(self, value, bits):
        self.value |= (value & ((1 << bits) - 1)) << self.count
        self.count += bits

    def single_symbol(self, symbol):
        self.put(1, 1)
        self.put(0, 1)
        if symbol < 2:
            self.put(0, 1)
            self.put(symbol, 1)
        else:
            self.put(1, 1)
            self.put(symbol, 8)

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


def solid_vp8l(width, height, rgba, alpha=True):
    """A VP8L bitstream whose every pixel is `rgba`: four one-symbol codes."""
    r, g, b, a = rgba
    w = Bits()
    w.put(0x2F, 8)
    w.put(width - 1, 14)
    w.put(height - 1, 14)
    w.put(1 if alpha else 0, 1)
    w.put(0, 3)
    w.put(0, 1)  # no transform
    w.put(0, 1)  # no colour cache
    w.put(0, 1)  # no meta codes
    for symbol in (g, r, b, a, 0):
        w.single_symbol(symbol)
    return w.bytes()


def anmf(x_half, y_half, width, height, flags, frame_chunks):
    header = (x_half.to_bytes(3, "little") + y_half.to_bytes(3, "little") + (width - 1).to_bytes(3, "little") +
              (height - 1).to_bytes(3, "little") + (100).to_bytes(3, "little") + bytes([flags]))
    return chunk(b"ANMF", header + frame_chunks)


def picture(width, height, channels, seed=1):
    rng = random.Random(seed)
    out = bytearray()
    for y in range(height):
        for x in range(width):
            out += bytes(((x * 37 + y * 11 + c * 80) ^ rng.randrange(16)) & 0xFF for c in range(3))
            if channels == 4:
                out.append(0 if (x + y) % 7 == 0 else (x * 255) // width)
    return bytes(out)


def netpbm(width, height, channels, pixels):
    if channels == 3:
        return b"P6\n%d %d\n255\n" % (width, height) + pixels
    return (b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (width, height) +
            pixels)


def cwebp(tmp_path, width, height, channels, pixels, options):
    src = tmp_path / ("in.ppm" if channels == 3 else "in.pam")
    src.write_bytes(netpbm(width, height, channels, pixels))
    dst = tmp_path / "out.webp"
    subprocess.run(["cwebp", "-quiet"] + options + [str(src), "-o", str(dst)], check=True)
    return dst.read_bytes()


def dwebp(tmp_path, data, channels):
    src = tmp_path / "dw.webp"
    src.write_bytes(data)
    dst = tmp_path / ("dw.ppm" if channels == 3 else "dw.pam")
    subprocess.run(["dwebp", str(src), "-ppm" if channels == 3 else "-pam", "-o", str(dst)], check=True,
                   capture_output=True)
    out = dst.read_bytes()
    marker = b"255\n" if channels == 3 else b"ENDHDR\n"
    return out[out.index(marker) + len(marker):]


# ---------------------------------------------------------------------------

@pytest.mark.parametrize("alpha, mode", [(True, "RGBA"), (False, "RGB")])
def test_open_and_load_lossless(alpha, mode):
    data = riff(chunk(b"VP8L", solid_vp8l(3, 2, (10, 20, 30, 128), alpha)))
    im = Image.open(io.BytesIO(data))
    assert (im.format, im.mode, im.size) == ("WEBP", mode, (3, 2))
    pixel = bytes((10, 20, 30, 128)) if alpha else bytes((10, 20, 30))
    assert im.tobytes_unpacked() == pixel * 6
    assert im.verify() is None


def test_animation_gives_its_first_frame_on_the_background(tmp_path):
    frame = anmf(1, 0, 2, 2, 0, chunk(b"VP8L", solid_vp8l(2, 2, (200, 100, 50, 255))))
    anim = chunk(b"ANIM", bytes([3, 2, 1, 255]) + b"\0\0")  # background stored B, G, R, A
    data = riff(vp8x(0x12, 4, 3) + anim + frame + frame)
    path = tmp_path / "anim.webp"
    path.write_bytes(data)
    im = Image.open(str(path))
    assert (im.format, im.mode, im.size) == ("WEBP", "RGBA", (4, 3))
    rows = im.tobytes_unpacked()
    background, drawn = bytes((1, 2, 3, 255)), bytes((200, 100, 50, 255))
    assert rows == (background * 2 + drawn * 2) * 2 + background * 4


@needs_tools
@pytest.mark.parametrize("channels, options", [
    (3, ["-lossless", "-z", "9"]),
    (4, ["-lossless", "-exact"]),
    (4, ["-lossless", "-z", "0", "-exact"]),
])
def test_cwebp_lossless_files_give_the_original_pixels(tmp_path, channels, options):
    pixels = picture(41, 23, channels)
    im = Image.open(io.BytesIO(cwebp(tmp_path, 41, 23, channels, pixels, options)))
    assert im.mode == ("RGB" if channels == 3 else "RGBA")
    assert im.tobytes_unpacked() == pixels


@needs_tools
@pytest.mark.parametrize("channels, options", [
    (3, ["-q", "75"]),
    (3, ["-q", "20", "-nostrong", "-sharpness", "4"]),
    (4, ["-q", "90", "-alpha_filter", "best"]),
])
def test_cwebp_lossy_files_decode_like_dwebp(tmp_path, channels, options):
    data = cwebp(tmp_path, 53, 31, channels, picture(53, 31, channels, 5), options)
    im = Image.open(io.BytesIO(data))
    assert im.size == (53, 31)
    assert im.tobytes_unpacked() == dwebp(tmp_path, data, channels)


def test_damaged_files():
    good = riff(chunk(b"VP8L", solid_vp8l(3, 2, (1, 2, 3, 4))))
    # Cut inside the image chunk: refused when opened.
    with pytest.raises(ValueError):
        Image.open(io.BytesIO(good[:-3]))
    # A 16383 x 16383 canvas is refused when opened, before any allocation.
    huge = riff(chunk(b"VP8L", solid_vp8l(16383, 16383, (0, 0, 0, 0))))
    with pytest.raises(ValueError):
        Image.open(io.BytesIO(huge))
    # A RIFF size that ends the file before its image chunk: the header
    # opens, but the container holds no image, so it neither verifies nor loads.
    short = bytearray(riff(vp8x(0, 3, 2) + chunk(b"VP8L", solid_vp8l(3, 2, (1, 2, 3, 4)))))
    short[4:8] = struct.pack("<I", 4 + 18)
    im = Image.open(io.BytesIO(bytes(short)))
    assert im.size == (3, 2)
    with pytest.raises(OSError) as info:
        im.verify()
    assert str(info.value).endswith("WebP decoder failure: ChunkMissing")
    with pytest.raises(OSError):
        im.load()


def test_bitstream_errors_surface_on_load():
    """The container verifies; the bitstream fails when the pixels are decoded."""
    w = Bits()
    w.put(0x2F, 8)
    w.put(0, 14)
    w.put(0, 14)
    w.put(1, 1)
    w.put(0, 3)
    w.put(0, 1)
    w.put(1, 1)
    w.put(12, 4)  # colour cache of 12 bits
    im = Image.open(io.BytesIO(riff(chunk(b"VP8L", w.bytes() + b"\0\0"))))
    assert im.verify() is None
    with pytest.raises(OSError):
        im.load()


def test_save_writes_lossy_files_that_open_again(tmp_path):
    rgb = Image.frombytes("RGB", (37, 21), bytes(random.Random(3).randrange(256) for _ in range(37 * 21 * 3)))
    path = str(tmp_path / "rgb.webp")
    rgb.save(path, None)
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:16] == b"WEBPVP8 "
    assert struct.unpack("<I", data[4:8])[0] == len(data) - 8
    back = Image.open(path)
    back.load()
    assert back.mode == "RGB" and back.size == (37, 21)

    alpha = bytes((x * 7) % 256 for x in range(37 * 21))
    rgba = Image.frombytes("RGBA", (37, 21), bytes(b for a in alpha for b in (10, 20, 30, a)))
    path = str(tmp_path / "rgba.webp")
    rgba.save(path, None)
    with open(path, "rb") as f:
        data = f.read()
    assert data[12:16] == b"VP8X" and data[30:34] == b"ALPH"
    back = Image.open(path)
    back.load()
    assert back.mode == "RGBA"
    assert back.tobytes_unpacked()[3::4] == alpha


def test_save_refuses_a_side_the_frame_header_cannot_hold(tmp_path):
    path = tmp_path / "wide.webp"
    with pytest.raises(OSError):
        Image.new("RGB", (16384, 1)).save(str(path), None)
    assert not path.exists()
