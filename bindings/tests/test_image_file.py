"""Image file reading, writing and frames: Image.open from paths and file
objects, the open-argument checks, Image.save to paths and file objects,
verify, seek, tell and the Iterator class."""
import io
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import threading
import zlib

import pytest

import _core_parallel
from _core_parallel import Image, Iterator


# ---------------------------------------------------------------------------
# Fixtures made here: PNG files written chunk by chunk with Python's zlib, a
# one-pixel GIF, and images saved by the module itself.

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png_bytes(width, height, raw_rows, color_type=2, bit_depth=8, extra=b""):
    """A PNG of the given rows (each already prefixed by its filter byte)."""
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra +
            chunk(b"IDAT", zlib.compress(raw_rows)) + chunk(b"IEND", b""))


def rgb_png(width=3, height=2):
    rows = b"".join(b"\x00" + bytes(v for x in range(width) for v in (x * 40, y * 90, 7))
                    for y in range(height))
    return png_bytes(width, height, rows)


RGB_PIXELS = bytes(v for y in range(2) for x in range(3) for v in (x * 40, y * 90, 7))

GIF_1X1 = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
           b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


@pytest.fixture
def png_path(tmp_path):
    p = tmp_path / "small.png"
    p.write_bytes(rgb_png())
    return p


class Recorder:
    """A file object that records every attribute asked of it."""

    def __init__(self, data=b""):
        self.data = data
        self.calls = []

    def read(self, *args):
        self.calls.append(("read", args))
        return self.data

    def write(self, *args):
        self.calls.append(("write", args))
        return 12345

    def __getattr__(self, name):
        self.calls.append(("getattr", name))
        raise AttributeError(name)


# ---------------------------------------------------------------------------
# open: the mode and formats arguments

@pytest.mark.parametrize("mode, message", [
    ("rb", "bad mode 'rb'"),
    ("", "bad mode ''"),
    ("R", "bad mode 'R'"),
    (1, "bad mode 1"),
    (b"r", "bad mode b'r'"),
    (["r"], "bad mode ['r']"),
])
def test_open_bad_mode_is_checked_before_the_file(tmp_path, mode, message):
    missing = tmp_path / "does-not-exist.png"
    with pytest.raises(ValueError) as info:
        Image.open(str(missing), mode=mode)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        Image.validate_open_inputs(mode=mode)
    assert str(info.value) == message


def test_open_mode_r_and_none(png_path):
    for mode in ("r", None):
        im = Image.open(str(png_path), mode)
        assert im.size == (3, 2)


@pytest.mark.parametrize("formats", ["PNG", ["PNG", 1], ("PNG", None), {"PNG"}, 0, b"PNG"])
def test_formats_must_be_a_list_or_tuple_of_str(png_path, formats):
    with pytest.raises(TypeError) as info:
        Image.open(str(png_path), formats=formats)
    assert str(info.value) == "formats must be a list or tuple"
    with pytest.raises(TypeError, match="^formats must be a list or tuple$"):
        Image.validate_open_inputs(None, formats)


def test_mode_is_checked_before_formats():
    with pytest.raises(ValueError, match="^bad mode 'w'$"):
        Image.validate_open_inputs("w", "PNG")


@pytest.mark.parametrize("formats", [("PNG",), ["png"], ["Png", "JPEG"], ["apng"], ["gif", "PNG", "PNG"]])
def test_formats_accepting_png(png_path, formats):
    im = Image.open(str(png_path), formats=formats)
    assert im.format == "PNG"


def jpeg_bytes():
    out = io.BytesIO()
    Image.new("RGB", (8, 8), (10, 20, 30)).save(out, "jpeg")
    return out.getvalue()


@pytest.mark.parametrize("formats", [["PNG"], [], ["GIF", "BMP"], ("apng",)])
def test_formats_refusing_another_format(formats):
    with pytest.raises(ValueError) as info:
        Image.open(io.BytesIO(jpeg_bytes()), formats=formats)
    assert str(info.value) == "memory"
    assert not isinstance(info.value, OSError)


@pytest.mark.parametrize("formats", [None, ["jpeg"], ("PNG", "JFIF"), ["jpg"]])
def test_formats_accepting_jpeg(formats):
    im = Image.open(io.BytesIO(jpeg_bytes()), formats=formats)
    assert (im.format, im.size) == ("JPEG", (8, 8))


def test_formats_never_force_a_format():
    # A name filters what detection found; it never makes other data a PNG.
    with pytest.raises(ValueError, match="^memory$"):
        Image.open(io.BytesIO(GIF_1X1), formats=["PNG"])


def test_empty_formats_list_refuses_every_file(png_path):
    with pytest.raises(ValueError, match="^memory$"):
        Image.open(str(png_path), formats=[])


def test_unknown_format_name_fails_even_for_a_valid_file(png_path):
    for formats in (["xyz"], ["PNG", "xyz"], ("xyz", "qqq")):
        with pytest.raises(ValueError) as info:
            Image.open(str(png_path), formats=formats)
        assert str(info.value) == "Unsupported format: xyz"
        assert not isinstance(info.value, OSError)


def test_validate_open_inputs_returns_none():
    assert Image.validate_open_inputs() is None
    assert Image.validate_open_inputs("r", ("PNG", "gif")) is None
    assert Image.validate_open_inputs.__text_signature__ == "($cls, mode=None, formats=None)"


def test_validate_open_source():
    assert Image.validate_open_source(b"plain/path.png") is None
    assert Image.validate_open_source(b"\xff\xfe") is None  # no UTF-8 check here
    assert Image.validate_open_source("a\0b") is None       # only bytes are examined
    assert Image.validate_open_source(object()) is None
    with pytest.raises(ValueError, match="^embedded null byte$"):
        Image.validate_open_source(b"a\0b")
    assert Image.validate_open_source.__text_signature__ == "($cls, fp)"


# ---------------------------------------------------------------------------
# open: the data

@pytest.mark.parametrize("data", [b"", b"\x00" * 64, b"not an image at all", b"\x89PNG\r\n\x1a\n"])
def test_unrecognised_data_is_a_value_error_memory(data):
    with pytest.raises(ValueError) as info:
        Image.open(io.BytesIO(data))
    assert str(info.value) == "memory"
    assert type(info.value) is ValueError


def test_open_reports_header_without_decoding_and_decodes_when_needed(tmp_path):
    # A valid header over image data that is not a zlib stream: everything
    # the header tells works; the pixels fail when first asked for, and the
    # failure is the same on every later request.
    bad = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 5, 4, 8, 0, 0, 0, 0)) +
           chunk(b"IDAT", b"\x01\x02\x03 no zlib") + chunk(b"IEND", b""))
    im = Image.open(io.BytesIO(bad))
    assert (im.size, im.mode, im.format, im.width, im.height) == ((5, 4), "L", "PNG", 5, 4)
    assert repr(im) == "<Image size=5x4 mode=L format=PNG>"
    with pytest.raises(OSError) as first:
        im.load()
    copy = im.copy()
    with pytest.raises(Exception) as again:
        copy.tobytes_unpacked()
    assert type(again.value) is type(first.value)
    assert str(again.value) == str(first.value)


def test_open_reads_a_path_once(tmp_path):
    p = tmp_path / "gone.png"
    p.write_bytes(rgb_png())
    im = Image.open(str(p))
    p.unlink()  # the bytes were read whole at open
    assert im.tobytes_unpacked() == RGB_PIXELS


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlib", "pathlike"])
def test_open_path_forms(png_path, kind):
    class PathLike:
        def __fspath__(self):
            return str(png_path)

    fp = {"str": str(png_path), "bytes": os.fsencode(png_path), "pathlib": png_path,
          "pathlike": PathLike()}[kind]
    im = Image.open(fp)
    assert (im.size, im.mode, im.format) == ((3, 2), "RGB", "PNG")
    assert im.tobytes_unpacked() == RGB_PIXELS


def test_open_non_ascii_paths(tmp_path):
    p = tmp_path / "b\u00e9b\u00e9 \u00d7.png"
    p.write_bytes(rgb_png())
    assert Image.open(str(p)).size == (3, 2)
    assert Image.open(str(p).encode("utf-8")).size == (3, 2)


def test_open_str_with_undecodable_bytes(tmp_path):
    # A str carrying escaped undecodable bytes names the file with those bytes.
    raw = os.fsencode(tmp_path) + b"/x\xff.png"
    with open(raw, "wb") as f:
        f.write(rgb_png())
    assert Image.open(os.fsdecode(raw)).size == (3, 2)


def test_open_str_with_lone_surrogate_is_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        Image.open(str(tmp_path) + "/\ud800.png")
    assert info.value.filename == str(tmp_path) + "/\ud800.png"


@pytest.mark.parametrize("raw, message", [
    (b"a\0b.png", "embedded null byte"),
    (b"\xff", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"ab\x80cd", "invalid utf-8 sequence of 1 bytes from index 2"),
    (b"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"),
    (b"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"),
    (b"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"),
    (b"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"),
    (b"\xf0\x9f", "incomplete utf-8 byte sequence from index 0"),
    (b"abc\xc3", "incomplete utf-8 byte sequence from index 3"),
])
def test_bytes_path_checks(raw, message):
    with pytest.raises(ValueError) as info:
        Image.open(raw)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        Image.new("L", (1, 1)).save(raw, "png")
    assert str(info.value) == message


def test_open_missing_path(tmp_path):
    missing = str(tmp_path / "missing.png")
    with pytest.raises(FileNotFoundError) as info:
        Image.open(missing)
    e = info.value
    assert (e.errno, e.strerror, e.filename) == (2, "No such file or directory", missing)
    assert type(e.filename) is str

    with pytest.raises(FileNotFoundError) as info:
        Image.open(missing.encode())
    assert info.value.filename == missing.encode()
    assert type(info.value.filename) is bytes
    assert info.value.errno == 2

    with pytest.raises(FileNotFoundError) as info:
        Image.open(pathlib.Path(missing))
    assert info.value.filename == missing


def test_open_directory(tmp_path):
    with pytest.raises(IsADirectoryError) as info:
        Image.open(str(tmp_path))
    assert (info.value.errno, info.value.strerror, info.value.filename) == (21, "Is a directory", str(tmp_path))


def test_open_other_read_failures_are_os_errors(tmp_path):
    f = tmp_path / "plain"
    f.write_bytes(b"x")
    with pytest.raises(OSError) as info:
        Image.open(str(f) + "/below.png")
    assert type(info.value) is NotADirectoryError or type(info.value) is OSError
    assert str(info.value).endswith("(os error 20)")
    assert info.value.errno is None
    with pytest.raises(OSError) as info:
        Image.open(str(tmp_path) + "/a\0b")
    assert not isinstance(info.value, FileNotFoundError)


# ---------------------------------------------------------------------------
# open: file objects

def test_open_file_object_calls_read_once_and_nothing_else():
    rec = Recorder(rgb_png())
    im = Image.open(rec)
    assert rec.calls == [("read", ())]
    assert im.tobytes_unpacked() == RGB_PIXELS
    assert rec.calls == [("read", ())]


def test_open_bytesio_is_left_at_its_end():
    data = rgb_png()
    stream = io.BytesIO(data)
    assert Image.open(stream).format == "PNG"
    assert stream.tell() == len(data)


@pytest.mark.parametrize("result", [bytearray(rgb_png()), list(rgb_png()), memoryview(rgb_png())])
def test_read_may_return_any_byte_sequence(result):
    class F:
        def read(self):
            return result
    assert Image.open(F()).size == (3, 2)


def test_read_failures():
    with pytest.raises(AttributeError):
        Image.open(object())

    class Text:
        def read(self):
            return "\x89PNG"
    with pytest.raises(TypeError):
        Image.open(Text())

    class Broken(Exception):
        pass

    class Raising:
        def read(self):
            raise Broken("read failed")
    with pytest.raises(Broken, match="^read failed$"):
        Image.open(Raising())

    class BadItems:
        def read(self):
            return [1, 2, 300]
    with pytest.raises(OverflowError):
        Image.open(BadItems())


def test_bytearray_and_bytes_pathlike_are_file_objects():
    with pytest.raises(AttributeError):
        Image.open(bytearray(b"/tmp/x.png"))

    class BytesPath:
        def __fspath__(self):
            return b"/tmp/x.png"
    with pytest.raises(AttributeError):
        Image.open(BytesPath())


def test_open_argument_binding():
    with pytest.raises(TypeError, match=r"^Image.open\(\) missing 1 required positional argument: 'fp'$"):
        Image.open()
    assert Image.open.__text_signature__ == "($cls, fp, mode=None, formats=None)"


# ---------------------------------------------------------------------------
# save: choosing the format

def test_save_without_extension(tmp_path):
    im = Image.new("RGB", (2, 2))
    (tmp_path / "dir.d").mkdir()
    (tmp_path / "plain.png").write_bytes(b"")
    # "plain.png/.." is no directory (its parent is a file) and ends in "..".
    for name in ("noext", ".png", "dir.d/plain", "plain.png/.."):
        with pytest.raises(ValueError) as info:
            im.save(str(tmp_path / name), None)
        assert str(info.value) == "unknown file extension: "
    assert sorted(os.listdir(tmp_path)) == ["dir.d", "plain.png"]
    assert os.listdir(tmp_path / "dir.d") == []


def test_save_unknown_extension(tmp_path):
    im = Image.new("RGB", (2, 2))
    for name, ext in (("x.qqq", ".qqq"), ("x.png.txt", ".txt"), ("x.", ".")):
        with pytest.raises(ValueError) as info:
            im.save(str(tmp_path / name), None)
        assert str(info.value) == "unknown file extension: " + ext
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["two.dots.PNG", "x.png", "x.Png", "x.apng", ".hidden.png", "..x.png"])
def test_save_by_extension_writes_png(tmp_path, name):
    im = Image.new("RGB", (3, 2), (9, 8, 7))
    im.save(str(tmp_path / name), None)
    written = (tmp_path / name).read_bytes()
    assert written.startswith(b"\x89PNG\r\n\x1a\n")
    back = Image.open(str(tmp_path / name))
    assert back.tobytes_unpacked() == bytes((9, 8, 7)) * 6


def test_explicit_format_wins_over_the_extension(tmp_path):
    im = Image.new("RGB", (4, 4), (200, 10, 10))
    im.save(str(tmp_path / "x.png"), "jpeg")
    assert (tmp_path / "x.png").read_bytes()[:2] == b"\xff\xd8"
    im.save(str(tmp_path / "y.qqq"), "PnG")
    assert (tmp_path / "y.qqq").read_bytes()[:4] == b"\x89PNG"


def test_explicit_gif_on_a_png_path_gets_gif_data(tmp_path):
    Image.new("L", (2, 2)).save(str(tmp_path / "x.png"), "gif")
    assert (tmp_path / "x.png").read_bytes()[:6] == b"GIF87a"


def test_refused_encoding_writes_nothing(tmp_path):
    # GIF holds no grey with alpha: the encoder's refusal comes back as an
    # OSError, and nothing is written.
    with pytest.raises(OSError) as info:
        Image.new("LA", (2, 2)).save(str(tmp_path / "x.png"), "gif")
    assert str(info.value) == "unsupported Gif: encode: GIF cannot encode this image mode"
    assert os.listdir(tmp_path) == []


def test_unknown_explicit_format_is_a_key_error(tmp_path):
    for fmt in ("qqq", "PNG ", "", "x.png"):
        with pytest.raises(KeyError) as info:
            Image.new("L", (1, 1)).save(str(tmp_path / "x.png"), fmt)
        assert info.value.args == (fmt,)
    assert os.listdir(tmp_path) == []


def test_format_must_be_a_str(tmp_path):
    with pytest.raises(TypeError) as info:
        Image.new("L", (1, 1)).save(str(tmp_path / "x.png"), 1)
    assert info.value.__notes__ == ["while processing 'format'"]


def test_save_argument_binding():
    im = Image.new("L", (1, 1))
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'format'"):
        im.save(io.BytesIO())
    assert Image.save.__text_signature__ == "($self, fp, format)"


# ---------------------------------------------------------------------------
# save: mode refusals

@pytest.mark.parametrize("mode, fmt, message", [
    ("F", "png", "cannot write mode F as PNG"),
    ("F", "PNG", "cannot write mode F as PNG"),
    ("CMYK", "png", "cannot write mode CMYK as PNG"),
    ("CMYK", "bmp", "cannot write mode CMYK as BMP"),
    ("F", "Bmp", "cannot write mode F as BMP"),
    ("I", "bmp", "cannot write mode I as BMP"),
])
def test_modes_a_format_cannot_hold(tmp_path, mode, fmt, message):
    im = Image.new(mode, (2, 2))
    with pytest.raises(OSError) as info:
        im.save(str(tmp_path / "x.out"), fmt)
    assert str(info.value) == message
    assert type(info.value) is OSError
    with pytest.raises(OSError, match="^" + message + "$"):
        im.save(io.BytesIO(), fmt)


def test_mode_refusal_by_extension(tmp_path):
    with pytest.raises(OSError, match="^cannot write mode F as PNG$"):
        Image.new("F", (2, 2)).save(str(tmp_path / "x.PNG"), None)


def test_apng_name_skips_the_mode_check():
    # Only the exact name "PNG" is refused for mode F; "apng" reaches the
    # encoder, which writes the image's stored samples.
    out = io.BytesIO()
    Image.new("F", (2, 2)).save(out, "apng")
    assert out.getvalue().startswith(b"\x89PNG\r\n\x1a\n")


# ---------------------------------------------------------------------------
# save: paths

def test_save_to_bare_file_name_uses_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Image.new("L", (2, 1), 5).save("bare.png", None)
    assert Image.open(str(tmp_path / "bare.png")).tobytes_unpacked() == b"\x05\x05"
    Image.new("L", (1, 1), 6).save("./dotted.png", None)
    assert (tmp_path / "dotted.png").exists()


def test_save_under_missing_directory_fails_before_encoding(tmp_path):
    target = str(tmp_path / "no" / "such" / "x.png")
    # Neither the mode refusal nor the unknown format is reached.
    for im, fmt in ((Image.new("F", (1, 1)), None), (Image.new("L", (1, 1)), "qqq"),
                    (Image.new("L", (1, 1)), "png")):
        with pytest.raises(FileNotFoundError) as info:
            im.save(target, fmt)
        assert (info.value.errno, info.value.strerror, info.value.filename) == (
            2, "No such file or directory", target)
    with pytest.raises(FileNotFoundError):
        Image.new("L", (1, 1)).save(str(tmp_path / "no" / "noext"), None)


def test_save_onto_a_directory(tmp_path):
    d = tmp_path / "d.png"
    d.mkdir()
    with pytest.raises(IsADirectoryError) as info:
        Image.new("F", (1, 1)).save(str(d), "qqq")
    assert (info.value.errno, info.value.strerror, info.value.filename) == (21, "Is a directory", str(d))
    link = tmp_path / "link.png"
    link.symlink_to(d)
    with pytest.raises(IsADirectoryError):
        Image.new("L", (1, 1)).save(str(link), None)


def test_failed_save_leaves_the_existing_file(tmp_path):
    p = tmp_path / "keep.png"
    p.write_bytes(b"old content")
    for im, fmt in ((Image.new("F", (1, 1)), None), (Image.new("LA", (1, 1)), "gif"),
                    (Image.new("L", (1, 1)), "qqq")):
        with pytest.raises(Exception):
            im.save(str(p), fmt)
        assert p.read_bytes() == b"old content"
    Image.new("L", (1, 1)).save(str(p), None)
    assert p.read_bytes().startswith(b"\x89PNG")


def test_save_write_failure_is_an_os_error(tmp_path):
    f = tmp_path / "plain"
    f.write_bytes(b"")
    with pytest.raises(OSError) as info:
        Image.new("L", (1, 1)).save(str(f) + "/x.png", None)
    assert str(info.value).endswith("(os error 20)")


@pytest.mark.parametrize("kind", ["bytes", "pathlib"])
def test_save_path_forms(tmp_path, kind):
    target = tmp_path / "out.png"
    fp = os.fsencode(target) if kind == "bytes" else target
    Image.new("RGB", (1, 1), (1, 2, 3)).save(fp, None)
    assert Image.open(str(target)).tobytes_unpacked() == b"\x01\x02\x03"


# ---------------------------------------------------------------------------
# save: file objects

def test_save_to_file_object_needs_a_format():
    rec = Recorder()
    with pytest.raises(ValueError) as info:
        Image.new("L", (1, 1)).save(rec, None)
    assert str(info.value) == "unknown file extension: "
    assert rec.calls == []


def test_save_to_file_object_makes_one_write():
    rec = Recorder()
    assert Image.new("RGB", (3, 2), (1, 2, 3)).save(rec, "png") is None
    assert len(rec.calls) == 1
    name, args = rec.calls[0]
    assert name == "write" and len(args) == 1 and type(args[0]) is bytes
    assert Image.open(io.BytesIO(args[0])).tobytes_unpacked() == b"\x01\x02\x03" * 6


def test_save_write_exceptions_propagate():
    class Full(Exception):
        pass

    class F:
        def write(self, data):
            raise Full("no room")
    with pytest.raises(Full, match="^no room$"):
        Image.new("L", (1, 1)).save(F(), "png")
    with pytest.raises(AttributeError):
        Image.new("L", (1, 1)).save(object(), "png")


def test_save_holds_an_exclusive_borrow_while_writing():
    im = Image.new("L", (1, 1))
    seen = []

    class F:
        def write(self, data):
            for probe in (lambda: im.mode, lambda: im.tell(), lambda: im.copy()):
                try:
                    probe()
                except RuntimeError as e:
                    seen.append(str(e))
    im.save(F(), "png")
    assert seen == ["Already borrowed", "Already mutably borrowed", "Already mutably borrowed"]
    assert im.mode == "L"  # given back


# ---------------------------------------------------------------------------
# save: the file handed to streams, for formats whose length is known only
# once written

def _noise(w, h):
    """An RGB image of noise: its PNG file is about as long as its pixels."""
    state = 77
    out = bytearray(w * h * 3)
    for i in range(len(out)):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = state >> 23
    return Image.frombytes("RGB", (w, h), bytes(out))


def _traced_peak(call):
    import tracemalloc
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


STREAMS = [
    ("FileIO", lambda path: open(path, "wb", buffering=0)),
    ("BufferedWriter", lambda path: open(path, "wb")),
    ("BufferedRandom", lambda path: open(path, "w+b")),
]


# The streams of io that copy what they are given (or hand it to the
# system) get a view of the encoder's own buffer: the file is not copied
# into a bytes object first, so the interpreter's memory never holds it.
@pytest.mark.parametrize("name, make", STREAMS)
def test_save_to_a_stream_of_io_makes_no_copy_of_the_file(tmp_path, name, make):
    im = _noise(700, 500)
    im.save(str(tmp_path / "ref.png"), None)
    expect = (tmp_path / "ref.png").read_bytes()
    assert len(expect) > 1_000_000
    path = str(tmp_path / ("out-" + name))
    with make(path) as f:
        assert type(f).__name__ == name
        peak = _traced_peak(lambda: im.save(f, "png"))
    assert (tmp_path / ("out-" + name)).read_bytes() == expect
    assert peak < len(expect) // 4, peak


def test_save_into_a_used_bytesio_copies_the_file_once(tmp_path):
    im = _noise(700, 500)
    im.save(str(tmp_path / "ref.png"), None)
    expect = (tmp_path / "ref.png").read_bytes()
    out = io.BytesIO(b"head")
    out.seek(4)
    peak = _traced_peak(lambda: im.save(out, "png"))
    assert out.getvalue() == b"head" + expect
    # The object's own buffer, and no bytes object of the file beside it.
    assert peak < len(expect) * 3 // 2, peak


SAVE_PEAK = textwrap.dedent("""
    import io, os, random, sys, threading
    from _core_parallel import Image
    w, h = 2400, 1600
    im = Image.frombytes("RGB", (w, h), random.Random(5).randbytes(w * h * 3)).copy()
    im.load()
    page = os.sysconf("SC_PAGE_SIZE")
    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page
    class Keep:
        def write(self, data):
            self.data = data
    target = {"bytesio": io.BytesIO, "writer": Keep, "stream": lambda: open(sys.argv[1], "wb", buffering=0)}[
        sys.argv[2]]()
    # The resident set, sampled while the save runs (it releases the lock).
    before, peak, done = resident(), [0], threading.Event()
    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], resident())
    watcher = threading.Thread(target=watch)
    watcher.start()
    im.save(target, "tiff")
    done.set()
    watcher.join()
    size = len(target.getvalue()) if isinstance(target, io.BytesIO) else len(getattr(target, "data", b""))
    print(peak[0] - before, size)
""")


def _save_peak(tmp_path, target):
    # Large blocks of the interpreter's heap mapped and unmapped on their
    # own, so that a new object's pages are fresh ones, as in a new process.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), MALLOC_MMAP_THRESHOLD_="1048576")
    r = subprocess.run([sys.executable, "-c", SAVE_PEAK, str(tmp_path / "peak.tif"), target],
                       capture_output=True, text=True, env=env, check=True)
    peak, size = map(int, r.stdout.split())
    return peak, size


# A bytes object made of the file (for an empty io.BytesIO, which takes it
# as its buffer, and for writers of other kinds, which may keep it) is
# filled while the file's own pages are given back: the save's peak is
# about a stream's, not one file higher. (An uncompressed TIFF: the writer
# needs nothing but the file, so the file is most of the save's peak.)
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident set from /proc")
def test_a_bytes_object_of_the_file_is_not_held_beside_the_file(tmp_path):
    # The encoder's buffer holds the whole file while a stream is written, so
    # a stream peak below half the file means the watcher thread was not run
    # during that save (a busy machine): measure it again.
    for _ in range(5):
        stream, _ = _save_peak(tmp_path, "stream")
        length = (tmp_path / "peak.tif").stat().st_size
        if stream >= length // 2:
            break
    assert length > 10_000_000
    assert stream >= length // 2, ("the stream save was never sampled", stream, length)
    for target in ("bytesio", "writer"):
        peak, size = _save_peak(tmp_path, target)
        assert size == length
        assert peak - stream < length // 2, (target, peak, stream, length)


# Every state an io.BytesIO can be in: the file lands where a write of the
# same bytes would put it, and the object behaves as after that write.
@pytest.mark.parametrize("content, position", [(b"", 0), (b"abcdef", 0), (b"abc", 3), (b"", 5), (b"xyz", 1)])
def test_save_into_a_bytesio_is_the_write_of_the_png(tmp_path, content, position):
    im = _noise(40, 30)
    im.save(str(tmp_path / "ref.png"), None)
    file = (tmp_path / "ref.png").read_bytes()

    def at(content, position):
        f = io.BytesIO(content)
        f.seek(position)
        return f
    expect = at(content, position)
    expect.write(file)
    out = at(content, position)
    assert im.save(out, "png") is None
    assert (out.getvalue(), out.tell()) == (expect.getvalue(), expect.tell())
    # Bytes taken out before later writes keep their value.
    first = out.getvalue()
    before = bytes(first)
    for f in (out, expect):
        f.write(b"tail")
        f.seek(1)
        f.write(b"Q")
    assert out.getvalue() == expect.getvalue()
    assert first == before


def test_save_to_a_stream_fails_as_its_write_would(tmp_path):
    im = _noise(20, 10)
    data = io.BytesIO()
    im.save(data, "png")
    closed_file = open(str(tmp_path / "c.png"), "wb")
    closed_file.close()
    raw_closed = open(str(tmp_path / "r.png"), "wb", buffering=0)
    raw_closed.close()
    read_only = open(str(tmp_path / "c.png"), "rb")
    closed_bytesio = io.BytesIO(b"x")
    closed_bytesio.close()
    exported = io.BytesIO(b"x")
    view = exported.getbuffer()
    try:
        for target in (closed_file, raw_closed, read_only, closed_bytesio, exported):
            with pytest.raises(Exception) as ours:
                im.save(target, "png")
            with pytest.raises(Exception) as theirs:
                target.write(data.getvalue())
            assert (type(ours.value), str(ours.value)) == (type(theirs.value), str(theirs.value))
    finally:
        view.release()
        read_only.close()
    assert exported.getvalue() == b"x"


# Writers other than the streams of io, and streams whose `write` is not
# their type's own, are handed a bytes object of the whole file once; they
# may keep it.
def test_other_writers_get_a_bytes_object_they_may_keep(tmp_path):
    im = _noise(300, 200)
    im.save(str(tmp_path / "ref.png"), None)
    expect = (tmp_path / "ref.png").read_bytes()

    class Keep:
        def write(self, data):
            calls.append(data)

    class SubFile(io.FileIO):
        def write(self, data):
            calls.append(data)
            return len(data)

    replaced = open(str(tmp_path / "replaced.png"), "wb")
    replaced.write = lambda data: calls.append(data)
    targets = (Keep(), SubFile(str(tmp_path / "sub.png"), "wb"), replaced)
    for target in targets:
        calls = []
        im.save(target, "png")
        assert len(calls) == 1 and type(calls[0]) is bytes and calls[0] == expect
    for target in targets[1:]:
        target.close()
    assert (tmp_path / "replaced.png").read_bytes() == b""


def test_a_buffered_stream_over_a_raw_stream_of_our_own(tmp_path):
    class Raw(io.RawIOBase):
        def __init__(self):
            self.parts = []

        def writable(self):
            return True

        def write(self, b):
            self.parts.append(bytes(b))
            return len(b)

    im = _noise(300, 200)
    im.save(str(tmp_path / "ref.png"), None)
    raw = Raw()
    with io.BufferedWriter(raw) as f:
        im.save(f, "png")
        f.flush()
        assert b"".join(raw.parts) == (tmp_path / "ref.png").read_bytes()


# ---------------------------------------------------------------------------
# Round trips

ROUND_TRIP_IMAGES = [
    ("L", lambda: Image.frombytes("L", (3, 2), bytes(range(0, 60, 10)))),
    ("LA", lambda: Image.frombytes("LA", (2, 2), bytes(range(8)))),
    ("RGB", lambda: Image.frombytes("RGB", (2, 3), bytes(range(0, 180, 10)))),
    ("RGBA", lambda: Image.frombytes("RGBA", (2, 2), bytes(range(0, 160, 10)))),
]


@pytest.mark.parametrize("mode, make", ROUND_TRIP_IMAGES)
@pytest.mark.parametrize("route", ["path", "file object"])
def test_png_round_trip(tmp_path, mode, make, route):
    im = make()
    if route == "path":
        im.save(str(tmp_path / "rt.png"), None)
        back = Image.open(str(tmp_path / "rt.png"))
    else:
        out = io.BytesIO()
        im.save(out, "png")
        back = Image.open(io.BytesIO(out.getvalue()))
    assert (back.format, back.mode, back.size) == ("PNG", mode, im.size)
    assert back.tobytes_unpacked() == im.tobytes_unpacked()
    back.verify()


def test_palette_png_round_trip(tmp_path):
    im = Image.new("P", (3, 1), 0)
    im.save(str(tmp_path / "p.png"), None)
    back = Image.open(str(tmp_path / "p.png"))
    assert (back.mode, back.size) == ("P", (3, 1))
    assert back.tobytes_unpacked() == b"\x00\x00\x00"


@pytest.mark.parametrize("route", ["path", "file object"])
def test_jpeg_round_trip(tmp_path, route):
    im = Image.new("RGB", (16, 8), (200, 100, 50))
    if route == "path":
        im.save(str(tmp_path / "rt.jpg"), None)
        back = Image.open(str(tmp_path / "rt.jpg"))
    else:
        out = io.BytesIO()
        im.save(out, "JFIF")
        back = Image.open(io.BytesIO(out.getvalue()))
    assert (back.format, back.mode, back.size) == ("JPEG", "RGB", (16, 8))
    data = back.tobytes_unpacked()
    assert len(data) == 16 * 8 * 3
    for i, want in enumerate((200, 100, 50) * (16 * 8)):
        assert abs(data[i] - want) <= 4
    back.verify()


def test_saving_an_opened_file_again(png_path, tmp_path):
    im = Image.open(str(png_path))
    im.save(str(tmp_path / "again.png"), None)
    assert Image.open(str(tmp_path / "again.png")).tobytes_unpacked() == RGB_PIXELS
    assert im.format == "PNG"  # the receiver is not changed


# ---------------------------------------------------------------------------
# verify

def test_verify_new_copied_and_lazy_images():
    im = Image.new("RGB", (4, 4), (1, 2, 3))
    assert im.verify() is None
    assert im.copy().verify() is None
    assert im.resize((2, 2)).verify() is None
    assert Image.new("P", (2, 2), 1).verify() is None


def test_verify_opened_file(png_path):
    im = Image.open(str(png_path))
    assert im.verify() is None
    assert im.verify() is None


def corrupt_png():
    data = bytearray(rgb_png())
    idat = data.index(b"IDAT")
    data[idat + 6] ^= 0xFF  # inside the chunk: its CRC no longer matches
    return bytes(data)


def test_verify_reports_a_corrupt_chunk_and_keeps_the_result():
    im = Image.open(io.BytesIO(corrupt_png()))
    with pytest.raises(OSError) as first:
        im.verify()
    assert type(first.value) is OSError
    assert "CRC" in str(first.value)
    for other in (im, im.copy(), im._clone_handle()):
        with pytest.raises(OSError) as again:
            other.verify()
        assert str(again.value) == str(first.value)


def test_verify_missing_end_chunk():
    data = rgb_png()
    truncated = data[:data.index(b"IEND") - 4]
    with pytest.raises(OSError):
        Image.open(io.BytesIO(truncated)).verify()


def test_verify_is_refused_while_exclusively_borrowed():
    im = Image.new("L", (1, 1))
    seen = []

    class F:
        def write(self, data):
            try:
                im.verify()
            except RuntimeError as e:
                seen.append(str(e))
    im.save(F(), "png")
    assert seen == ["Already mutably borrowed"]


# ---------------------------------------------------------------------------
# seek and tell

def test_seek_and_tell(png_path):
    for im in (Image.new("L", (2, 2)), Image.open(str(png_path))):
        assert im.seek(0) is None
        assert im.tell() == 0
        for frame in (1, 2, 4294967295):
            with pytest.raises(EOFError) as info:
                im.seek(frame)
            assert str(info.value) == "no more images in file"
        assert im.tell() == 0
        assert im.size == (2, 2) or im.size == (3, 2)


@pytest.mark.parametrize("frame, exc, message", [
    (4294967296, OverflowError, "out of range integral type conversion attempted"),
    (2**70, OverflowError, "out of range integral type conversion attempted"),
    (-1, OverflowError, None),
    (1.0, TypeError, None),
    ("0", TypeError, None),
])
def test_seek_frame_conversion(frame, exc, message):
    im = Image.new("L", (1, 1))
    with pytest.raises(exc) as info:
        im.seek(frame)
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'frame'"]


def test_seek_borrows_exclusively_tell_shares():
    im = Image.new("L", (1, 1))
    seen = []

    class F:
        def write(self, data):
            for call in (lambda: im.seek(0), lambda: im.seek(1), lambda: im.tell()):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
    im.save(F(), "png")
    assert seen == ["Already borrowed", "Already borrowed", "Already mutably borrowed"]


# ---------------------------------------------------------------------------
# Iterator

def test_iterator_class_shape():
    names = _core_parallel.__all__
    assert names.index("Iterator") > names.index("GpuBatchError")
    assert Iterator.__module__ == "builtins"
    assert Iterator.__text_signature__ == "(im)"
    assert "image-sequence iterator" in Iterator.__doc__
    with pytest.raises(TypeError):
        class Sub(Iterator):
            pass


def test_iterator_over_an_image_yields_it_once():
    im = Image.new("RGB", (1, 1))
    it = Iterator(im)
    assert iter(it) is it
    assert next(it) is im
    with pytest.raises(StopIteration) as info:
        next(it)
    assert info.value.args == ("end of sequence",)
    with pytest.raises(StopIteration):
        next(it)
    assert list(Iterator(im)) == [im]


class Frames:
    """An object with `count` frames that records every frame it is asked for."""

    def __init__(self, count, **attrs):
        self.count = count
        self.asked = []
        self.__dict__.update(attrs)

    def seek(self, frame):
        self.asked.append(frame)
        if frame >= self.count:
            raise EOFError("end")
        return "ignored"


def test_iterator_walks_frames_from_min_frame():
    f = Frames(5, _min_frame=2)
    assert list(Iterator(f)) == [f, f, f]
    assert f.asked == [2, 3, 4, 5]

    g = Frames(2)
    assert [x is g for x in Iterator(g)] == [True, True]
    assert g.asked == [0, 1, 2]


def test_iterator_stays_exhausted_while_seek_raises_eof():
    f = Frames(1)
    it = Iterator(f)
    assert next(it) is f
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert f.asked == [0, 1, 1, 1]
    f.count = 5  # seek stops raising: the iteration goes on from there
    assert next(it) is f
    assert f.asked[-1] == 1


def test_iterator_eof_subclass_ends_other_errors_propagate():
    class MyEOF(EOFError):
        pass

    class Obj:
        def __init__(self):
            self.asked = []
            self.error = ValueError("bad frame")

        def seek(self, frame):
            self.asked.append(frame)
            raise self.error

    o = Obj()
    it = Iterator(o)
    with pytest.raises(ValueError, match="^bad frame$"):
        next(it)
    with pytest.raises(ValueError):
        next(it)
    assert o.asked == [0, 0]  # position unchanged
    o.error = MyEOF()
    with pytest.raises(StopIteration):
        next(it)


def test_iterator_needs_seek():
    for obj in (object(), 1, "text", b"x"):
        with pytest.raises(AttributeError) as info:
            Iterator(obj)
        assert str(info.value) == "im must have seek method"

    class Odd:
        def __getattr__(self, name):
            raise ZeroDivisionError(name)
    with pytest.raises(ZeroDivisionError):
        Iterator(Odd())

    class BadMin:
        def seek(self, frame):
            pass

        @property
        def _min_frame(self):
            raise KeyError("min")
    with pytest.raises(KeyError):
        Iterator(BadMin())

    with pytest.raises(TypeError):
        Iterator()


@pytest.mark.parametrize("min_frame, exc", [(-1, OverflowError), (2**32, OverflowError), ("2", TypeError)])
def test_iterator_min_frame_conversion(min_frame, exc):
    with pytest.raises(exc):
        Iterator(Frames(1, _min_frame=min_frame))


def test_iterator_position_saturates():
    f = Frames(2**40, _min_frame=2**32 - 2)
    it = Iterator(f)
    for _ in range(4):
        next(it)
    assert f.asked == [2**32 - 2, 2**32 - 1, 2**32 - 1, 2**32 - 1]


def test_iterator_seek_is_looked_up_at_every_step():
    f = Frames(3)
    it = Iterator(f)
    next(it)
    f.seek = lambda frame: (_ for _ in ()).throw(EOFError())
    with pytest.raises(StopIteration):
        next(it)


def test_iterator_reentrant_step_is_already_borrowed():
    seen = []

    class Reentrant:
        def seek(self, frame):
            try:
                next(self.it)
            except RuntimeError as e:
                seen.append(str(e))

    r = Reentrant()
    r.it = Iterator(r)
    assert next(r.it) is r
    assert seen == ["Already borrowed"]


def test_iterator_belongs_to_its_thread():
    it = Iterator(Image.new("L", (1, 1)))
    errors = []

    def other():
        for step in (lambda: next(it), lambda: iter(it)):
            try:
                step()
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert errors == ["_core::PyImageSequenceIterator is unsendable, but sent to another thread"] * 2
    assert next(it) is not None  # still usable on its own thread


def test_iterator_dropped_on_another_thread_is_reported():
    reports = []
    old = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        holder = [Iterator(Image.new("L", (1, 1)))]
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
    finally:
        sys.unraisablehook = old
    assert len(reports) == 1
    assert type(reports[0].exc_value) is RuntimeError
    assert str(reports[0].exc_value) == (
        "_core::PyImageSequenceIterator is unsendable, but is being dropped on another thread")


# ---------------------------------------------------------------------------
# Threads and the interpreter lock

def test_two_threads_open_and_load_at_once(tmp_path):
    paths = []
    for i, size in enumerate(((300, 200), (200, 300))):
        p = tmp_path / f"t{i}.png"
        Image.new("RGB", size, (i, 2 * i, 3 * i)).save(str(p), None)
        paths.append(p)
    barrier = threading.Barrier(2)
    results = [None, None]

    def work(i):
        barrier.wait()
        for _ in range(5):
            im = Image.open(str(paths[i]))
            im.load()
            results[i] = (im.size, im.tobytes_unpacked()[:3])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [((300, 200), b"\x00\x00\x00"), ((200, 300), b"\x01\x02\x03")]


LOCK_RELEASE_CHECK = textwrap.dedent(r'''
    import os, sys, tempfile, threading
    from _core_parallel import Image

    # A named pipe blocks its reader until a writer comes and the other way
    # round. If open or save kept the interpreter lock while they wait in the
    # operating system, this thread could never run to serve the other end.
    d = tempfile.mkdtemp()
    fifo = os.path.join(d, "pipe.png")
    os.mkfifo(fifo)
    data = {}
    Image.new("RGB", (2, 2), (5, 6, 7)).save(os.path.join(d, "src.png"), None)
    with open(os.path.join(d, "src.png"), "rb") as f:
        png = f.read()

    t = threading.Thread(target=lambda: data.setdefault("opened", Image.open(fifo)))
    t.start()
    with open(fifo, "wb") as w:
        w.write(png)
    t.join()
    assert data["opened"].tobytes_unpacked() == bytes((5, 6, 7)) * 4

    t = threading.Thread(target=lambda: Image.new("L", (3, 1), 9).save(fifo, None))
    t.start()
    with open(fifo, "rb") as r:
        written = r.read()
    t.join()
    assert written.startswith(b"\x89PNG")
    print("ok")
''')


def test_file_work_releases_the_interpreter_lock():
    env_path = ":".join(p for p in sys.path if p)
    result = subprocess.run([sys.executable, "-c", LOCK_RELEASE_CHECK], capture_output=True, text=True,
                            env={"PYTHONPATH": env_path}, timeout=60)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "ok"
