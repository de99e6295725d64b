"""The Image class: construction, __repr__, properties, new, frombytes, the
record-level methods, metadata and compatibility info, and the borrow rules."""
import gc
import struct
import sys
import threading
import time
import weakref

import pytest

import _core_parallel
from _core_parallel import Image


def pixels(im):
    return im.tobytes_unpacked()


# ---------------------------------------------------------------------------
# The class

def test_class_shape():
    assert Image.__module__ == "builtins"
    assert Image.__name__ == Image.__qualname__ == "Image"
    assert Image.__text_signature__ == "()"
    assert _core_parallel.__all__[:2] == ["DecompressionBombError", "Image"]
    assert _core_parallel.Image is Image
    with pytest.raises(TypeError):
        class X(Image):
            pass
    with pytest.raises(AttributeError):
        Image().__dict__
    with pytest.raises(TypeError):
        weakref.ref(Image())


def test_text_signatures():
    assert Image.new.__text_signature__ == "($cls, mode, size, color=None)"
    assert Image.frombytes.__text_signature__ == '(mode, size, data, decoder_name="raw")'
    assert Image.copy.__text_signature__ == "($self)"
    assert Image.converted_compatibility_info.__text_signature__ == "($self, target_mode)"
    assert Image.tobytes_encoded.__text_signature__ == "($self, mode, encoder_name, args)"


def test_default_image():
    im = Image()
    assert im.size == (1, 1)
    assert (im.width, im.height) == (1, 1)
    assert im.mode == "RGB"
    assert im.format is None
    assert repr(im) == "<Image size=1x1 mode=RGB format=Unknown>"
    assert pixels(im) == b"\x00\x00\x00"
    with pytest.raises(TypeError):
        Image(1)
    with pytest.raises(TypeError):
        Image(mode="L")


def test_properties_are_read_only():
    im = Image()
    for name in ("size", "width", "height", "mode", "format"):
        with pytest.raises(AttributeError):
            setattr(im, name, None)


# ---------------------------------------------------------------------------
# Image.new

@pytest.mark.parametrize("mode, color, expected", [
    ("L", 300, b"\x00"),
    ("L", 1.5, b"\x00"),
    ("L", 7, b"\x07"),
    ("L", True, b"\x01"),
    ("L", (9,), b"\x09"),
    ("L", [1, 2, 3], b"\x00"),
    ("1", 255, b"\xff"),
    ("F", 2, struct.pack("<f", 2.0)),
    ("F", 0.25, struct.pack("<f", 0.25)),
    ("I", -5, struct.pack("<i", -5)),
    ("I", 2**31 - 1, struct.pack("<i", 2**31 - 1)),
    ("I;16", 70000, struct.pack("<H", 4464)),
    ("I;16B", 258, b"\x01\x02"),
    ("LA", 128, b"\x80\x00"),
    ("LA", (128, 200), b"\x80\xc8"),
    ("RGB", (1, 2, 3), b"\x01\x02\x03"),
    ("RGB", (1, 2, 3, 4), b"\x01\x02\x03"),
    ("RGB", (5, 6), b"\x05\x05\x05"),
    ("RGBA", (1, 2, 3), b"\x01\x02\x03\xff"),
    ("RGBA", "#10203040", b"\x10\x20\x30\x40"),
    ("RGB", "red", b"\xff\x00\x00"),
    ("RGB", "RGB(10, 20, 30)", b"\x0a\x14\x1e"),
    ("CMYK", (1, 2, 3, 4), b"\x01\x02\x03\x04"),
    ("LAB", (50, 0, 255), b"\x32\x80\x7f"),
    ("RGB", None, b"\x00\x00\x00"),
    ("RGB", (1, 2, 3, 4, 5), b"\x00\x00\x00"),
    ("RGB", (1, 2, 300), b"\x00\x00\x00"),
])
def test_new_colours(mode, color, expected):
    im = Image.new(mode, (1, 1), color)
    assert im.mode == mode
    assert pixels(im) == expected


def test_new_sizes_and_fill():
    im = Image.new("RGB", (0, 0))
    assert im.size == (0, 0)
    assert pixels(im) == b""
    im = Image.new("L", (3, 2), 9)
    assert im.size == (3, 2) and (im.width, im.height) == (3, 2)
    assert pixels(im) == b"\x09" * 6
    assert Image.new(size=(1, 1), mode="L").mode == "L"


def test_new_palette_images():
    im = Image.new("P", (2, 2))
    assert im.mode == "P"
    assert pixels(im) == b"\x00" * 4
    assert Image.new("P", (2, 2), None).tobytes_unpacked() == b"\x00" * 4
    assert pixels(Image.new("P", (2, 2), 5)) == b"\x05" * 4
    for colour in ((10, 20, 30), (10, 20, 30, 255), "#0a141e"):
        im = Image.new("P", (2, 2), colour)
        assert pixels(im) == b"\x00" * 4
    with pytest.raises(ValueError) as info:
        Image.new("P", (2, 2), (10, 20, 30, 254))
    assert str(info.value) == "cannot add non-opaque RGBA color to RGB palette"
    with pytest.raises(TypeError) as info:
        Image.new("P", (2, 2), (1, 2))
    assert str(info.value) == "color must be int or single-element tuple"


@pytest.mark.parametrize("mode, color, exc, message", [
    ("L", (1, 2, 3), TypeError, "color must be int or single-element tuple"),
    ("1", (1, 2, 3), TypeError, "color must be int or single-element tuple"),
    ("I;16", (1, 2, 3), TypeError, "color must be int or single-element tuple"),
    ("I", (1, 2, 3), TypeError, "color must be int or single-element tuple"),
    ("F", (1, 2, 3), TypeError, "must be real number, not tuple"),
    ("XYZ", None, ValueError, "unrecognized image mode"),
    ("rgb", 0, ValueError, "unrecognized image mode"),
    ("", None, ValueError, "unrecognized image mode"),
    ("RGB", "NoSuchColour", ValueError, "unknown color specifier: 'nosuchcolour'"),
    ("RGB", " red", ValueError, "unknown color specifier: ' red'"),
    ("RGB", "x" * 101, ValueError, "color specifier is too long"),
])
def test_new_errors(mode, color, exc, message):
    with pytest.raises(exc) as info:
        Image.new(mode, (1, 1), color)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_new_argument_errors():
    with pytest.raises(TypeError) as info:
        Image.new("L")
    assert str(info.value) == "Image.new() missing 1 required positional argument: 'size'"
    with pytest.raises(TypeError) as info:
        Image.new("L", (1, 1), colour=1)
    assert str(info.value) == "Image.new() got an unexpected keyword argument 'colour'"
    with pytest.raises(TypeError) as info:
        Image.new("L", (1, 1), mode="L")
    assert str(info.value) == "Image.new() got multiple values for argument 'mode'"
    for bad_size in ((1,), (1, 2, 3), [1, 1], (-1, 1), (1, 2**32), (1.0, 1), "ab"):
        with pytest.raises((TypeError, OverflowError, ValueError)) as info:
            Image.new("L", bad_size)
        assert info.value.__notes__ == ["while processing 'size'"]
    with pytest.raises(TypeError) as info:
        Image.new(1, (1, 1))
    assert info.value.__notes__ == ["while processing 'mode'"]


def test_new_checks_the_pixel_limit():
    with pytest.raises(ValueError) as info:
        Image.new("L", (2**32 - 1, 2**32 - 1))
    assert "exceeds MAX_PIXELS" in str(info.value)
    with pytest.raises(ValueError):
        Image.new("P", (2**20, 2**20), 3)


# ---------------------------------------------------------------------------
# Image.frombytes

def test_frombytes_modes():
    im = Image.frombytes("L", (2, 2), b"\x00\x01\x02\x03\x04")
    assert pixels(im) == b"\x00\x01\x02\x03"
    im = Image.frombytes("RGB", (1, 1), bytearray(b"\x01\x02\x03"))
    assert pixels(im) == b"\x01\x02\x03"
    im = Image.frombytes("LA", (1, 1), [7, 8])
    assert pixels(im) == b"\x07\x08"
    im = Image.frombytes("I;16B", (1, 1), b"\x01\x02")
    assert im.mode == "I;16B"
    assert im.tobytes_encoded("I;16", "raw", ()) == b"\x02\x01"
    im = Image.frombytes("1", (10, 2), b"\x80\x40\xff\xc0")
    assert pixels(im) == b"\xff" + b"\x00" * 8 + b"\xff" + b"\xff" * 10
    im = Image.frombytes("P", (2, 2), b"\x00\x01\x02\x03")
    assert im.mode == "P" and pixels(im) == b"\x00\x01\x02\x03"
    im = Image.frombytes("L", (0, 5), b"")
    assert im.size == (0, 5)
    im = Image.frombytes(mode="L", size=(1, 1), data=b"\x05", decoder_name="raw")
    assert pixels(im) == b"\x05"


def test_frombytes_bytearray_subclass_and_memory_kept():
    class Buf(bytearray):
        pass
    im = Image.frombytes("L", (2, 1), Buf(b"\x09\x08"))
    data = bytes(b"\x01\x02")
    im2 = Image.frombytes("L", (2, 1), data)
    del data
    gc.collect()
    assert pixels(im) == b"\x09\x08"
    assert pixels(im2) == b"\x01\x02"


def test_frombytes_errors():
    with pytest.raises(ValueError) as info:
        Image.frombytes("L", (2, 2), b"\x00\x01\x02")
    assert str(info.value) == "not enough image data"
    with pytest.raises(OSError) as info:
        Image.frombytes("L", (1, 1), b"\x00", "zip")
    assert str(info.value) == "decoder zip not available"
    with pytest.raises(ValueError) as info:
        Image.frombytes("XYZ", (1, 1), b"\x00")
    assert str(info.value) == "unrecognized image mode"
    with pytest.raises(TypeError) as info:
        Image.frombytes("L", (2, 2), "abcd")
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(OverflowError) as info:
        Image.frombytes("L", (1, 1), [256])
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError) as info:
        Image.frombytes("L", (1, 1), b"\x00", 5)
    assert info.value.__notes__ == ["while processing 'decoder_name'"]
    with pytest.raises(ValueError) as info:
        Image.frombytes("1", (65536, 4097), bytes(8192 * 4097))
    assert "exceeds MAX_PIXELS" in str(info.value)
    with pytest.raises(ValueError) as info:
        Image.frombytes("RGBA", (2**32 - 1, 2**32 - 1), b"")
    assert str(info.value) == "image buffer size overflow"


# ---------------------------------------------------------------------------
# Record-level methods

def test_copy_and_clone_handle_are_independent():
    im = Image.new("RGB", (2, 1), (1, 2, 3))
    c = im.copy()
    h = im._clone_handle()
    assert type(c) is Image and c is not im
    assert c.format is None and h.format is None
    assert pixels(c) == pixels(h) == pixels(im)
    assert c.mode == "RGB" and c.size == (2, 1)


def test_load_close_getim_and_metadata_of_a_new_image():
    im = Image.new("L", (2, 2), 3)
    assert im.load() is None
    assert pixels(im) == b"\x03" * 4
    assert im.close() is None
    assert im.getexif() == b""
    assert im.getxmp() == {}
    assert im.get_child_images() == []
    assert im.compatibility_info() == {}
    assert Image.new("P", (1, 1)).compatibility_info() == {}


def test_getim_capsule():
    import ctypes
    capsule = Image().getim()
    assert type(capsule).__name__ == "PyCapsule"
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    assert get_name(capsule) == b"KVX Imaging"
    # Each call gives a fresh token; dropping them runs their destructors.
    tokens = [Image().getim() for _ in range(100)]
    assert len({id(t) for t in tokens}) == 100
    del tokens, capsule
    gc.collect()


def test_converted_compatibility_info_of_plain_images():
    im = Image.new("RGB", (1, 1))
    for target in ("RGB", "L", "RGBA", "LA", "CMYK", ""):
        assert im.converted_compatibility_info(target) == {}
    assert Image.new("PA", (1, 1)).converted_compatibility_info("RGBA") == {}
    with pytest.raises(TypeError) as info:
        im.converted_compatibility_info(1)
    assert info.value.__notes__ == ["while processing 'target_mode'"]
    with pytest.raises(TypeError) as info:
        im.converted_compatibility_info("RGB", "L")
    assert str(info.value) == \
        "Image.converted_compatibility_info() takes 1 positional arguments but 2 were given"


def test_methods_without_parameters_refuse_arguments():
    im = Image()
    for name in ("copy", "_clone_handle", "load", "close", "getim", "getexif", "getxmp",
                 "get_child_images", "compatibility_info", "tobytes_unpacked", "tobitmap"):
        with pytest.raises(TypeError):
            getattr(im, name)(1)


def test_lock_active_backend_docstring():
    assert Image.lock_active_backend.__text_signature__ == "($self)"
    assert Image.lock_active_backend.__doc__ == (
        "Lock a lazy image pipeline to the sole active compute backend.\n\n"
        "This keeps an explicitly selected SIMD or GPU process from silently\n"
        "benchmarking CPU fallback. Ordinary multi-backend routing is unchanged.")


@pytest.mark.parametrize("lazy", [False, True])
def test_lock_active_backend_gives_an_independent_equal_image(lazy):
    im = Image.frombytes("RGB", (3, 2), bytes(range(18)))
    if lazy:
        im = im.resize((6, 4), 0)
    locked = im.lock_active_backend()
    assert locked is not im
    assert (locked.mode, locked.size) == (im.mode, im.size)
    assert locked.tobytes_unpacked() == im.tobytes_unpacked()
    # Locking again (already bound to the same back end) is a plain clone.
    assert locked.lock_active_backend().tobytes_unpacked() == im.tobytes_unpacked()


# ---------------------------------------------------------------------------
# Borrows across threads

def _run_while_exporting(im, probe, seconds=10.0):
    """Runs probe(im) repeatedly while another thread exports im's pixels
    with the interpreter lock released; returns the exceptions seen."""
    stop = threading.Event()
    started = threading.Event()

    def export():
        while not stop.is_set():
            started.set()
            try:
                im.tobytes_encoded("RGBA", "raw", ("BGRA",))
            except RuntimeError:
                pass  # the probe held an exclusive borrow at that moment

    t = threading.Thread(target=export)
    t.start()
    seen = []
    try:
        started.wait()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not seen:
            try:
                probe(im)
            except RuntimeError as e:
                seen.append(str(e))
            time.sleep(0)
    finally:
        stop.set()
        t.join()
    return seen


def test_exclusive_readers_conflict_with_a_running_export():
    im = Image.new("RGBA", (2048, 2048), (1, 2, 3, 4))
    assert _run_while_exporting(im, repr) == ["Already borrowed"]
    assert _run_while_exporting(im, lambda i: i.size) == ["Already borrowed"]

    def bitmap(i):
        try:
            i.tobitmap()
        except ValueError:
            pass  # not a bitmap: the borrow was free at that moment

    assert _run_while_exporting(im, bitmap) == ["Already borrowed"]
    # A shared reader never conflicts with another shared borrow.
    formats = []
    stop = threading.Event()

    def export():
        while not stop.is_set():
            im.tobytes_unpacked()

    t = threading.Thread(target=export)
    t.start()
    try:
        for _ in range(200):
            formats.append(im.format)
            im.copy()
    finally:
        stop.set()
        t.join()
    assert formats == [None] * 200
    assert repr(im) == "<Image size=2048x2048 mode=RGBA format=Unknown>"
