"""The mapping from core errors to Python exceptions, and C++ failures."""
import errno

import pytest

import _mavrel_bindings_probe as probe

COMPLEX_LAYOUT = ("setting text direction, language or font features is not supported "
                  "without a complex text layout engine")

# kind number, variant, Python class, expected args (message "msg", number 2).
CORE_ERRORS = [
    (0, "IOError", OSError, ("msg",)),
    (1, "OsError", OSError, ("msg",)),
    (2, "AssertionError", AssertionError, ("msg",)),
    (3, "IndexError", IndexError, ("msg",)),
    (4, "KeyError", KeyError, ("msg",)),
    (5, "KeyErrorInt", KeyError, (2,)),
    (6, "AttributeError", AttributeError, ("msg",)),
    (7, "EOFError", EOFError, ("msg",)),
    (8, "UnsupportedComplexLayout", KeyError, (COMPLEX_LAYOUT,)),
    (9, "UnidentifiedImageError", ValueError, ("msg",)),
    (10, "ValueError", ValueError, ("msg",)),
    (11, "OverflowError", OverflowError, ("msg",)),
    (12, "DecompressionBombError", probe.DecompressionBombError, ("msg",)),
    (13, "UnicodeEncodeError", UnicodeEncodeError, ("latin-1", "msg", 2, 3, "ordinal not in range(256)")),
    (14, "SyntaxError", SyntaxError, ("msg",)),
    (15, "TypeError", TypeError, ("msg",)),
    (16, "ZeroDivisionError", ZeroDivisionError, ("msg",)),
    (17, "SystemError", SystemError, ("msg",)),
    (18, "ImageError", OSError, ("unknown image format",)),
    (19, "NotImplementedError", NotImplementedError, ("msg",)),
    (20, "UnknownFormat", ValueError, ("msg",)),
    (21, "Io", FileNotFoundError, ("No such file or directory (os error 2)",)),
    (22, "MemoryError", MemoryError, ("msg",)),
    (23, "PaletteError", ValueError, ("msg",)),
    (24, "InternalError", Exception, ("msg",)),
    (25, "DimensionError", ValueError, ("msg",)),
]


def raised(kind, message="msg", number=2, without_gil=False):
    with pytest.raises(BaseException) as info:
        probe.raise_core_error(kind, message, number, without_gil=without_gil)
    return info.value


def test_table_covers_every_variant_once():
    assert [k for k, *_ in CORE_ERRORS] == list(range(26))


@pytest.mark.parametrize("without_gil", [False, True])
@pytest.mark.parametrize("kind,variant,cls,args", CORE_ERRORS, ids=[c[1] for c in CORE_ERRORS])
def test_core_error_becomes_its_exception(kind, variant, cls, args, without_gil):
    e = raised(kind, without_gil=without_gil)
    assert type(e) is cls
    assert e.args == args
    if isinstance(e, OSError):
        assert e.errno is None  # the one-text form leaves the attributes unset


def test_key_error_int_carries_an_int():
    e = raised(5, number=-1)
    assert e.args == (-1,) and type(e.args[0]) is int
    e = raised(5, number=-(2**63))
    assert e.args == (-(2**63),)


def test_complex_layout_key_error_shows_quotes():
    e = raised(8)
    assert len(e.args[0]) == 103
    assert str(e) == "'" + COMPLEX_LAYOUT + "'"


def test_value_error_variants_never_become_os_errors():
    for kind in (9, 20, 23, 25):
        e = raised(kind, message="bare text")
        assert type(e) is ValueError and not isinstance(e, OSError)
        assert e.args == ("bare text",)


def test_internal_error_is_plain_exception():
    with pytest.raises(Exception) as info:
        try:
            probe.raise_core_error(24, "poisoned")
        except (ValueError, RuntimeError):
            pytest.fail("caught by a narrower handler")
    assert type(info.value) is Exception
    assert info.value.args == ("poisoned",)


def test_io_not_found_and_other_codes():
    e = raised(21, number=errno.ENOENT)
    assert type(e) is FileNotFoundError
    assert str(e).endswith(" (os error 2)")
    assert e.errno is None and e.filename is None
    e = raised(21, number=errno.EACCES)
    assert type(e) is OSError
    assert e.args == ("Permission denied (os error 13)",)
    e = raised(21, message="failed to fill whole buffer", number=0)
    assert type(e) is OSError and e.args == ("failed to fill whole buffer",)


def test_image_error_uses_codec_text():
    assert raised(18, message="cancelled").args == ("cancelled operation",)


def test_unicode_encode_error_attributes():
    e = raised(13, message="\u20ac uro", number=0)
    assert (e.encoding, e.object, e.start, e.end, e.reason) == (
        "latin-1", "\u20ac uro", 0, 1, "ordinal not in range(256)")


def test_decompression_bomb_error_is_not_os_error():
    with pytest.raises(Exception) as info:
        try:
            probe.raise_core_error(12, "too many pixels")
        except OSError:
            pytest.fail("caught as OSError")
    t = type(info.value)
    assert t.__module__ == "_core_parallel" and t.__qualname__ == "DecompressionBombError"


def test_messages_keep_their_text_exactly():
    text = "Size 100×100 exceeds limit — 50 pixels, 'quoted' %s"
    assert raised(25, message=text).args == (text,)
    assert raised(2, message="").args == ("",)


def test_file_error_forms_fill_os_error_attributes():
    with pytest.raises(FileNotFoundError) as info:
        probe.raise_pending("file_name", "FileNotFoundError", "missing.png")
    e = info.value
    assert (e.errno, e.strerror, e.filename) == (2, "No such file or directory", "missing.png")
    with pytest.raises(IsADirectoryError) as info:
        probe.raise_pending("file_name", "IsADirectoryError", "dir")
    assert info.value.filename == "dir"
    with pytest.raises(FileNotFoundError) as info:
        probe.raise_pending("file_object", "FileNotFoundError", b"raw\xffname")
    assert info.value.filename == b"raw\xffname"


@pytest.mark.parametrize("cls", [StopIteration, RuntimeError, probe.GpuBatchError])
def test_message_form_for_binding_raised_classes(cls):
    with pytest.raises(cls) as info:
        probe.raise_pending("message", cls.__name__, "text")
    assert type(info.value) is cls and info.value.args == ("text",)


@pytest.mark.parametrize("without_gil", [False, True])
def test_invariant_failure_becomes_system_error(without_gil):
    with pytest.raises(SystemError) as info:
        probe.throw_invariant("broken invariant", without_gil)
    assert info.value.args == ("broken invariant",)


def test_memory_exhaustion_in_cpp_becomes_memory_error():
    with pytest.raises(MemoryError):
        probe.throw_bad_alloc()
