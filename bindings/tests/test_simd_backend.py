"""The SIMD back end through the module: with "simd" enabled it runs what its
support test admits and gives the CPU back end's pixels; what it refuses runs
on the CPU with a reason, or fails with the refusal when locked to SIMD."""
import subprocess
import sys

import pytest

import _core_parallel as core
from _core_parallel import Image
from checks import pixels, only


def ramp(mode, size=(37, 5)):
    bands = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4, "RGBX": 4, "YCbCr": 3, "HSV": 3}[mode]
    n = size[0] * size[1] * bands
    return Image.frombytes(mode, size, bytes((i * 37 + i // 7) % 256 for i in range(n)))


class Wrapper:
    """What the Python package hands over to paste: an object carrying its Image."""

    def __init__(self, im):
        self.im = im


def pasted(mode, source, box, mask=None):
    im = ramp(mode)
    im.paste(Wrapper(source), box, None if mask is None else Wrapper(mask))
    return im


def with_alpha(mode, alpha):
    im = ramp(mode)
    im.putalpha_input(alpha)
    return im


def with_data(mode, data):
    im = ramp(mode)
    im.putdata_formatted(data)
    return im


def ramp2(mode, size=(37, 5)):
    """Another pattern of the same size and mode."""
    bands = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}[mode]
    n = size[0] * size[1] * bands
    return Image.frombytes(mode, size, bytes((i * 91 + 13) % 256 for i in range(n)))


CASES = [
    ("invert RGB", lambda: core.ops_invert(ramp("RGB"))),
    ("posterize RGB", lambda: core.ops_posterize(ramp("RGB"), 3)),
    ("solarize L", lambda: core.ops_solarize(ramp("L"), 100)),
    ("grayscale CMYK", lambda: core.ops_grayscale(ramp("CMYK"))),
    ("autocontrast L", lambda: core.ops_autocontrast(ramp("L"), 5, None)),
    ("equalize RGB", lambda: core.ops_equalize(ramp("RGB"), None)),
    ("invert then solarize", lambda: core.ops_solarize(core.ops_invert(ramp("RGB")), 90)),
    ("point L", lambda: ramp("L").point([(v * 3) % 256 for v in range(256)])),
    ("convert YCbCr", lambda: ramp("RGB").convert("YCbCr")),
    ("convert HSV", lambda: ramp("RGBA").convert("HSV")),
    ("convert L of CMYK", lambda: ramp("CMYK").convert("RGB")),
    ("brightness", lambda: ramp("RGBA").enhance_brightness(1.15)),
    ("contrast", lambda: ramp("RGB").enhance_contrast(1.6)),
    ("sharpness", lambda: ramp("RGBX").enhance_sharpness(2.2)),
    ("paste RGB through L", lambda: pasted("RGB", ramp("RGB", (20, 4)), (-3, 2), ramp("L", (20, 4)))),
    ("paste RGBA through LA", lambda: pasted("RGBA", ramp("RGBA", (9, 9)), (30, -2), ramp("LA", (9, 9)))),
    ("paste RGBA into RGB", lambda: pasted("RGB", ramp("RGBA", (11, 3)), (5, 1))),
    ("paste RGB into RGBA", lambda: pasted("RGBA", ramp("RGB", (11, 3)), (5, 1))),
    ("alpha_composite RGBA", lambda: core.image_alpha_composite(ramp("RGBA"), ramp2("RGBA"))),
    ("composite RGB through L", lambda: core.image_composite(ramp("RGB"), core.ops_invert(ramp("RGB")), ramp("L"))),
    ("merge RGB", lambda: core.image_merge("RGB", [Wrapper(ramp("L")), Wrapper(core.ops_invert(ramp("L"))),
                                                             Wrapper(ramp2("L"))])),
    ("getchannel RGBA", lambda: ramp("RGBA").getchannel(2)),
    ("putalpha RGB", lambda: with_alpha("RGB", 77)),
    ("putalpha L band", lambda: with_alpha("L", Wrapper(core.ops_invert(ramp("L"))))),
    ("putdata L", lambda: with_data("L", list(range(100)))),
]


@pytest.mark.parametrize("name,make", CASES, ids=[c[0] for c in CASES])
def test_simd_gives_the_cpu_pixels(backends, name, make):
    only("cpu")
    expected = make()
    expected.load()
    core.take_pipeline_telemetry()
    only("cpu", "simd")
    im = make()
    im.load()
    assert pixels(im) == pixels(expected)
    record = core.take_pipeline_telemetry()
    assert record["actual_backend"] == "simd", record
    assert record["fallback_reason"] is None
    for entry in record["operation_telemetry"]:
        assert entry["path"] not in ("cpu", "unsupported"), entry


REFUSALS = [
    (lambda: ramp("RGB").enhance_color(0.5),
     "SIMD ColorSaturation is unsupported for the validated image layout/parameters"),
    (lambda: ramp("RGB").enhance_contrast(1e39), "SIMD Contrast is unsupported for the validated image layout/parameters"),
    (lambda: ramp("L").enhance_sharpness(-1e39),
     "SIMD Sharpness is unsupported for the validated image layout/parameters"),
    (lambda: core.image_blend(ramp("RGB"), core.ops_invert(ramp("RGB")), 0.25),
     "SIMD does not support BlendModule"),  # routing refuses it before the batch executor
]


@pytest.mark.parametrize("make,text", REFUSALS, ids=["color", "contrast", "sharpness", "blend"])
def test_refusals(backends, make, text):
    only("cpu")
    expected = make()
    expected.load()
    # Automatic: the CPU's pixels, with a reason.
    only("cpu", "simd")
    im = make()
    im.load()
    assert pixels(im) == pixels(expected)
    record = core.take_pipeline_telemetry()
    assert record["actual_backend"] == "cpu"
    assert record["fallback_reason"]
    # Locked to SIMD: the refusal reaches the caller.
    only("simd")
    locked = make().lock_active_backend()
    with pytest.raises(NotImplementedError) as info:
        locked.load()
    assert str(info.value) == text


def test_a_refused_operation_hands_over_once(backends):
    only("cpu", "simd")
    base = ramp("RGB")
    im = core.image_blend(core.ops_invert(base), base, 0.5)
    im.load()
    record = core.take_pipeline_telemetry()
    entries = record["operation_telemetry"]
    assert [e["operation"] for e in entries] == ["Invert", "BlendModule"]
    assert [e["path"] for e in entries] == ["vector", "cpu"]
    assert sum(e["handoff_count"] for e in entries) == 1
    assert record["fallback_reason"] == "exact host semantic control: SIMD image-layout guard for BlendModule"


# The random effects draw from one generator per process, so each back-end
# configuration runs in a fresh process (the generator at its first state).
# A spread's pixels, and those of a later spread, show whether the run drew
# the generator as the CPU does: once per record, even where SIMD refuses a
# later operation as it meets it and the CPU takes the rest over.
EFFECTS = r"""
import hashlib, sys
import _core_parallel as core
from _core_parallel import Image
for name in core.available_backends():
    (core.enable_backend if name in sys.argv[1].split(",") else core.disable_backend)(name)
def ramp(mode, size):
    bands = {{"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}}[mode]
    return Image.frombytes(mode, size, bytes((i * 37) % 256 for i in range(size[0] * size[1] * bands)))
class W:
    def __init__(self, im):
        self.im = im
def pasted(im, source, box, mask):
    im.paste(W(source), box, W(mask))
    return im
def noise(size, sigma=30.0):
    return Image.effect_noise_from_size(size, sigma)
im = {make}
later = ramp("L", (5, 3)).effect_spread(3)
print(im.mode, im.size, hashlib.sha1(im.tobytes_unpacked()).hexdigest(),
      hashlib.sha1(later.tobytes_unpacked()).hexdigest())
"""

EFFECT_CASES = [
    ("spread then saturation", "ramp('RGBA', (6, 4)).effect_spread(3).enhance_color(-0.5)"),
    ("two spreads then saturation", "ramp('RGB', (6, 4)).effect_spread(3).effect_spread(2).enhance_color(0.5)"),
    ("invert, spread, saturation", "core.ops_invert(ramp('RGB', (6, 4))).effect_spread(3).enhance_color(0.5)"),
    ("spread then sharpness", "ramp('L', (6, 4)).effect_spread(2).enhance_sharpness(-1e39)"),
    # Operands that draw when they are computed: read after the receiver's
    # spread, in the order the CPU executor reads them (a composite's mask
    # before its background), and only where the CPU reads them.
    ("composite after a spread, operand derived from it, mask of noise",
     "core.image_composite(x := ramp('L', (64, 17)).effect_spread(3), x.transpose(0), noise((64, 17), 1.0))"),
    ("composite of RGBA after a spread, RGBA mask",
     "core.image_composite(ramp('RGBA', (16, 8)).effect_spread(3), ramp('RGBA', (16, 8)).effect_spread(2),"
     " noise((16, 8)).convert('RGBA'))"),
    ("channel operation after a spread, operand of unplanned size",
     "core.chops_add(ramp('L', (16, 8)).effect_spread(3),"
     " core.chops_darker(ramp('L', (16, 8)).effect_spread(2), ramp('L', (16, 8))), 1.0, 0)"),
    ("multiply and screen of one lazy operand after a spread",
     "[core.chops_screen(core.chops_multiply(core.ops_invert(ramp('RGB', (16, 8)).effect_spread(2)), y), y)"
     " for y in [core.chops_darker(ramp('RGB', (16, 8)).effect_spread(3), ramp('RGB', (16, 8)))]][0]"),
    ("masked paste that lands nowhere", "pasted(ramp('L', (20, 10)).effect_spread(3),"
     " ramp('L', (8, 5)).effect_spread(3), (30, 2), noise((8, 5)))"),
    ("masked paste after a spread, then a composite and a spread",
     "core.image_composite(pasted(ramp('RGBA', (20, 10)).effect_spread(3), ramp('RGBA', (8, 5)).effect_spread(3),"
     " (-2, -1), noise((8, 5))), ramp('RGBA', (20, 10)).effect_spread(2), noise((20, 10))).effect_spread(2)"),
]


def fresh_run(code, backends):
    path = ":".join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", code, ",".join(backends)], capture_output=True, text=True,
                          env={"PYTHONPATH": path}, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("name,make", EFFECT_CASES, ids=[c[0] for c in EFFECT_CASES])
def test_random_effects_draw_once_whatever_runs_them(name, make):
    code = EFFECTS.format(make=make)
    want = fresh_run(code, ("cpu",))
    for backends in (("cpu", "simd"), ("gpu",), ("cpu", "simd", "gpu")):
        assert fresh_run(code, backends) == want, backends


# The same locked to one back end: a pipeline locked to SIMD is planned
# before it runs, and the plan must not compute an operand that draws ahead
# of the operations before it.
LOCKED_EFFECT_CASES = [
    ("channel operation after a spread, operand of unplanned size",
     "core.chops_add(ramp('L', (16, 8)).effect_spread(3),"
     " core.chops_darker(ramp('L', (16, 8)).effect_spread(2), ramp('L', (16, 8))), 1.0, 0).lock_active_backend()"),
    ("two channel operations with operands that draw",
     "core.chops_add(core.chops_add(ramp('L', (16, 8)).effect_spread(3),"
     " core.chops_darker(ramp('L', (16, 8)).effect_spread(3), ramp('L', (16, 8))), 1.0, 0),"
     " core.chops_lighter(noise((16, 8)), ramp('L', (16, 8))), 1.0, 0).lock_active_backend()"),
]


@pytest.mark.parametrize("name,make", LOCKED_EFFECT_CASES, ids=[c[0] for c in LOCKED_EFFECT_CASES])
def test_random_effects_draw_once_on_a_locked_back_end(name, make):
    code = EFFECTS.format(make=make)
    want = fresh_run(code, ("cpu",))
    for backends in (("simd",), ("gpu",)):
        assert fresh_run(code, backends) == want, backends


# Images without pixels that the CPU refuses: a pipeline locked to SIMD
# gives the CPU's error, not the SIMD refusal.
EMPTY_ERRORS = [
    ("reduce", lambda: Image.new("L", (0, 5), 0).reduce(2, None)),
    ("median", lambda: Image.new("RGB", (5, 0), 0).median_filter(3)),
    ("blur filter", lambda: Image.new("L", (0, 0), 0).filter_name("BLUR")),
    ("invert then median", lambda: core.ops_invert(Image.new("L", (0, 3), 0)).median_filter(3)),
]


@pytest.mark.parametrize("name,make", EMPTY_ERRORS, ids=[c[0] for c in EMPTY_ERRORS])
def test_locked_simd_gives_the_cpus_error_for_images_without_pixels(backends, name, make):
    only("cpu")
    with pytest.raises(Exception) as cpu:
        make().load()
    only("simd")
    locked = make().lock_active_backend()
    with pytest.raises(Exception) as simd:
        locked.load()
    assert (type(simd.value), str(simd.value)) == (type(cpu.value), str(cpu.value))
    assert type(cpu.value) is ValueError and str(cpu.value).startswith("image dimensions cannot be zero: ")
