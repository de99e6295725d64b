"""The small module functions over plain values: imaging_core_to_bytes,
align_row_to_32, stat_from_histogram, exif_compat_fields, transpose_from_int
and kernel_validate_coefficients."""
import pytest

import _core_parallel as c

from checks import raises

EXIF = b"Exif\x00\x00"
TIFF_II = b"II\x2a\x00\x08\x00\x00\x00"


def test_signatures_and_docs():
    expected = {
        "imaging_core_to_bytes": "(values)",
        "align_row_to_32": "(data, width, bits_per_pixel=8)",
        "stat_from_histogram": "(data)",
        "exif_compat_fields": "(raw, loaded_exif)",
        "transpose_from_int": "(value)",
        "kernel_validate_coefficients": "(kernel, size)",
    }
    for name, signature in expected.items():
        assert getattr(c, name).__text_signature__ == signature
    assert c.align_row_to_32.__doc__ == "Align each scanline to a 4-byte boundary (Qt/BMP compatibility)."
    assert c.stat_from_histogram.__doc__ == "Compute Mavrel ImageStat values from a precomputed histogram."


# ---------------------------------------------------------------------------
# imaging_core_to_bytes

class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("values, expected", [
    ([0, 255], b"\x00\xff"), ((1, 2, 3), b"\x01\x02\x03"), ([], b""), (b"ab", b"ab"),
    ([True, Index(7)], b"\x01\x07"), (range(3), b"\x00\x01\x02"),
])
def test_to_bytes(values, expected):
    got = c.imaging_core_to_bytes(values)
    assert got == expected and type(got) is bytes


@pytest.mark.parametrize("values, exc, message", [
    ([256], ValueError, "bytes must be in range(0, 256)"),
    ([-1], ValueError, "bytes must be in range(0, 256)"),
    ([0, 300, 1.5], TypeError, "'float' object cannot be interpreted as an integer"),
    ([1.5], TypeError, "'float' object cannot be interpreted as an integer"),
    ([2**64], TypeError, "'float' object cannot be interpreted as an integer"),
    ("abc", TypeError, "'tuple' object cannot be interpreted as an integer"),
    (5, TypeError, "'tuple' object cannot be interpreted as an integer"),
    ([1, "a"], TypeError, "'tuple' object cannot be interpreted as an integer"),
    ([10**400], TypeError, "'tuple' object cannot be interpreted as an integer"),
])
def test_to_bytes_refusals(values, exc, message):
    raises(exc, message, c.imaging_core_to_bytes, values)


# ---------------------------------------------------------------------------
# align_row_to_32

@pytest.mark.parametrize("data, width, bits, expected", [
    (b"abcde", 5, None, b"abcde\x00\x00\x00"),
    (b"abcdefg", 5, None, b"abcde\x00\x00\x00"),          # a trailing partial row is dropped
    (b"abcdefghij", 5, None, b"abcde\x00\x00\x00fghij\x00\x00\x00"),
    (b"abcdefg", 4, None, b"abcdefg"),                    # rows already aligned
    (b"", 3, None, b""),
    (b"abc", 0, None, b"abc"),
    (b"abcd", 10, 1, b"ab\x00\x00cd\x00\x00"),            # 10 one-bit pixels: 2 bytes, stride 4
    (bytes(range(18)), 3, 24, bytes(range(9)) + b"\x00\x00\x00" + bytes(range(9, 18)) + b"\x00\x00\x00"),
    (b"abcd", 2, 16, b"abcd"),
    (b"abc", 100, 0, b"abc"),                              # no bits per pixel: rows of 0 bytes
    ([97, 98, 99], 3, 8, b"abc\x00"),
    (bytearray(b"xy"), 1, None, b"x\x00\x00\x00y\x00\x00\x00"),
])
def test_align_row_to_32(data, width, bits, expected):
    got = c.align_row_to_32(data, width) if bits is None else c.align_row_to_32(data, width, bits)
    assert got == expected and type(got) is bytes


def test_align_row_refusals():
    raises(ValueError, "align_row_to_32: data shorter than one row", c.align_row_to_32, b"ab", 3)
    raises(ValueError, "align_row_to_32: data shorter than one row", c.align_row_to_32, b"ab", 1, 24)
    err = raises(OverflowError, None, c.align_row_to_32, b"ab", 2**32)
    assert str(err) == "out of range integral type conversion attempted"
    raises(OverflowError, None, c.align_row_to_32, b"ab", 1, 256)
    raises(TypeError, "Can't extract `str` to `Vec`", c.align_row_to_32, "ab", 1)
    raises(TypeError, None, c.align_row_to_32, b"ab", 1.0)
    assert c.align_row_to_32(data=b"abc", width=3, bits_per_pixel=8) == b"abc\x00"


# ---------------------------------------------------------------------------
# stat_from_histogram

KEYS = ["count", "sum", "sum2", "mean", "median", "rms", "var", "stddev", "extrema"]


def test_stat_of_one_value():
    h = [0] * 256
    h[10] = 5
    s = c.stat_from_histogram(h)
    assert list(s) == KEYS
    assert s["count"] == [5] and type(s["count"][0]) is int
    assert s["sum"] == [50.0] and s["sum2"] == [500.0] and s["mean"] == [10.0]
    assert s["median"] == [10] and s["var"] == [0.0] and s["stddev"] == [0.0] and s["rms"] == [10.0]
    assert s["extrema"] == [(10, 10)]


def test_stat_of_two_values_and_empty_bands():
    h = [0.0] * 256
    h[10], h[20] = 1, 3
    s = c.stat_from_histogram(h)
    assert (s["count"], s["sum"], s["sum2"], s["mean"], s["median"], s["var"], s["extrema"]) == (
        [4], [70.0], [1300.0], [17.5], [20], [18.75], [(10, 20)])
    zeros = c.stat_from_histogram([0] * 256)
    assert (zeros["count"], zeros["mean"], zeros["median"], zeros["extrema"]) == ([0], [0.0], [255], [(255, 0)])
    assert c.stat_from_histogram([]) == {k: [] for k in KEYS}


def test_stat_bands():
    assert len(c.stat_from_histogram([1] * 768)["count"]) == 3
    s = c.stat_from_histogram([1] * 300)
    assert s["count"] == [256, 44] and s["extrema"][1] == (0, 43)


def test_stat_refusals():
    err = raises(TypeError, "Can't extract `str` to `Vec`", c.stat_from_histogram, "abc")
    assert "while processing 'data'" in err.__notes__[0]
    raises(TypeError, None, c.stat_from_histogram, [1, None])
    raises(TypeError, None, c.stat_from_histogram, 5)


# ---------------------------------------------------------------------------
# exif_compat_fields

def test_exif_fields_with_the_prefix():
    raw = EXIF + TIFF_II
    got = c.exif_compat_fields(raw, False)
    assert list(got.items()) == [("_loaded_exif", None), ("_loaded", True), ("fp", None), ("head", TIFF_II),
                                 ("endian", "<"), ("bigtiff", False)]
    got = c.exif_compat_fields(raw=bytearray(raw), loaded_exif=True)
    assert list(got.items()) == [("_loaded_exif", raw), ("_loaded", True), ("fp", None), ("head", TIFF_II),
                                 ("endian", "<")]
    assert type(got["_loaded_exif"]) is bytes and type(got["head"]) is bytes


@pytest.mark.parametrize("raw, head, endian", [
    (b"MM\x00\x2a\x00\x00\x00\x08", b"MM\x00\x2a\x00\x00\x00\x08", ">"),
    (b"II\x2a\x00\x08\x00\x00\x00\xff\xff", TIFF_II, "<"),
    (b"IM\x2a\x00", b"IM\x2a\x00", ">"),                       # any other start is big-endian
    (b"II\x2b\x00\x08\x00", b"II\x2b\x00\x08\x00", None),        # not 42 in either order
    (b"II\x2a", b"II\x2a", None),                               # too short for the order mark
    (b"Exif", b"Exif", None),                                   # shorter than the prefix: taken whole
    (EXIF, b"", None),
    (EXIF + EXIF + TIFF_II, EXIF + b"II", None),                # one prefix is removed, never more
    ([0x4D, 0x4D, 0, 0x2A], b"MM\x00\x2a", ">"),
])
def test_exif_fields_head_and_byte_order(raw, head, endian):
    got = c.exif_compat_fields(raw, False)
    assert got["head"] == head
    assert got.get("endian") == endian and (endian is not None) == ("endian" in got)


@pytest.mark.parametrize("raw", [None, b"", []])
def test_exif_fields_without_data(raw):
    assert c.exif_compat_fields(raw, False) == {"_loaded_exif": None, "_loaded": True}
    assert c.exif_compat_fields(raw, True) == {"_loaded_exif": None, "_loaded": True}


def test_exif_fields_refusals():
    raises(TypeError, None, c.exif_compat_fields, "Exif", False)
    raises(TypeError, None, c.exif_compat_fields, 5, False)
    raises(OverflowError, None, c.exif_compat_fields, [256], False)
    raises(TypeError, None, c.exif_compat_fields, b"II", 1)


# ---------------------------------------------------------------------------
# transpose_from_int and kernel_validate_coefficients

@pytest.mark.parametrize("value, name", [
    (0, "FLIP_LEFT_RIGHT"), (1, "FLIP_TOP_BOTTOM"), (2, "ROTATE_90"), (3, "ROTATE_180"), (4, "ROTATE_270"),
    (5, "TRANSPOSE"), (6, "TRANSVERSE"), (7, "FLIP_LEFT_RIGHT"), (-1, "FLIP_LEFT_RIGHT"),
    (2**63 - 1, "FLIP_LEFT_RIGHT"), (Index(6), "TRANSVERSE"), (True, "FLIP_TOP_BOTTOM"),
])
def test_transpose_from_int(value, name):
    assert c.transpose_from_int(value) == name


def test_transpose_from_int_refusals():
    raises(OverflowError, None, c.transpose_from_int, 2**63)
    raises(TypeError, None, c.transpose_from_int, 1.0)
    raises(TypeError, None, c.transpose_from_int, "2")


def test_kernel_validate_coefficients():
    assert c.kernel_validate_coefficients([0.5] * 9, (3, 3)) is None
    assert c.kernel_validate_coefficients(None, (3, 3)) is None
    assert c.kernel_validate_coefficients([], (0, 5)) is None
    assert c.kernel_validate_coefficients(kernel=range(6), size=(2, 3)) is None
    for kernel, size in [([0.5] * 10, (3, 3)), ([0.5] * 8, (3, 3)), ([1.0], (0, 5))]:
        raises(ValueError, "not enough coefficients in kernel", c.kernel_validate_coefficients, kernel, size)
    # The size is converted even when the kernel is None.
    raises(TypeError, None, c.kernel_validate_coefficients, None, (3, 3, 3))
    raises(TypeError, None, c.kernel_validate_coefficients, None, [3, 3])
    raises(TypeError, "Can't extract `str` to `Vec`", c.kernel_validate_coefficients, "abc", (3, 3))
    raises(TypeError, None, c.kernel_validate_coefficients, [1, None], (1, 2))
