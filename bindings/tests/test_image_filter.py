"""The filter methods of Image: filter objects, built-in and caller kernels,
the blurs, unsharp mask, the rank family and the mode filter; their argument
handling and error texts, the pixels they give and independence from the
worker count."""
import hashlib
import math
import os
import random
import struct
import subprocess
import sys
import textwrap

import pytest

import _core_parallel
import _mavrel_bindings_probe as probe
from _core_parallel import Image


def pixels(im):
    return im.tobytes_unpacked()


def noise(mode, size, seed=1):
    channels = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4}[mode]
    return Image.frombytes(mode, size, random.Random(seed).randbytes(size[0] * size[1] * channels))


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def palette_image():
    im = Image.new("P", (4, 4), 0)
    return im


def test_text_signatures():
    assert Image.filter.__text_signature__ == "($self, filter_type)"
    assert Image.kernel_filter.__text_signature__ == "($self, kernel, scale, offset, size)"
    assert Image.gaussian_blur.__text_signature__ == "($self, radius=None)"
    assert Image.unsharp_mask.__text_signature__ == "($self, radius, percent, threshold)"
    assert Image.rank_filter.__text_signature__ == "($self, size, rank)"
    assert Image.mode_filter.__text_signature__ == "($self, size)"


# ---------------------------------------------------------------------------
# filter objects

class Named:
    name = "BoxBlur"

    def __init__(self):
        self.calls = []

    def _apply(self, image):
        self.calls.append(image)
        return image.box_blur(1)


def test_filter_calls_apply_with_a_copy_and_returns_a_new_image():
    im = noise("RGB", (9, 7))
    f = Named()
    out = f if False else im.filter(f)
    assert len(f.calls) == 1 and f.calls[0] is not im
    assert pixels(out) == pixels(im.box_blur(1))

    class Identity:
        def _apply(self, image):
            return image
    same = im.filter(Identity)  # a class is instantiated
    assert same is not im and pixels(same) == pixels(im)


def test_filter_errors():
    msg = "filter argument should be ImageFilter.Filter instance or class"
    raises(TypeError, msg, noise("L", (4, 4)).filter, None)
    # The mode check comes first, under the type's name ("NoneType").
    raises(ValueError, "cannot filter palette images", palette_image().filter, None)

    class NeedsArgs:
        def __init__(self, x):
            pass
    with pytest.raises(TypeError):
        noise("L", (4, 4)).filter(NeedsArgs)

    class BadName:
        name = 3  # not a str: the type's name is used

        def _apply(self, image):
            return image
    raises(ValueError, "image has wrong mode", Image.new("F", (3, 3), 0).filter, BadName())

    class MedianFilter:
        def _apply(self, image):
            return 5
    with pytest.raises(TypeError):
        Image.new("F", (3, 3), 0).filter(MedianFilter())


# ---------------------------------------------------------------------------
# kernels

def test_builtin_kernels_by_name():
    im = noise("RGB", (12, 10))
    assert pixels(im.filter_name("BLUR")) == pixels(
        im.kernel_filter([1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1], 16, 0, (5, 5)))
    assert pixels(im.filter_name("EMBOSS")) == pixels(im.kernel_filter([-1, 0, 0, 0, 1, 0, 0, 0, 0], 1, 128, (3, 3)))
    raises(NotImplementedError, "Filter 'blur' not yet implemented", im.filter_name, "blur")
    raises(ValueError, "cannot filter palette images", palette_image().filter_name, "nonsense")
    with pytest.raises(TypeError):
        im.filter_name(3)


def test_kernel_index_zero_weights_the_lower_left_neighbour():
    im = noise("L", (6, 5))
    out = pixels(im.kernel_filter([1, 0, 0, 0, 0, 0, 0, 0, 0], 1, 0, (3, 3)))
    src = pixels(im)
    for y in range(5):
        for x in range(6):
            interior = 0 < x < 5 and 0 < y < 4
            assert out[y * 6 + x] == (src[(y + 1) * 6 + x - 1] if interior else src[y * 6 + x])


def test_identity_kernel_on_integer_images():
    values = [0, -1, 2, 3, -4, 8388609, 8388607, 7, 8, -9, 10, 11]  # 4 × 3, interior 8388609 and 8388607
    im = Image.frombytes("I", (4, 3), struct.pack("<12i", *values))
    out = struct.unpack("<12i", pixels(im.kernel_filter([0, 0, 0, 0, 1, 0, 0, 0, 0], 1, 0, (3, 3))))
    assert out[5] == 8388610 and out[6] == 8388607
    assert out[:5] == tuple(values[:5])  # the frame keeps negatives
    neg = Image.frombytes("I", (3, 3), struct.pack("<9i", *([5] * 4 + [-20] + [5] * 4)))
    assert struct.unpack("<9i", pixels(neg.kernel_filter([0, 0, 0, 0, 1, 0, 0, 0, 0], 1, 0, (3, 3))))[4] == 0


def test_kernel_filter_arguments():
    im = noise("L", (8, 8))
    box = im.kernel_filter(None, None, 0, (3, 3))  # scale 9
    assert pixels(box) == pixels(im.kernel_filter([1] * 9, 9, 0, (3, 3)))
    assert pixels(im.kernel_filter(None, None, 0, (5, 5))) == pixels(im.kernel_filter([1] * 25, 25, 0, (5, 5)))
    raises(ValueError, "not enough coefficients in kernel", im.kernel_filter, [1] * 9, None, 0, (5, 5))
    raises(ValueError, "bad kernel size", im.kernel_filter, [1] * 9, None, 0, (3, 5))
    raises(ValueError, "bad kernel size", im.kernel_filter, [1] * 16, None, 0, (4, 4))
    with pytest.raises(TypeError):
        im.kernel_filter([1] * 9, None, 0, [3, 3])
    with pytest.raises(OverflowError):
        im.kernel_filter([1] * 9, None, 0, (-3, -3))
    with pytest.raises(TypeError):
        im.kernel_filter("123456789", None, 0, (3, 3))
    with pytest.raises(TypeError):
        im.kernel_filter([1] * 9, None, None, (3, 3))
    # Coefficients summing to zero give a zero scale, passed on.
    im.kernel_filter([1, -1, 0, 0, 0, 0, 0, 0, 0], None, 0, (3, 3)).load()
    raises(ValueError, "image has wrong mode", Image.new("F", (3, 3), 0).kernel_filter, None, None, 0, (4, 4))


# ---------------------------------------------------------------------------
# blurs and unsharp mask

def test_box_blur_of_a_fractional_radius():
    im = Image.frombytes("L", (5, 1), bytes([0, 0, 255, 0, 0]))
    assert list(pixels(im.box_blur(1.375))) == [26, 68, 68, 68, 26]
    assert list(pixels(im.box_blur(1))) == [0, 85, 85, 85, 0]


def test_blur_radius_arguments():
    im = noise("RGB", (20, 15))
    assert pixels(im.gaussian_blur()) == pixels(im.gaussian_blur(2)) == pixels(im.gaussian_blur((2, 2)))
    assert pixels(im.box_blur(None)) == pixels(im.box_blur(2.0))
    assert pixels(im.box_blur((3, 4))) != pixels(im.box_blur(3))
    assert pixels(im.gaussian_blur((0, 3))) != pixels(im)
    assert pixels(im.gaussian_blur(-2)) == pixels(im.gaussian_blur(2))
    raises(TypeError, "radius must be a number or a sequence of two numbers", im.gaussian_blur, "3")
    raises(TypeError, "argument 1 must be sequence of length 2, not 3", im.box_blur, [1, 2, 3])
    raises(ValueError, "radius must be >= 0", im.box_blur, -1)
    raises(ValueError, "radius must be >= 0", im.box_blur, float("nan"))
    assert pixels(im.box_blur(-0.0)) == pixels(im)
    raises(ValueError, "image has wrong mode", Image.new("F", (3, 3), 0).box_blur, -1)
    raises(ValueError, "cannot filter palette images", palette_image().gaussian_blur, 1)
    pa = Image.new("PA", (4, 4), 0)
    pa.box_blur(1).load()
    raises(ValueError, "image has wrong mode", pa.gaussian_blur, 1)


def test_blurs_with_absurd_radii_finish():
    im = noise("RGB", (40, 30))
    for r in (1e30, float("inf"), 1e7):
        assert len(pixels(im.gaussian_blur(r))) == 40 * 30 * 3
    assert len(pixels(im.box_blur(1e30))) == 40 * 30 * 3
    assert pixels(im.gaussian_blur(float("nan"))) == pixels(im)


def unsharp_reference(src, blurred, percent, threshold):
    out = bytearray()
    for s, b in zip(src, blurred):
        d = s - b
        if abs(d) <= threshold:
            out.append(s)
        else:
            p = (d * percent + 2**31) % 2**32 - 2**31
            out.append(min(max(s + int(p / 100), 0), 255))
    return bytes(out)


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA", "CMYK"])
@pytest.mark.parametrize("percent,threshold", [(150, 3), (0, 3), (150, 255), (275, -1), (-80, 0)])
def test_unsharp_mask_follows_its_rule(mode, percent, threshold):
    im = noise(mode, (17, 13), 5)
    out = im.unsharp_mask(2.5, percent, threshold)
    assert out.mode == mode
    assert pixels(out) == unsharp_reference(pixels(im), pixels(im.gaussian_blur(2.5)), percent, threshold)
    if percent == 0 or threshold == 255:
        assert pixels(out) == pixels(im)


def test_unsharp_mask_defaults_and_modes():
    im = noise("RGB", (10, 10))
    assert pixels(im.unsharp_mask(None, None, None)) == pixels(im.unsharp_mask(2, 150, 3))
    for mode in ("1", "I", "F", "P", "YCbCr"):
        raises(ValueError, "image has wrong mode", Image.new(mode, (3, 3), 0).unsharp_mask, None, None, None)


# ---------------------------------------------------------------------------
# rank family and mode filter

def test_median_of_the_specified_grey_image():
    im = Image.frombytes("L", (3, 3), bytes([10, 20, 30, 40, 50, 60, 70, 80, 90]))
    assert list(pixels(im.median_filter(3))) == [20, 30, 30, 40, 50, 60, 70, 70, 80]
    assert pixels(im.rank_filter(3, 8)) == pixels(im.max_filter(3))
    assert pixels(im.rank_filter(None, None)) == pixels(im.min_filter(3))


def test_rank_family_argument_errors():
    im = noise("L", (5, 5))
    raises(ValueError, "bad rank value", im.rank_filter, 3, 9)
    raises(ValueError, "bad rank value", palette_image().rank_filter, 3, -1)  # before the mode check
    raises(ValueError, "cannot filter palette images", palette_image().rank_filter, 3, 1)
    for size in (0, 2, 4, 65537):
        raises(ValueError, "bad filter size", im.median_filter, size)
    raises(ValueError, "bad kernel size", im.max_filter, -1)
    raises(OverflowError, "Python int too large to convert to C ssize_t", im.min_filter, 2**32)
    raises(OverflowError, "Python int too large to convert to C ssize_t", im.rank_filter, 3, 2**32)
    assert pixels(im.median_filter(1)) == pixels(im)
    f = Image.new("F", (4, 4), 1.5)
    f.median_filter(3).load()
    raises(ValueError, "image has wrong mode", f.mode_filter, 3)


def test_mode_filter():
    im = noise("RGB", (9, 8))
    for size in (-5, 0, 1):
        assert pixels(im.mode_filter(size)) == pixels(im)
    assert pixels(im.mode_filter(2)) == pixels(im.mode_filter(3))
    grey = Image.frombytes("L", (3, 3), bytes([7, 7, 1, 7, 2, 3, 4, 5, 6]))
    assert pixels(grey.mode_filter(3))[4] == 7
    # Two values three times each: the lower wins.
    tie = Image.frombytes("L", (3, 3), bytes([9, 9, 9, 4, 5, 4, 4, 0, 1]))
    assert pixels(tie.mode_filter(3))[4] == 4
    p = Image.new("P", (5, 5), 3)
    out = p.mode_filter(3)
    assert out.mode == "P" and pixels(out) == pixels(p)
    # A huge window is cut to the image.
    assert len(pixels(noise("L", (60, 50)).mode_filter(2**31))) == 3000


# ---------------------------------------------------------------------------
# Independence from the worker count

_SCRIPT = textwrap.dedent("""
    import hashlib, random
    import _mavrel_bindings_probe as probe
    from _core_parallel import Image

    im = Image.frombytes("RGB", (700, 420), random.Random(3).randbytes(700 * 420 * 3))
    digest = hashlib.sha256()
    for out in (im.gaussian_blur(5), im.box_blur(3.5), im.median_filter(5), im.rank_filter(9, 30),
                im.max_filter(7), im.kernel_filter(list(range(9)), None, 4, (3, 3)),
                im.kernel_filter([(i % 7) - 3 for i in range(25)], 5, 2, (5, 5))):
        digest.update(out.tobytes_unpacked())
    print(probe.worker_count(), digest.hexdigest())
""")


def _digest(threads):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.dirname(m.__file__) for m in (_core_parallel, probe))
    if threads is None:
        env.pop("MAVREL_NUM_THREADS", None)
    else:
        env["MAVREL_NUM_THREADS"] = str(threads)
    done = subprocess.run([sys.executable, "-c", _SCRIPT], env=env, capture_output=True, text=True,
                          timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    workers, digest = done.stdout.split()
    return int(workers), digest


def test_results_do_not_depend_on_the_worker_count():
    one = _digest(1)
    default = _digest(None)
    assert one[0] == 1
    assert one[1] == default[1]
