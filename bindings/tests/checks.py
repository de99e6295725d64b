"""Small checks shared by the image method tests."""
import pytest


def pixels(im):
    """The image's samples as bytes, one byte per 8-bit sample."""
    return im.tobytes_unpacked()


def raises(exc, message, fn, *args, **kwargs):
    """fn(*args, **kwargs) raises exactly `exc`, with text `message` unless that is None; the exception."""
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    return info.value


def only(*names):
    """Leaves exactly the named back ends active."""
    import _core_parallel as core
    for name in core.available_backends():
        (core.enable_backend if name in names else core.disable_backend)(name)
