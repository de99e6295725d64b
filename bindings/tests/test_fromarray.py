"""fromarray: the array-interface protocol (shape, type string, buffer), the
modes the type table gives, and the protocol's error texts. Objects of our
own stand for arrays; numpy arrays, where numpy is installed, too."""
import struct

import pytest

import _core_parallel
from _core_parallel import fromarray


class Array(bytearray):
    """A bytearray that describes itself through the array interface."""

    def __init__(self, data, shape, typestr, **extra):
        super().__init__(data)
        self.__array_interface__ = dict(shape=shape, typestr=typestr, **extra)


class NoBuffer:
    def __init__(self, shape, typestr):
        self.__array_interface__ = {"shape": shape, "typestr": typestr}


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_modes_from_the_type_table():
    rgb = fromarray(Array(bytes(range(12)), (2, 2, 3), "|u1"), None)
    assert rgb.mode == "RGB" and rgb.size == (2, 2)
    assert rgb.tobytes_unpacked() == bytes(range(12))
    assert fromarray(Array(bytes(8), (2, 2, 2), "|u1"), None).mode == "LA"
    assert fromarray(Array(bytes(16), (2, 2, 4), "|u1"), None).mode == "RGBA"
    assert fromarray(Array(bytes(7), (7,), "|u1"), None).size == (1, 7)
    i16 = fromarray(Array(b"\x01\x02", (1, 1), ">u2"), None)
    assert i16.mode == "I;16B"
    f = fromarray(Array(struct.pack(">d", 1.0), (1, 1), ">f8"), None)
    assert f.mode == "F" and struct.unpack("<f", f.tobytes_unpacked()) == (1.0,)
    i = fromarray(Array(b"\xff\xfe", (1, 1), ">i2"), None)
    assert i.mode == "I" and struct.unpack("<i", i.tobytes_unpacked()) == (-2,)
    bits = fromarray(Array(bytes([1, 0, 0, 0, 0, 0, 0, 0, 2]), (1, 9), "|b1"), None)
    assert bits.mode == "1" and bits.tobytes_unpacked() == bytes([255] + [0] * 7 + [255])
    # A given mode decides the layout of the bytes.
    assert fromarray(Array(bytes(16), (2, 2, 4), "|u1"), "RGBX").mode == "RGBX"


def test_protocol_errors():
    obj = Array(b"", (1,), "|u1")
    obj.__array_interface__ = {}
    raises(ValueError, "__array_interface__ has no shape", fromarray, obj, None)
    obj.__array_interface__ = {"shape": (1, 1)}
    raises(ValueError, "__array_interface__ has no typestr", fromarray, obj, None)
    obj.__array_interface__ = {"shape": "10", "typestr": "|u1"}
    raises(TypeError, "Can't extract `str` to `Vec`", fromarray, obj, None)
    raises(TypeError, "expected string or buffer", fromarray, NoBuffer((1, 1), "|u1"), "RGBA")
    raises(TypeError, "a bytes-like object is required, not 'NoBuffer'", fromarray, NoBuffer((1, 1), "|u1"), "L")
    # The table is consulted before the buffer is touched.
    raises(TypeError, "Cannot handle this data type: (1, 1, 5), |u1", fromarray, NoBuffer((2, 3, 5), "|u1"), None)
    raises(ValueError, "Too many dimensions: 3 > 2.", fromarray, NoBuffer((4, 4, 3), "|u1"), "L")
    raises(IndexError, "tuple index out of range", fromarray, NoBuffer((), "|u1"), None)
    raises(ValueError, "not enough image data", fromarray, Array(bytes(11), (2, 2, 3), "|u1"), None)
    with pytest.raises(AttributeError):
        fromarray(object(), None)
    with pytest.raises(TypeError):
        fromarray(Array(b"", (1,), "|u1"), 5)


def test_registered_with_its_signature():
    assert "fromarray" in _core_parallel.__all__
    assert fromarray.__text_signature__ == "(data, mode)"
    assert fromarray.__doc__.startswith("Create an image from a Python object implementing Mavrel's array interface.")


@pytest.mark.parametrize("dtype, shape, mode", [
    ("uint8", (3, 5), "L"), ("uint8", (3, 5, 3), "RGB"), ("uint8", (3, 5, 4), "RGBA"),
    ("int32", (3, 5), "I"), ("float32", (3, 5), "F"), (">f8", (3, 5), "F"), ("bool", (3, 9), "1"),
])
def test_numpy_arrays_round_trip(dtype, shape, mode):
    np = pytest.importorskip("numpy")
    a = (np.arange(np.prod(shape)) % 7).astype(dtype).reshape(shape)
    im = fromarray(a, None)
    assert im.mode == mode and im.size == (shape[1], shape[0])
    if mode == "1":
        back = np.frombuffer(im.tobytes_unpacked(), np.uint8).reshape(shape) != 0
    elif mode == "F":
        back = np.frombuffer(im.tobytes_unpacked(), "<f4").reshape(shape)
    else:
        back = np.frombuffer(im.tobytes_unpacked(), np.uint8 if mode != "I" else "<i4").reshape(shape)
    assert np.array_equal(back, a)


def test_numpy_strided_arrays_are_read_in_element_order():
    np = pytest.importorskip("numpy")
    a = np.arange(60, dtype=np.uint8).reshape(6, 10)[::2, ::3]  # not contiguous
    im = fromarray(a, None)
    assert im.size == (4, 3)
    assert im.tobytes_unpacked() == a.tobytes()


def test_the_image_owns_its_pixels():
    # The element bytes are copied: changing the array afterwards leaves the
    # image as it was, and the image outlives the array.
    data = Array(bytes([1, 2, 3, 4]), (2, 2), "|u1")
    im = fromarray(data, None)
    data[0] = 99
    del data
    assert im.tobytes_unpacked() == bytes([1, 2, 3, 4])
