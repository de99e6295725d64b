"""BMP and ICO/CUR files through the module: Image.open, load and save.

Fixtures are BMP and ICO files assembled here with struct, and files the
module writes itself."""
import io
import os
import struct

import pytest

from _core_parallel import Image


def bmp(width, height, bits, pixels, table=(), compression=0, colours_used=0, header_size=40, masks=None):
    """A BMP file: info header, optional masks after it, colour table
    (entries (r, g, b)), then `pixels` as stored."""
    dib = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bits, compression, len(pixels), 2835, 2835,
                      colours_used, 0)
    dib += b"\0" * (header_size - 40)
    if masks is not None:
        dib += struct.pack("<III", *masks)
    dib += b"".join(bytes((b, g, r, 0)) for r, g, b in table)
    offset = 14 + len(dib)
    return b"BM" + struct.pack("<III", offset + len(pixels), 0, offset) + dib + pixels


def opened(data):
    return Image.open(io.BytesIO(data))


def saved(im, fmt):
    out = io.BytesIO()
    im.save(out, fmt)
    return out.getvalue()


# ---------------------------------------------------------------------------
# save

def test_one_rgb_pixel_is_a_58_byte_file(tmp_path):
    im = Image.frombytes("RGB", (1, 1), bytes((10, 20, 30)))
    im.save(str(tmp_path / "one.bmp"), None)
    data = (tmp_path / "one.bmp").read_bytes()
    assert len(data) == 58
    assert data[:2] == b"BM"
    assert struct.unpack_from("<IIIIiiHH", data, 2) == (58, 0, 54, 40, 1, 1, 1, 24)
    assert data[-4:] == bytes((0x1E, 0x14, 0x0A, 0x00))
    assert saved(im, "BMP") == data


def test_grey_saves_with_a_256_entry_table():
    data = saved(Image.frombytes("L", (3, 1), bytes((0, 128, 255))), "BMP")
    assert len(data) == 1082
    assert struct.unpack_from("<HIIII", data, 28)[0] == 8
    assert data[54 + 4 * 200:54 + 4 * 201] == bytes((200, 200, 200, 0))


def test_rgba_saves_32_bits_with_its_alpha():
    data = saved(Image.frombytes("RGBA", (2, 1), bytes((1, 2, 3, 4, 5, 6, 7, 8))), "BMP")
    assert struct.unpack_from("<H", data, 28) == (32,)
    assert data[54:] == bytes((3, 2, 1, 4, 7, 6, 5, 8))


def test_la_is_refused_and_nothing_is_written(tmp_path):
    with pytest.raises(OSError) as info:
        Image.new("LA", (2, 2)).save(str(tmp_path / "x.bmp"), None)
    assert str(info.value) == "unsupported Bmp: encode: BMP cannot encode mode La8"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("size", [(16385, 1), (1, 16385), (16, 32768)])
def test_sides_the_reader_refuses_are_not_saved(tmp_path, size):
    # The reader takes sides of at most 16384 pixels; the writer refuses
    # others before it writes anything, to a path or to a stream.
    im = Image.new("L", size)
    path = tmp_path / "x.bmp"
    with pytest.raises(OSError) as info:
        im.save(str(path), None)
    assert str(info.value) == "invalid Bmp dimensions: encode: BMP width and height must be at most 16384 pixels"
    assert os.listdir(tmp_path) == []

    class Stream:
        written = []

        def write(self, data):
            self.written.append(bytes(data))
            return len(data)

    out, stream = io.BytesIO(), Stream()
    for target in (out, stream):
        with pytest.raises(OSError):
            im.save(target, "BMP")
    assert out.getvalue() == b"" and stream.written == []


def test_the_widest_and_tallest_sides_save_and_reopen(tmp_path):
    for size in ((16384, 2), (2, 16384)):
        im = Image.frombytes("L", size, bytes(i * 7 % 256 for i in range(size[0] * size[1])))
        path = tmp_path / "wide.bmp"
        im.save(str(path), None)
        back = Image.open(str(path))
        assert back.size == size
        assert back.tobytes_unpacked() == im.tobytes_unpacked()


@pytest.mark.parametrize("mode, raw", [
    ("L", bytes(range(0, 150, 10))),
    ("RGB", bytes(range(0, 45 * 5, 5))),
])
def test_round_trip(tmp_path, mode, raw):
    im = Image.frombytes(mode, (5, 3), raw)
    im.save(str(tmp_path / "rt.bmp"), None)
    back = Image.open(str(tmp_path / "rt.bmp"))
    assert (back.format, back.mode, back.size) == ("BMP", mode, (5, 3))
    assert back.tobytes_unpacked() == raw
    back.verify()


def test_palette_round_trip():
    im = Image.new("P", (3, 2), 0)
    back = opened(saved(im, "BMP"))
    assert (back.mode, back.size) == ("P", (3, 2))
    assert back.tobytes_unpacked() == bytes(6)


def _photo(w, h):
    return Image.frombytes("RGB", (w, h), bytes((x * 7 + x // w * 3) & 255 for x in range(w * h * 3)))


def _bytesio(content, position):
    out = io.BytesIO(content)
    out.seek(position)
    return out


# Every state an io.BytesIO can be in when an image is saved into it: the
# file lands where a write of the same bytes would put it, the position
# ends where that write leaves it, and later writes and reads see the same.
@pytest.mark.parametrize("content, position", [
    (b"", 0), (b"abcdef", 0), (b"abc", 3), (b"", 5), (b"xyz", 1), (b"x" * 5000, 10),
])
def test_save_into_a_bytesio_is_the_write_of_the_file(tmp_path, content, position):
    for im in (Image.frombytes("RGB", (5, 2), bytes(range(30))), _photo(701, 400)):
        im.save(str(tmp_path / "ref.bmp"), None)
        file = (tmp_path / "ref.bmp").read_bytes()
        expect = _bytesio(content, position)
        expect.write(file)
        out = _bytesio(content, position)
        assert im.save(out, "BMP") is None
        assert (out.getvalue(), out.tell()) == (expect.getvalue(), expect.tell())
        # Bytes taken out before later writes keep their value.
        first = out.getvalue()
        before = bytearray(first)
        for f in (out, expect):
            f.write(b"tail")
            f.seek(2)
            f.write(b"MB")
        assert out.getvalue() == expect.getvalue()
        with out.getbuffer() as view:
            view[0] = 0x21
        assert out.getvalue()[:1] == b"!"
        assert first == before


def test_save_into_a_bytesio_fails_as_its_write_would():
    im = Image.new("RGB", (3, 3))
    closed = io.BytesIO()
    closed.close()
    exported = io.BytesIO()
    view = exported.getbuffer()
    for out in (closed, exported):
        with pytest.raises(Exception) as ours:
            im.save(out, "BMP")
        with pytest.raises(Exception) as theirs:
            out.write(saved(im, "BMP"))
        assert (type(ours.value), str(ours.value)) == (type(theirs.value), str(theirs.value))
    view.release()
    assert exported.getvalue() == b""


def test_save_calls_a_write_of_its_own_once_with_the_whole_file():
    im = _photo(701, 400)
    expect = saved(im, "BMP")

    class Sub(io.BytesIO):
        def write(self, data):
            calls.append(data)
            return 7

    replaced = io.BytesIO()
    replaced.write = lambda data: calls.append(data)
    short = type("Short", (), {"write": lambda self, data: calls.append(data) or 10})()
    for target in (Sub(), replaced, short):
        calls = []
        im.save(target, "BMP")
        assert len(calls) == 1 and type(calls[0]) is bytes and calls[0] == expect
    assert replaced.getvalue() == b""


def test_pooled_rows_save_the_same_file_by_path_and_file_object(tmp_path):
    im = _photo(701, 400)
    im.save(str(tmp_path / "p.bmp"), None)
    data = (tmp_path / "p.bmp").read_bytes()
    assert data == saved(im, "BMP")
    assert len(data) == 54 + 2104 * 400
    assert opened(data).tobytes_unpacked() == im.tobytes_unpacked()


# ---------------------------------------------------------------------------
# open and load

def test_header_answers_before_the_pixels_are_decoded():
    rows = bytes((1, 2, 3, 4, 5, 6, 0, 0))
    im = opened(bmp(2, 1, 24, rows))
    assert (im.format, im.mode, im.size) == ("BMP", "RGB", (2, 1))
    assert im.tobytes_unpacked() == bytes((3, 2, 1, 6, 5, 4))

    cut = opened(bmp(2, 2, 24, rows)[:-3])
    assert (cut.mode, cut.size) == ("RGB", (2, 2))
    with pytest.raises(OSError):
        cut.load()


def test_depths_and_orders():
    # 16 bits, 5-5-5: pixel 0x0001 is (0, 0, 8).
    assert opened(bmp(1, 1, 16, b"\x01\x00\0\0")).tobytes_unpacked() == bytes((0, 0, 8))
    # 5-6-5 masks after the header.
    im = opened(bmp(1, 1, 16, b"\x00\xF8\0\0", compression=3, masks=(0xF800, 0x07E0, 0x001F)))
    assert im.tobytes_unpacked() == bytes((255, 0, 0))
    # A negative height stores the top row first.
    rows = bytes((1, 1, 1, 0, 2, 2, 2, 0))
    assert opened(bmp(1, 2, 24, rows)).tobytes_unpacked() == bytes((2, 2, 2, 1, 1, 1))
    assert opened(bmp(1, -2, 24, rows)).tobytes_unpacked() == bytes((1, 1, 1, 2, 2, 2))
    # 1 bit with a black and white table is mode "1"; grey 8 bits are "L".
    one = opened(bmp(3, 1, 1, bytes((0xA0, 0, 0, 0)), table=((0, 0, 0), (255, 255, 255))))
    assert one.mode == "1"
    assert one.tobytes_unpacked() == bytes((255, 0, 255))
    grey = opened(bmp(2, 1, 8, bytes((7, 200, 0, 0)), table=[(i, i, i) for i in range(256)]))
    assert (grey.mode, grey.tobytes_unpacked()) == ("L", bytes((7, 200)))
    # Other tables are palettes.
    p = opened(bmp(2, 1, 4, bytes((0x10, 0, 0, 0)), table=((9, 9, 9), (200, 0, 0)), colours_used=2))
    assert (p.mode, p.tobytes_unpacked()) == ("P", bytes((1, 0)))


def test_run_length_files():
    # RLE8, bottom row first: row 0 = 1 1 1, row 1 = 2 3 0 (end of line pads).
    stream = bytes((3, 1, 0, 0, 1, 2, 1, 3, 0, 0))
    table = ((0, 0, 0), (10, 0, 0), (0, 20, 0), (0, 0, 30))
    im = opened(bmp(3, 2, 8, stream, table=table, compression=1, colours_used=4))
    assert (im.mode, im.size) == ("P", (3, 2))
    assert im.tobytes_unpacked() == bytes((2, 3, 0, 1, 1, 1))
    # RLE4 in a 4-bit file: nibbles alternate.
    im4 = opened(bmp(5, 1, 4, bytes((5, 0x12)), table=table, compression=2, colours_used=4))
    assert im4.tobytes_unpacked() == bytes((1, 2, 1, 2, 1))


@pytest.mark.parametrize("data", [
    bmp(1, 1, 8, b"", table=((1, 2, 3),) * 3)[:60],              # colour table cut short
    bmp(1, 1, 8, b"\0\0\0\0", colours_used=0xFFFFFFFF),             # a table of four billion entries
    bmp(2, 1, 4, b"\0\0\0\0", table=[(i, i, i) for i in range(16)]),  # a four-bit grey table
    bmp(16385, 1, 24, b""),
    bmp(1, 1, 24, b"\0" * 4, compression=5, header_size=124),       # embedded PNG
])
def test_headers_the_reader_refuses_do_not_open(data):
    with pytest.raises(ValueError) as info:
        opened(data)
    assert str(info.value) == "memory"


# ---------------------------------------------------------------------------
# ICO and CUR

def icon_dib(width, rows, pixels_bgra):
    """A 32-bit icon DIB: header (height doubled), rows bottom first, an empty AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * rows, 1, 32, 0, 0, 0, 0, 0, 0)
    mask = b"\0" * (((width + 31) // 32) * 4 * rows)
    return header + pixels_bgra + mask


def ico(kind, entries):
    """entries: (width byte, height byte, field 4, field 6, payload)."""
    out = struct.pack("<HHH", 0, kind, len(entries))
    offset = 6 + 16 * len(entries)
    for w, h, f4, f6, payload in entries:
        out += struct.pack("<BBBBHHII", w, h, 0, 0, f4, f6, len(payload), offset)
        offset += len(payload)
    return out + b"".join(e[4] for e in entries)


def test_icon_save_has_a_png_entry_at_offset_22():
    im = Image.frombytes("RGBA", (16, 16), bytes(range(256)) * 4)
    data = saved(im, "ICO")
    assert struct.unpack_from("<HHHBBBBHHII", data, 0) == (0, 1, 1, 16, 16, 0, 0, 0, 32, len(data) - 22, 22)
    assert data[22:30] == b"\x89PNG\r\n\x1a\n"
    back = opened(data)
    assert (back.format, back.mode, back.size) == ("ICO", "RGBA", (16, 16))
    assert back.tobytes_unpacked() == im.tobytes_unpacked()


def test_icon_larger_than_256_is_refused(tmp_path):
    with pytest.raises(OSError) as info:
        Image.new("RGB", (257, 10)).save(str(tmp_path / "x.ico"), None)
    assert str(info.value) == "invalid Ico dimensions: encode: ICO entries cannot exceed 256 by 256 pixels"
    assert os.listdir(tmp_path) == []


def test_the_largest_entry_opens_and_keeps_its_alpha():
    small = icon_dib(1, 1, bytes((1, 2, 3, 4)))
    large = icon_dib(2, 1, bytes((10, 20, 30, 40, 50, 60, 70, 80)))
    data = ico(1, [(16, 16, 1, 32, small), (0, 0, 1, 32, large), (32, 32, 1, 32, small)])
    im = opened(data)
    assert (im.format, im.mode, im.size) == ("ICO", "RGBA", (2, 1))
    assert im.tobytes_unpacked() == bytes((30, 20, 10, 40, 70, 60, 50, 80))


def test_cursor_entries_are_read_as_bmp():
    dib = struct.pack("<IiiHHIIiiII", 40, 1, 2, 1, 24, 0, 0, 0, 0, 0, 0) + bytes((9, 8, 7, 0)) + b"\0" * 4
    im = opened(ico(2, [(1, 1, 3, 4, dib)]))
    assert (im.format, im.mode, im.size) == ("ICO", "RGB", (1, 1))
    assert im.tobytes_unpacked() == bytes((7, 8, 9))
