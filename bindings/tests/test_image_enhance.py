"""Image enhancement and effect methods: the four enhancers, the degenerate
images, effect_spread and effect_noise_from_size."""
import subprocess
import sys
import textwrap

import pytest

from _core_parallel import Image
from checks import pixels, raises


def test_text_signatures():
    for name, sig in [("enhance_brightness", "($self, factor)"), ("enhance_sharpness", "($self, factor)"),
                      ("enhance_contrast", "($self, factor)"), ("enhance_color", "($self, factor)"),
                      ("contrast_degenerate", "($self)"), ("color_degenerate", "($self)"),
                      ("effect_spread", "($self, distance)"), ("effect_noise_from_size", "(size, sigma)")]:
        assert getattr(Image, name).__text_signature__ == sig


def test_enhancers_compute_their_pixels():
    rgba = Image.frombytes("RGBA", (1, 1), bytes([200, 100, 50, 128]))
    assert pixels(rgba.enhance_brightness(2)) == bytes([255, 200, 100, 128])
    assert pixels(rgba) == bytes([200, 100, 50, 128])  # the receiver is unchanged
    centre = Image.frombytes("L", (3, 3), bytes([0, 0, 0, 0, 255, 0, 0, 0, 0]))
    assert [pixels(centre.enhance_sharpness(f))[4] for f in (0, 0.5, 2)] == [98, 176, 255]
    rgb = Image.frombytes("RGB", (1, 1), bytes([255, 0, 0]))
    assert pixels(rgb.enhance_color(0.0)) == bytes([76, 76, 76])
    grey = Image.frombytes("L", (2, 1), bytes([0, 255]))
    assert pixels(grey.enhance_contrast(0.0)) == bytes([128, 128])
    assert pixels(grey.enhance_contrast(factor=True)) == bytes([0, 255])


@pytest.mark.parametrize("method,mode,message", [
    ("enhance_brightness", "1", "image has wrong mode"),
    ("enhance_brightness", "PA", "image has wrong mode"),
    ("enhance_brightness", "P", "image has wrong mode"),
    ("enhance_sharpness", "1", "image has wrong mode"),
    ("enhance_sharpness", "PA", "image has wrong mode"),
    ("enhance_sharpness", "P", "cannot filter palette images"),
    ("enhance_contrast", "I", "image has wrong mode"),
    ("enhance_color", "F", "image has wrong mode"),
    ("enhance_contrast", "RGBa", "conversion from L to RGBa not supported"),
    ("enhance_color", "RGBa", "conversion from L to RGBa not supported"),
])
def test_enhancer_mode_refusals(method, mode, message):
    if mode == "PA":
        im = Image.frombytes("LA", (2, 2), bytes(8))
        im.putpalette(bytes(range(6)), "RGB")
        assert im.mode == "PA"
    else:
        im = Image.new(mode, (2, 2))
    raises(ValueError, message, getattr(im, method), 1.5)


@pytest.mark.parametrize("name", ["contrast_degenerate", "color_degenerate"])
def test_degenerates_refuse_premultiplied_rgba(name):
    raises(ValueError, "conversion from L to RGBa not supported", getattr(Image.new("RGBa", (1, 1)), name))


def test_hsv_and_ycbcr_contrast_take_the_operation_and_color_the_blend():
    rgb = Image.frombytes("RGB", (3, 1), bytes([10, 200, 30, 250, 0, 90, 5, 5, 5]))
    for mode in ("HSV", "YCbCr"):
        im = rgb.convert(mode)
        assert pixels(im.enhance_contrast(1.0)) == pixels(im)
        assert pixels(im.enhance_color(0.0)) == pixels(im.color_degenerate())
        assert pixels(im.enhance_color(1.0)) == pixels(im)


def test_lab_blend_paths_run_from_the_degenerate_image_to_the_image():
    lab = Image.frombytes("RGB", (2, 2), bytes(range(40, 52))).convert("LAB")
    assert pixels(lab.enhance_contrast(0.0)) == pixels(lab.contrast_degenerate())
    assert pixels(lab.enhance_contrast(1.0)) == pixels(lab)
    assert pixels(lab.enhance_color(0.0)) == pixels(lab.color_degenerate())
    assert pixels(lab.enhance_color(1.0)) == pixels(lab)


def test_degenerate_images():
    rgba = Image.frombytes("RGBA", (2, 1), bytes([255, 255, 255, 7, 0, 0, 0, 9]))
    d = rgba.contrast_degenerate()
    assert d.mode == "RGBA"
    assert pixels(d) == bytes([128, 128, 128, 7, 128, 128, 128, 9])
    rgbx = Image.frombytes("RGBX", (1, 1), bytes([255, 0, 0, 9]))
    c = rgbx.color_degenerate()
    assert c.mode == "RGBX"
    l = pixels(rgbx.convert("L"))[0]
    assert pixels(c) == bytes([l, l, l, 255])


def test_factor_conversion():
    im = Image.new("L", (1, 1))
    err = raises(TypeError, None, im.enhance_brightness, "2")
    assert "while processing 'factor'" in getattr(err, "__notes__", [])


def test_effect_spread_distance_conversion():
    im = Image.new("L", (3, 2))
    raises(OverflowError, None, im.effect_spread, -1)
    raises(OverflowError, "out of range integral type conversion attempted", im.effect_spread, 4294967296)
    err = raises(TypeError, None, im.effect_spread, 1.5)
    assert "while processing 'distance'" in getattr(err, "__notes__", [])
    assert pixels(im.effect_spread(0)) == bytes(6)


def test_effect_noise_from_size_arguments():
    err = raises(TypeError, None, Image.effect_noise_from_size, [64, 64], 5.0)
    assert "while processing 'size'" in getattr(err, "__notes__", [])
    err = raises(TypeError, None, Image.effect_noise_from_size, (64, 64, 1), 5.0)
    assert "while processing 'size'" in getattr(err, "__notes__", [])
    im = Image.effect_noise_from_size((64, 32), 5.0)
    assert (im.mode, im.size) == ("L", (64, 32))
    # Beyond the pixel limit: an exception, never a crash or an allocation.
    with pytest.raises(ValueError):
        Image.effect_noise_from_size((65536, 65536), 5.0)


@pytest.mark.parametrize("code,expected", [
    ("print(list(Image.effect_noise_from_size((8, 1), 30).tobytes_unpacked()))",
     "[176, 133, 118, 133, 56, 108, 122, 105]"),
    ("print(list(Image.frombytes('L', (3, 2), bytes(range(6))).effect_spread(3).tobytes_unpacked()))",
     "[0, 5, 5, 3, 5, 4]"),
])
def test_effects_from_a_fresh_process(code, expected):
    out = subprocess.run([sys.executable, "-c", "from _core_parallel import Image\n" + code], capture_output=True,
                         text=True, timeout=60, env={"PYTHONPATH": ":".join(p for p in sys.path if p)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected
