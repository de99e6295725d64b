"""Argument binding by text signature and the standard conversions."""
import pytest

import _mavrel_bindings_probe as probe

NEW = "new($cls, mode, size, color=None)"


def bind(name, signature, *args, **kwargs):
    return probe.bind(name, signature, *args, **kwargs)


@pytest.mark.parametrize("call,message", [
    (lambda: bind("Image.new", NEW, "RGB"),
     "Image.new() missing 1 required positional argument: 'size'"),
    (lambda: bind("Image.new", NEW),
     "Image.new() missing 2 required positional arguments: 'mode' and 'size'"),
    (lambda: bind("Image.converted_compatibility_info",
                  "converted_compatibility_info($self, target_mode)", "RGB", "L"),
     "Image.converted_compatibility_info() takes 1 positional arguments but 2 were given"),
    (lambda: bind("Image.new", NEW, "RGB", (1, 1), None, 4),
     "Image.new() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: bind("Image.new", NEW, "RGB", (1, 1), colour=1),
     "Image.new() got an unexpected keyword argument 'colour'"),
    (lambda: bind("Image.new", NEW, "RGB", (1, 1), mode="L"),
     "Image.new() got multiple values for argument 'mode'"),
    (lambda: bind("getrgb", "getrgb(color)", **{}),
     "getrgb() missing 1 required positional argument: 'color'"),
    (lambda: bind("GpuBatchExecutor.__new__", "GpuBatchExecutor(*, queue=True, max_jobs=64)", True),
     "GpuBatchExecutor.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: bind("g", "g(a, *, b)", 1),
     "g() missing 1 required keyword argument: 'b'"),
    (lambda: probe.Cell(1, 2),
     "Cell.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: probe.Cell(recrd="y"),
     "Cell.__new__() got an unexpected keyword argument 'recrd'"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_binding_by_position_and_keyword():
    assert bind("Image.new", NEW, "RGB", (1, 2)) == ("RGB", (1, 2), "<absent>")
    assert bind("Image.new", NEW, size=(3, 4), mode="L", color=None) == ("L", (3, 4), None)
    assert bind("g", "g(a, *, b, c=1)", 1, b=2) == (1, 2, "<absent>")
    assert probe.Cell(record="y").read() == "y"
    assert probe.Cell().read() == "x"


def test_methods_without_parameters_refuse_arguments():
    with pytest.raises(TypeError):
        probe.Cell().read(1)


def raises(kind, value):
    with pytest.raises(Exception) as info:
        probe.convert(kind, value)
    return info.value


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("kind,value,expected", [
    ("long", -2**31, -2**31), ("long", 2**31 - 1, 2**31 - 1), ("long", True, 1), ("long", Index(7), 7),
    ("i64", -2**63, -2**63), ("i64", 2**63 - 1, 2**63 - 1),
    ("u8", 255, 255), ("u16", 65535, 65535), ("u32", 2**32 - 1, 2**32 - 1), ("u32", Index(3), 3),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("f64", 1.5, 1.5), ("f64", 3, 3.0), ("f32", 0.1, float.fromhex("0x1.99999ap-4")),
    ("bool", True, True), ("bool", False, False),
    ("str", "héllo", "héllo"),
    ("bytes", b"\x00\xff", b"\x00\xff"), ("bytes", bytearray(b"ab"), b"ab"), ("bytes", [1, 2, 255], b"\x01\x02\xff"),
    ("bytes", (), b""),
    ("i64_list", (1, -2, 3), [1, -2, 3]), ("i64_list", range(3), [0, 1, 2]),
    ("size", (640, 480), (640, 480)),
    ("str_f64", ("a", 2), ("a", 2.0)),
])
def test_conversions_accept(kind, value, expected):
    assert probe.convert(kind, value) == expected


@pytest.mark.parametrize("kind,value,cls,message", [
    ("long", 2**31, OverflowError, "Python int too large to convert to C long"),
    ("long", -2**31 - 1, OverflowError, "Python int too large to convert to C long"),
    ("long", 2**70, OverflowError, "Python int too large to convert to C long"),
    ("long", 1.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ("long", "3", TypeError, "'str' object cannot be interpreted as an integer"),
    ("i64", 2**63, OverflowError, "Python int too large to convert to C long"),
    ("u8", 256, OverflowError, "out of range integral type conversion attempted"),
    ("u8", -1, OverflowError, "out of range integral type conversion attempted"),
    ("u16", 65536, OverflowError, "out of range integral type conversion attempted"),
    ("u32", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("u32", 2**80, OverflowError, "out of range integral type conversion attempted"),
    ("u32", -1, OverflowError, "can't convert negative int to unsigned"),
    ("u32", 2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("u64", -1, OverflowError, "can't convert negative int to unsigned"),
    ("f64", "1.0", TypeError, "must be real number, not str"),
    ("f64", (1, 2, 3), TypeError, "must be real number, not tuple"),
    ("bool", 1, TypeError, "'int' object cannot be converted to 'bool'"),
    ("bool", None, TypeError, "'NoneType' object cannot be converted to 'bool'"),
    ("str", b"x", TypeError, "'bytes' object cannot be converted to 'str'"),
    ("str", "\udc80", UnicodeEncodeError, None),
    ("bytes", "text", TypeError, "Can't extract `str` to `Vec`"),
    ("bytes", [1, 256], OverflowError, "out of range integral type conversion attempted"),
    ("bytes", [1, "a"], TypeError, "'str' object cannot be interpreted as an integer"),
    ("bytes", 5, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ("i64_list", "123", TypeError, "Can't extract `str` to `Vec`"),
    ("size", [1, 2], TypeError, "'list' object cannot be converted to 'tuple'"),
    ("size", (1, 2, 3), TypeError, "expected tuple of length 2, but got tuple of length 3"),
    ("size", (1, -2), OverflowError, "can't convert negative int to unsigned"),
    ("str_f64", (1, 2.0), TypeError, "'int' object cannot be converted to 'str'"),
])
def test_conversion_failures_keep_their_exception_and_get_a_note(kind, value, cls, message):
    e = raises(kind, value)
    assert type(e) is cls
    if message is not None:
        assert str(e) == message
    assert e.__notes__ == ["while processing 'value'"]


def test_bytes_are_read_in_place():
    assert probe.convert("byte_arg", b"abc") == (True, b"abc")
    assert probe.convert("byte_arg", bytearray(b"abc")) == (False, b"abc")
    assert probe.convert("byte_arg", [97]) == (False, b"a")


def test_failing_sequence_iteration_propagates():
    class Broken:
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            if i < 2:
                return i
            raise KeyError("boom")

    e = raises("i64_list", Broken())
    assert type(e) is KeyError
    assert e.__notes__ == ["while processing 'value'"]


def test_note_is_added_to_an_existing_exception():
    original = ValueError("kept")
    original.add_note("first")
    with pytest.raises(ValueError) as info:
        probe.add_note(original, "while processing 'x'")
    assert info.value is original
    assert original.__notes__ == ["first", "while processing 'x'"]
