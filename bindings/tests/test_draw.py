"""The ImageDraw class: construction, the image property, argument forms,
inks and the shapes from Python."""
import struct

import pytest

import _core_parallel
from _core_parallel import Image, ImageDraw, Outline
from checks import pixels, raises


def grey(w=8, h=8, value=0):
    return Image.new("L", (w, h), value)


def lit(im):
    """(x, y) of every pixel whose first sample is not 0."""
    data = pixels(im)
    bpp = len(data) // (im.size[0] * im.size[1])
    w = im.size[0]
    return {(i // bpp % w, i // bpp // w) for i in range(0, len(data), bpp) if data[i]}


def rows(*runs):
    return {(x, y) for y, x0, x1 in runs for x in range(x0, x1 + 1)}


# ---------------------------------------------------------------------------
# Construction and the image property

def test_registration_and_signatures():
    assert ImageDraw.__text_signature__ == "(image, mode=None)"
    assert Outline.__text_signature__ == "()"
    assert ImageDraw.rectangle.__text_signature__ == "($self, xy, fill, outline, width)"
    assert ImageDraw.line.__text_signature__ == "($self, xy, fill=None, width=0, joint=None)"
    assert ImageDraw.rounded_rectangle.__text_signature__ == (
        "($self, xy, radius=0.0, fill=None, outline=None, width=1)")
    assert ImageDraw.regular_polygon.__text_signature__ == (
        "($self, bounding_circle, n_sides, rotation, fill, outline, width)")
    assert Outline.curve.__text_signature__ == "($self, x1, y1, x2, y2, x3, y3)"
    names = _core_parallel.__all__
    assert names.index("Iterator") < names.index("ImageDraw") < names.index("Outline")


def test_modes_accepted_at_construction():
    ImageDraw(grey())
    ImageDraw(grey(), "L")
    ImageDraw(Image.new("RGB", (2, 2)), "RGBA")
    raises(ValueError, "mode mismatch", ImageDraw, Image.new("RGBA", (2, 2)), "RGB")
    raises(ValueError, "mode mismatch", ImageDraw, grey(), "RGB")
    for bad in ("path.png", 5):
        with pytest.raises(TypeError):
            ImageDraw(bad)
    with pytest.raises(TypeError):
        ImageDraw(grey(), 5)


def test_drawing_leaves_the_source_image_alone():
    src = grey(4, 4)
    d = ImageDraw(src)
    d.point([(1, 1)], 200)
    a, b = d.image, d.image
    assert a is not b
    assert pixels(a) == pixels(b)
    assert lit(a) == {(1, 1)}
    assert pixels(src) == bytes(16)


def test_rgb_images_come_back_rgb_after_any_drawing():
    for mode in (None, "RGBA"):
        d = ImageDraw(Image.new("RGB", (4, 4)), mode)
        d.bitmap((0, 0), Image.new("RGBA", (2, 2), (1, 2, 3, 4)), None)
        d.rectangle((0, 0, 3, 3), (9, 9, 9), None, None)
        assert d.image.mode == "RGB"


# ---------------------------------------------------------------------------
# Inks

def test_inks_of_the_brief_cases():
    d = ImageDraw(Image.new("RGB", (1, 1)), "RGBA")
    d.point([(0, 0)], (255, 255, 255, 128))
    assert pixels(d.image) == bytes([128, 128, 128])
    g = ImageDraw(grey(1, 1))
    g.point([(0, 0)], "red")
    assert pixels(g.image) == bytes([255])
    a = ImageDraw(Image.new("RGBA", (1, 1)))
    a.point([(0, 0)], (255, 255, 255, 128))
    assert pixels(a.image) == bytes([255, 255, 255, 128])


@pytest.mark.parametrize("mode,color,exc,message", [
    ("L", 0.5, TypeError, "color must be int or single-element tuple"),
    ("RGB", 0.5, TypeError, "color must be int or tuple"),
    ("RGB", (1, 2), TypeError, "color must be int, or tuple of one, three or four elements"),
    ("RGB", (255.0, 0, 0), TypeError, "color must be int, or tuple of one, three or four elements"),
    ("RGB", object(), TypeError, "color must be int, or tuple of one, three or four elements"),
    ("LA", (7,), TypeError, "color must be int, or tuple of one or two elements"),
    ("RGB", 2 ** 31, TypeError, "color must be int, or tuple of one, three or four elements"),
])
def test_colours_the_mode_cannot_take(mode, color, exc, message):
    d = ImageDraw(Image.new(mode, (2, 2)))
    raises(exc, message, d.point, [(0, 0)], color)
    raises(exc, message, d.rectangle, (0, 0, 1, 1), color, None, None)


def test_integer_and_float_images_take_their_values():
    i = ImageDraw(Image.new("I", (2, 1)))
    i.point([(0, 0)], -5)
    i.point([(1, 0)], None)  # default ink 1
    assert struct.unpack("<2i", pixels(i.image)) == (-5, 1)
    f = ImageDraw(Image.new("F", (1, 1)))
    f.point([(0, 0)], 0.25)
    assert struct.unpack("<f", pixels(f.image)) == (0.25,)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Real:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


def test_numbers_of_other_types_convert_through_index_and_float():
    d = ImageDraw(grey())
    d.point([(Index(1), Index(2))], Index(255))
    d.line([Index(3), Index(0), Index(3), Index(2)], 255)
    assert lit(d.image) == {(1, 2), (3, 0), (3, 1), (3, 2)}
    raises(ValueError, "incorrect coordinate type", d.point, [Real(1.0), 2], 1)
    f = ImageDraw(Image.new("F", (1, 1)))
    f.point([(0, 0)], Real(0.25))
    assert struct.unpack("<f", pixels(f.image)) == (0.25,)
    # Centres are floats: __float__ or, failing that, __index__.
    a, b = ImageDraw(grey()), ImageDraw(grey())
    a.circle((Index(4), Real(3.0)), 2, 255)
    b.circle((4, 3), 2, 255)
    assert lit(a.image) == lit(b.image) != set()
    raises(TypeError, "'NoneType' object is not subscriptable", a.circle, (4, "3"), 2, 255)


# ---------------------------------------------------------------------------
# Coordinates

@pytest.mark.parametrize("xy,exc,message", [
    ((1, 2, 3), ValueError, "wrong number of coordinates"),
    ((1, 2, 3, 4, 5), TypeError, "coordinate list must contain exactly 2 coordinates"),
    (((1, 2), (3,)), ValueError, "incorrect coordinate type"),
    ((0.5, 0, 10, 10), TypeError, "coordinate list must contain exactly 2 coordinates"),
    ("abcd", TypeError, "coordinate list must contain exactly 2 coordinates"),
])
def test_box_errors(xy, exc, message):
    d = ImageDraw(Image.new("RGB", (8, 8)))
    raises(exc, message, d.rectangle, xy, None, None, None)
    raises(exc, message, d.arc, xy, 0, 90)


def test_point_and_line_errors():
    d = ImageDraw(grey())
    raises(ValueError, "wrong number of coordinates", d.point, (1, 2, 3), 1)
    raises(TypeError, "argument must be sequence", d.point, "ab", 1)
    raises(ValueError, "incorrect coordinate type", d.point, [1.5, 2], 1)
    raises(TypeError, "coordinate list must contain at least 2 coordinates", d.polygon, [(1, 1)], 1, None, 1)
    d.point([], 1)
    d.line([(1, 1)], 255)
    assert lit(d.image) == set()


def test_order_checks_and_missing_arguments():
    d = ImageDraw(Image.new("RGB", (8, 8)))
    raises(ValueError, "x1 must be greater than or equal to x0", d.rectangle, [(10, 0), (0, 10)], None, None, None)
    raises(ValueError, "y1 must be greater than or equal to y0", d.rectangle, (0, 10, 10, 0), None, None, None)
    raises(ValueError, "x1 must be greater than or equal to x0", d.ellipse, (10, 10, 5, 5), None, None, None)
    raises(ValueError, "y1 must be greater than or equal to y0", d.ellipse, (10, 10, 10, 5), None, None, None)
    d.ellipse((10, 10, 10, 10), None, None, None)
    d.arc([(10, 0), (0, 10)], 0, 90)
    with pytest.raises(TypeError):
        d.rectangle((0, 0, 4, 4))
    raises(ValueError, "not enough values to unpack (expected 4, got 2)", d.rounded_rectangle, (0, 0))
    raises(ValueError, "wrong number of coordinates", d.rounded_rectangle, (0, 0, 10))


# ---------------------------------------------------------------------------
# Shapes

def test_exact_pixels_of_small_shapes():
    d = ImageDraw(grey(16, 16))
    d.ellipse((0, 0, 4, 4), 255, None, None)
    assert lit(d.image) == rows((0, 1, 3), (1, 0, 4), (2, 0, 4), (3, 0, 4), (4, 1, 3))
    r = ImageDraw(grey(16, 16))
    r.ellipse((0, 0, 4, 4), None, 255, 1)
    assert len(lit(r.image)) == 12
    a = ImageDraw(grey(16, 16))
    a.arc((0, 0, 10, 10), 0, 90, 255)
    assert lit(a.image) == {(10, 5), (10, 6), (10, 7), (9, 8), (8, 9), (5, 10), (6, 10), (7, 10)}
    ln = ImageDraw(grey())
    ln.line([(0, 0), (4, 2)], 255)
    assert lit(ln.image) == {(0, 0), (1, 1), (2, 1), (3, 2), (4, 2)}
    rc = ImageDraw(grey())
    rc.rectangle((2, 2, 5, 4), None, 255, 1)
    assert lit(rc.image) == rows((2, 2, 5), (4, 2, 5)) | {(2, 3), (5, 3)}


def test_default_inks_of_box_shapes():
    rgb = ImageDraw(Image.new("RGB", (12, 12)))
    rgb.rectangle((0, 0, 10, 10), None, None, None)
    assert pixels(rgb.image)[:3] == bytes([255, 255, 255])
    assert (5, 5) not in lit(rgb.image)
    g = ImageDraw(grey(12, 12))
    g.rectangle((0, 0, 10, 10), None, None, None)
    g.polygon([(0, 0), (5, 0), (5, 5)], None, None, None)
    assert lit(g.image) == set()
    g.arc((0, 0, 10, 10), 0, 360)  # an arc always has an ink: opaque black here
    assert lit(g.image) == set()
    w = ImageDraw(Image.new("RGB", (12, 12)))
    w.arc((0, 0, 10, 10), 0, 360)
    assert (0, 5) in lit(w.image)


def test_line_widths():
    d0 = ImageDraw(grey(12, 12))
    d0.line([(0, 5), (10, 5)], 255)  # width omitted: 0, the one-pixel line
    assert lit(d0.image) == rows((5, 0, 10))
    d1 = ImageDraw(grey(12, 12))
    d1.line([(0, 5), (10, 5)], 255, None)
    assert lit(d1.image) == rows((5, 0, 10))
    d3 = ImageDraw(grey(12, 12))
    d3.line([(0, 5), (10, 5)], 255, 3)
    assert lit(d3.image) == rows((4, 0, 10), (5, 0, 10), (6, 0, 10))


def test_curve_joints():
    straight = ImageDraw(grey(40, 40))
    straight.line([(2, 20), (20, 20), (38, 20)], 255, 10, "curve")
    plain = ImageDraw(grey(40, 40))
    plain.line([(2, 20), (20, 20), (38, 20)], 255, 10)
    assert pixels(straight.image) == pixels(plain.image)  # a straight line gets no joint
    bent = ImageDraw(grey(40, 40))
    bent.line([(2, 30), (20, 10), (38, 30)], 255, 10, "curve")
    sharp = ImageDraw(grey(40, 40))
    sharp.line([(2, 30), (20, 10), (38, 30)], 255, 10)
    assert lit(sharp.image) < lit(bent.image)
    other = ImageDraw(grey(40, 40))
    other.line([(2, 30), (20, 10), (38, 30)], 255, 10, "round")
    assert pixels(other.image) == pixels(sharp.image)
    thin = ImageDraw(grey(40, 40))
    thin.line([(2, 30), (20, 10), (38, 30)], 255, 4, "curve")
    thin_plain = ImageDraw(grey(40, 40))
    thin_plain.line([(2, 30), (20, 10), (38, 30)], 255, 4)
    assert pixels(thin.image) == pixels(thin_plain.image)


@pytest.mark.parametrize("radius,kind", [
    (0, "rectangle"), (10, "rounded"), (30, "rounded"), (50, "ellipse"), (0.4, "rectangle"), (0.5, "rounded")])
def test_rounded_rectangle_radius_rules(radius, kind):
    d = ImageDraw(grey(110, 60))
    d.rounded_rectangle((0, 0, 100, 50), radius, 255)
    ref = ImageDraw(grey(110, 60))
    if kind == "rectangle":
        ref.rectangle((0, 0, 100, 50), 255, None, 1)
    elif kind == "ellipse":
        ref.ellipse((0, 0, 100, 50), 255, None, 1)
    if kind == "rounded":
        assert (50, 25) in lit(d.image)
        if radius >= 10:
            assert (0, 0) not in lit(d.image) and (100, 50) not in lit(d.image)
            assert (50, 0) in lit(d.image)
    else:
        assert pixels(d.image) == pixels(ref.image)


def test_circle_centre_forms():
    d = ImageDraw(grey(20, 20))
    raises(TypeError, "'int' object is not subscriptable", d.circle, 5, 2)
    with pytest.raises(KeyError) as info:
        d.circle({}, 2)
    assert info.value.args == (0,)
    raises(TypeError, "unsupported operand type(s) for -: 'str' and 'int'", d.circle, "ab", 2)
    raises(IndexError, "tuple index out of range", d.circle, [1], 2)
    raises(TypeError, "'NoneType' object is not subscriptable", d.circle, None, 2)
    d.circle((10.7, 8.2), 4.9, 255)
    ref = ImageDraw(grey(20, 20))
    ref.ellipse((6, 4, 14, 12), 255, None, 1)
    assert pixels(d.image) == pixels(ref.image)


def test_chords_and_pie_slices():
    pie = ImageDraw(grey(30, 30))
    pie.pieslice((0, 0, 20, 20), 10, 60, 255)
    assert all(x >= 10 and y >= 10 for x, y in lit(pie.image))
    ch = ImageDraw(grey(30, 30))
    ch.chord((0, 0, 20, 20), 0, 180, 255)
    assert lit(ch.image) and all(y >= 10 for _, y in lit(ch.image))
    back = ImageDraw(grey(30, 30))
    back.pieslice((0, 0, 20, 20), 200, 100, 255)  # start above end is accepted
    assert lit(back.image)


def test_regular_polygon_vertices():
    d = ImageDraw(grey(100, 100))
    d.regular_polygon((50, 50, 20), 4, 0, None, 255, 1)
    ref = ImageDraw(grey(100, 100))
    ref.polygon([(35, 64), (64, 64), (64, 35), (35, 35)], None, 255, 1)
    assert pixels(d.image) == pixels(ref.image)
    t = ImageDraw(grey(100, 100))
    t.regular_polygon(((50, 50), 20), 3, None, 255, None, None)
    tref = ImageDraw(grey(100, 100))
    tref.polygon([(32, 60), (67, 60), (50, 30)], 255, None, 1)
    assert pixels(t.image) == pixels(tref.image)
    for n in (2, 3.0, "3"):
        raises(ValueError, "n_sides should be an int > 2", d.regular_polygon, (50, 50, 20), n, 0, 1, None, 1)
    circle_msg = "bounding_circle should contain 2D coordinates and a radius (e.g. (x, y, r) or ((x, y), r) )"
    raises(ValueError, circle_msg, d.regular_polygon, [50, 50, 20], 4, 0, 1, None, 1)
    raises(ValueError, "n_sides should be an int > 2", d.regular_polygon, [50, 50, 20], 2, 0, 1, None, 1)


def test_bitmap():
    d = ImageDraw(grey(4, 4))
    raises(ValueError, "bad transparency mask", d.bitmap, (0, 0), Image.new("P", (2, 2)), None)
    raises(TypeError, "color must be int or single-element tuple", d.bitmap, (0, 0), grey(2, 2), (255, 0, 0))
    f = ImageDraw(Image.new("F", (2, 2)))
    raises(TypeError, "must be real number, not tuple", f.bitmap, (0, 0), grey(2, 2), (255, 0, 0))
    d.bitmap((-1.5, 2.9), grey(2, 2, 255), None)
    assert lit(d.image) == {(0, 2), (0, 3)}
    rgb = ImageDraw(Image.new("RGB", (1, 1)))
    rgb.bitmap((0, 0), grey(1, 1, 128), (255, 255, 255))
    assert pixels(rgb.image) == bytes([128, 128, 128])


# ---------------------------------------------------------------------------
# Outline and shape

def test_outline_points_and_close():
    o = Outline()
    o.line(0, 0)
    o.line(10, 0)
    o.line(10, 10)
    o.close()
    o.close()
    d = ImageDraw(grey(12, 12))
    d.shape(o, 255, None)
    ref = ImageDraw(grey(12, 12))
    ref.polygon([(0, 0), (10, 0), (10, 10)], 255, None, 1)
    assert pixels(d.image) == pixels(ref.image)
    with pytest.raises(TypeError):
        o.line(1.5, 0)
    raises(ValueError, "outline has no current point", Outline().curve, 0, 0, 10, 10, 10, 10)


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def flattened(p0, c):
    """The 32 points of a cubic from p0, in single precision step by step."""
    x0, y0 = f32(p0[0]), f32(p0[1])
    x1, y1, x2, y2, x3, y3 = (f32(v) for v in c)
    out = []
    for i in range(1, 33):
        t = f32(i * 0.03125)
        a = f32(t * t)
        u = f32(1 - t)
        v = f32(u * u)

        def coord(q0, q1, q2, q3):
            inner = f32(f32(f32(a * q2) * u) + f32(f32(t * q1) * v))
            total = f32(f32(f32(t * a) * q3) + f32(f32(3 * inner) + f32(f32(u * v) * q0)))
            return int(f32(total + 0.5))

        out.append((coord(x0, x1, x2, x3), coord(y0, y1, y2, y3)))
    return out


def test_curves_flatten_into_32_points():
    o = Outline()
    o.move(20, 2)  # after earlier points: starts anew
    o.move(2, 2)
    o.curve(2, 30, 30, 30, 30.4, 2.6)
    expected = [(2, 2)] + flattened((2, 2), (2, 30, 30, 30, 30.4, 2.6))
    assert expected[-1] == (30, 3)
    d = ImageDraw(grey(40, 40))
    d.shape(o, 255, None)
    ref = ImageDraw(grey(40, 40))
    ref.polygon(expected + [expected[0]], 255, None, 1)
    assert pixels(d.image) == pixels(ref.image)
    # Negative coordinates move toward zero: -3.6 becomes -3, 0.5 becomes 1.
    assert flattened((0, 0), (0, 0, 0, 0, -3.6, 0.5))[-1] == (-3, 1)
    neg = Outline()
    neg.move(0, 0)
    neg.curve(0, 0, 0, 0, -3.6, 0.5)
    two = Outline()
    two.line(0, 0)
    two.line(4, 4)
    two.close()  # two points: nothing appended
    d2 = ImageDraw(grey(8, 8))
    d2.shape(two, 255, None)
    assert lit(d2.image) == {(0, 0), (1, 1), (2, 2), (3, 3), (4, 4)}


def test_shape_ink_choice():
    o = Outline()
    for x, y in ((1, 1), (10, 1), (10, 10)):
        o.line(x, y)
    both = ImageDraw(Image.new("RGB", (12, 12)))
    both.shape(o, (1, 2, 3), (4, 5, 6))
    assert pixels(both.image)[(1 * 12 + 5) * 3:(1 * 12 + 5) * 3 + 3] == bytes([4, 5, 6])
    none = ImageDraw(grey(12, 12))
    none.shape(o, None, None)
    assert lit(none.image) == set()
    flat = ImageDraw(grey(12, 12))
    flat.shape((0, 0, 10, 0, 10, 10), 255, None)
    assert (9, 1) in lit(flat.image)


# ---------------------------------------------------------------------------
# Long chains

def test_long_chains_of_shapes_draw_lazily_in_order():
    d = ImageDraw(grey(64, 64))
    for i in range(10000):
        d.line([(i % 64, 0), (63 - i % 64, 63)], i % 256)
    im = d.image
    im.load()
    ref = ImageDraw(grey(64, 64))
    for i in range(9936, 10000):
        ref.line([(i % 64, 0), (63 - i % 64, 63)], i % 256)
    assert pixels(im) == pixels(ref.image)


ROUND_SHAPES_FAR_AND_WIDE = r'''
import sys
from _core_parallel import Image, ImageDraw
BIG = 2_000_000_000
def lit(d):
    return sum(1 for v in d.image.tobytes_unpacked() if v)
shapes = [
    # (draw call, pixels lit of a 7 x 5 image): far outside, then around it.
    (lambda d: d.circle((6e8, 6e8), 2e8, None, 255, 1), 0),
    (lambda d: d.circle((6e8, 6e8), 2e8, 255, 255, 4_000_000_000), 0),
    (lambda d: d.ellipse((2 * 10**8, 2 * 10**8, 6 * 10**8, 6 * 10**8), 255, None, 1), 0),
    (lambda d: d.ellipse((-BIG, 10**9, 100, BIG), 255, 9, 7), 0),
    (lambda d: d.rounded_rectangle((2 * 10**8, 2 * 10**8, 6 * 10**8, 6 * 10**8), 1e8, 255, 9, 3), 0),
    (lambda d: d.arc((2 * 10**8, 2 * 10**8, 6 * 10**8, 6 * 10**8), 10, 200, 255, 5), 0),
    (lambda d: d.pieslice((2 * 10**8, 2 * 10**8, 6 * 10**8, 6 * 10**8), 10, 200, 255, 9, 5), 0),
    (lambda d: d.chord((-BIG, -BIG, -10**9, 0), 10, 200, 255, 9, 5), 0),
    (lambda d: d.circle((0, 0), 1e9, 255, None, 1), 35),
    (lambda d: d.ellipse((-10**9, -10**9, 10**9, 10**9), 255, 9, 4_000_000_000), 35),
    (lambda d: d.pieslice((-10**9, -10**9, 10**9, 10**9), -90, 180, 255, 9, 3), 35),
    (lambda d: d.chord((-10**9, -10**9, 10**9, 10**9), 100, 380, 255, 9, 3), 35),
    (lambda d: d.rounded_rectangle((-10**9, -10**9, 10**9, 10**9), 9e8, 255, 9, 3), 35),
    (lambda d: d.rounded_rectangle((-BIG, -BIG, BIG, BIG), 1.5e9, 255, 9, 50), 35),
    (lambda d: d.arc((-3, -BIG, 3, 4), 0, 359, 255, 1), None),
    (lambda d: d.arc((-BIG, -3, 3, 3), 0, 300, 255, 1), None),
    (lambda d: d.ellipse((-10**9, 2, 10**9, BIG), None, 255, 2), None),
    (lambda d: d.pieslice((-BIG, -BIG, 3, 3), 30, 300, None, 255, 10**6), None),
]
for i, (draw, expected) in enumerate(shapes):
    d = ImageDraw(Image.new("L", (7, 5)))
    draw(d)
    n = lit(d)
    assert expected is None or n == expected, (i, n, expected)
print("ok")
'''


def test_round_shapes_far_outside_or_around_a_small_image_take_no_time():
    # The walk of a curve skips the rows above the image and runs along
    # rows and columns that lie outside it: shapes of up to 2e9 pixels, far
    # from a small image or around it, are drawn at once (each of these
    # took seconds to minutes when every step of the curve was walked).
    import os
    import subprocess
    import sys
    env_path = ":".join(os.path.abspath(p) for p in sys.path if p)
    result = subprocess.run([sys.executable, "-c", ROUND_SHAPES_FAR_AND_WIDE], capture_output=True, text=True,
                            env={"PYTHONPATH": env_path}, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "ok"
