"""Pipelines that once gave other bytes or errors depending on the back end,
or on what was read of a lazy image before its pixels: every configuration
of back ends (and a pipeline locked to SIMD or the GPU) gives the mode, size
and bytes, or the error, of the CPU alone."""
import struct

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


# One-band images wider than a byte through the operations that once clipped
# them to 8 bits or worked on their bytes: the result keeps the mode, its
# storage and whole samples, on every back end.
FORMATS = {"I;16": "<H", "I;16B": ">H", "I": "<i", "F": "<f"}


def wide(mode, size, values):
    fmt = FORMATS[mode]
    return Image.frombytes(mode, size, b"".join(struct.pack(fmt, v) for v in values))


def samples(im):
    fmt = FORMATS[im.mode]
    data = im.tobytes_unpacked()
    n = struct.calcsize(fmt)
    assert len(data) == n * im.size[0] * im.size[1], "storage of another width than the mode's"
    return [struct.unpack(fmt, data[i:i + n])[0] for i in range(0, len(data), n)]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def centred(mode, ring, centre):
    """A 3 × 3 image of `ring` around one `centre` value."""
    return wide(mode, (3, 3), [ring] * 4 + [centre] + [ring] * 4)


def stripes(mode, rows):
    """A 3 × 3 image whose rows hold the three values."""
    return wide(mode, (3, 3), [v for v in rows for _ in range(3)])


def composited(mode, fg, bg):
    return core.image_composite(wide(mode, (2, 2), fg), wide(mode, (2, 2), bg),
                                Image.frombytes("L", (2, 2), bytes((0, 128, 255, 64))))


def pasted(mode, fg, bg, mask_mode="L"):
    """fg pasted over bg through the weights 0, 128, 255 and 64 ("L"), or
    171, 255, 0 and 128 (the alpha of an "RGBa" mask)."""
    im = wide(mode, (2, 2), bg)
    if mask_mode == "L":
        mask = Image.frombytes("L", (2, 2), bytes((0, 128, 255, 64)))
    else:
        mask = Image.frombytes(mask_mode, (2, 2), bytes((9, 9, 9, 171, 9, 9, 9, 255, 9, 9, 9, 0, 9, 9, 9, 128)))
    im.paste(Wrapper(wide(mode, (2, 2), fg)), (0, 0), Wrapper(mask))
    return im


I16_BLEND = ([65000, 300, 1000, 40000], [0, 65535, 7, 1000], [0, 32790, 1000, 10788])
I_BLEND = ([-1000000, 2**31 - 1, 5, 70000], [1000000, -2**31, 9, -70000], [1000000, 8421504, 5, -34863])
F_BLEND = ([1000.5, -3.0, 1e9, 2.0], [0.0, 3.0, -1e9, 10.0], [0.0, f32(-3 / 255), 1e9, f32((2 * 64 + 10 * 191) / 255)])
RAMP_I = [i * 123457 - 2000000 for i in range(63)]

# (name, make, expected samples or None)
WIDE = [
    ("brightness I;16", lambda: Image.new("I;16", (8, 8), 1000).enhance_brightness(2.0), [2000] * 64),
    ("brightness I;16 at one", lambda: wide("I;16", (2, 1), [300, 65000]).enhance_brightness(1.0), [300, 65000]),
    ("brightness I;16B", lambda: wide("I;16B", (2, 1), [300, 65000]).enhance_brightness(0.5), [150, 32500]),
    ("brightness I", lambda: wide("I", (3, 1), [-70000, 2**31 - 1000, 1000001]).enhance_brightness(2.0),
     [-140000, 2**31 - 1, 2000002]),
    ("brightness F", lambda: wide("F", (2, 1), [-2.5, 1000.25]).enhance_brightness(2.0), [-5.0, 2000.5]),
    ("sharpness I", lambda: centred("I", 0, 1300000).enhance_sharpness(2.0), [0] * 4 + [2100000] + [0] * 4),
    ("sharpness I below zero", lambda: centred("I", -13, 0).enhance_sharpness(2.0), [-13] * 4 + [8] + [-13] * 4),
    ("sharpness F", lambda: centred("F", 0.0, 1300.0).enhance_sharpness(0.5), [0.0] * 4 + [900.0] + [0.0] * 4),
    ("expand I;16", lambda: core.ops_expand(wide("I;16", (2, 1), [300, 65000]), 1, 0),
     [0] * 5 + [300, 65000] + [0] * 5),
    ("pad I;16", lambda: core.ops_pad(wide("I;16", (2, 1), [300, 65000]), (2, 3), 2, None, (0.5, 0.5)),
     [0, 0, 300, 65000, 0, 0]),
    ("mode filter I;16", lambda: stripes("I;16", [300, 301, 65535]).mode_filter(3),
     [300, 300, 300, 301, 300, 301, 65535, 301, 65535]),
    ("mode filter I", lambda: stripes("I", [-1, 1, 2]).mode_filter(3), [-1, -1, -1, 1, -1, 1, 2, 1, 2]),
    ("composite I;16", lambda: composited("I;16", *I16_BLEND[:2]), I16_BLEND[2]),
    ("composite I", lambda: composited("I", *I_BLEND[:2]), I_BLEND[2]),
    ("composite F", lambda: composited("F", *F_BLEND[:2]), F_BLEND[2]),
    ("paste I;16B through a mask", lambda: pasted("I;16B", *I16_BLEND[:2]), I16_BLEND[2]),
    # Through a premultiplied mask the source adds to the weighted destination, wrapping at 16 bits.
    ("paste I;16 through an RGBa mask", lambda: pasted("I;16", [65280, 2000, 7, 1], [65360, 1000, 5, 9], "RGBa"),
     [21274, 2000, 12, 5]),
    ("paste I through a mask", lambda: pasted("I", *I_BLEND[:2]), I_BLEND[2]),
    ("paste F through a mask", lambda: pasted("F", *F_BLEND[:2]), F_BLEND[2]),
    ("invert F", lambda: core.ops_invert(wide("F", (3, 1), [-2.5, 255.0, 1000.25])), [257.5, 0.0, -745.25]),
    ("chops invert F", lambda: core.chops_invert(wide("F", (3, 1), [-2.5, 255.0, 1000.25])), [257.5, 0.0, -745.25]),
    # Fit crops the centred 7 × 7 and resamples it as a resize of that box does.
    ("fit I", lambda: core.ops_fit(wide("I", (9, 7), RAMP_I), (5, 5), 2, 0.0, (0.5, 0.5)),
     lambda: samples(wide("I", (9, 7), RAMP_I).resize((5, 5), 2, (1, 0, 8, 7), None))),
]


@pytest.mark.parametrize("name,make,want", WIDE, ids=[c[0] for c in WIDE])
def test_wide_samples_keep_their_width_on_every_back_end(backends, name, make, want):
    only("cpu")
    im = make()
    expected = want() if callable(want) else want
    assert samples(im) == expected
    if im.mode in ("I;16", "I"):
        assert samples(im.convert("I")) == [int(v) for v in expected]
    cpu = outcome(make, ("cpu",))
    for config in CONFIGS:
        assert outcome(make, config) == cpu, config
    for alone in ("simd", "gpu"):
        got = outcome(make, (alone,), locked=True)
        if not (alone == "simd" and got[0] == "error" and got[1] is NotImplementedError):
            assert got == cpu, alone


@pytest.mark.parametrize("mode", ["I;16", "I;16B"])
def test_spread_of_sixteen_bit_grey_moves_its_samples(backends, mode):
    only("cpu")
    values = [1000 * i + 300 for i in range(30)]
    im = wide(mode, (6, 5), values).effect_spread(2)
    assert im.mode == mode
    moved = samples(im)
    assert set(moved) <= set(values) and max(moved) > 255
