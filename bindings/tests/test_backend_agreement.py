"""Pipelines that once gave other bytes or errors depending on the back end,
or on what was read of a lazy image before its pixels: every configuration
of back ends (and a pipeline locked to SIMD or the GPU) gives the mode, size
and bytes, or the error, of the CPU alone."""
import pytest

import _core_parallel as core
from _core_parallel import Image
from checks import only


class Wrapper:
    """What the Python package hands over: an object carrying its Image."""

    def __init__(self, im):
        self.im = im


def pasted_la(read_size):
    """An "LA" image with a "1" piece pasted through an "LA" mask, its size
    read or not before it is turned with a grey-and-alpha fill."""
    im = Image.new("LA", (20, 9), (206, 255))
    im.paste(Wrapper(Image.new("1", (1, 2), 255)), (5, 5), Wrapper(Image.new("LA", (1, 2), (0, 118))))
    if read_size:
        assert im.size == (20, 9)
    return im.rotate(45.0, 2, True, None, None, (250, 155))


CASES = [
    ("rotate fill after paste, size read", lambda: pasted_la(True)),
    ("composite without columns", lambda: core.image_composite(Image.new("RGB", (0, 3)), Image.new("RGB", (0, 3)),
                                                               Image.new("L", (0, 3)))),
    ("alpha composite without columns", lambda: core.image_alpha_composite(Image.new("RGBA", (0, 3)),
                                                                           Image.new("RGBA", (0, 3)))),
    ("sharpness of I;16 then I", lambda: Image.frombytes("I;16", (6, 5), bytes(
        (i * 53) % 256 for i in range(60))).enhance_sharpness(0.3).convert("I")),
]

CONFIGS = [("cpu", "simd"), ("gpu",), ("cpu", "simd", "gpu")]


def outcome(make, backends, locked=False):
    only(*backends)
    try:
        im = make()
        if locked:
            im = im.lock_active_backend()
        return ("ok", im.mode, im.size, im.tobytes_unpacked())
    except Exception as e:
        return ("error", type(e), str(e))


@pytest.mark.parametrize("name,make", CASES, ids=[c[0] for c in CASES])
def test_every_back_end_gives_the_cpus_result(backends, name, make):
    want = outcome(make, ("cpu",))
    assert want[0] == "ok", want
    for config in CONFIGS:
        assert outcome(make, config) == want, config
    for alone in ("simd", "gpu"):
        got = outcome(make, (alone,), locked=True)
        # A pipeline locked to SIMD may refuse what SIMD does not take.
        if not (alone == "simd" and got[0] == "error" and got[1] is NotImplementedError):
            assert got == want, alone


def test_reading_the_size_changes_nothing(backends):
    only("cpu")
    plain, read = pasted_la(False), pasted_la(True)
    assert read.tobytes_unpacked() == plain.tobytes_unpacked()
    # Outside the turned image every pixel is the fill: grey 250, alpha 155.
    assert plain.tobytes_unpacked()[:2] == bytes((250, 155))


def ramp(mode, size):
    return Image.frombytes(mode, size, bytes((i * 37) % 256 for i in range(size[0] * size[1] * BYTES[mode])))


BYTES = {"L": 1, "LA": 2, "La": 2, "RGB": 3, "RGBA": 4, "RGBa": 4, "CMYK": 4, "I": 4, "F": 4, "I;16": 2}

# An operation appended to a mode-keeping pipeline whose pixels were
# computed first continues from them; it must see the mode it sees when the
# whole pipeline runs at once.
EXTENSIONS = [("LA", (250, 155)), ("La", (250, 155)), ("RGBA", (9, 250, 7, 155)), ("I", 1234567), ("I;16", 4000)]


@pytest.mark.parametrize("mode,fill", EXTENSIONS, ids=[m for m, _ in EXTENSIONS])
def test_an_extension_of_computed_pixels_gives_the_bytes_of_one_run(backends, mode, fill):
    for config in [("cpu",)] + CONFIGS:
        only(*config)
        whole = core.ops_mirror(ramp(mode, (7, 5))).rotate(30.0, 2, True, None, None, fill)
        first = core.ops_mirror(ramp(mode, (7, 5)))
        first.tobytes_unpacked()  # computes the pixels and keeps the pipeline (load would replace it)
        continued = first.rotate(30.0, 2, True, None, None, fill)
        assert continued.tobytes_unpacked() == whole.tobytes_unpacked(), config


def test_sharpness_of_i16_keeps_its_samples(backends):
    only("cpu")
    im = Image.new("I;16", (8, 8), 1000).enhance_sharpness(2.0)
    assert (im.mode, im.size) == ("I;16", (8, 8))
    assert im.tobytes_unpacked() == (1000).to_bytes(2, "little") * 64  # a uniform image stays as it is
    i = im.convert("I")
    assert i.tobytes_unpacked() == (1000).to_bytes(4, "little") * 64
