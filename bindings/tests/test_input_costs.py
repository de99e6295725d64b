"""Small inputs whose refusal must cost little: a font whose control value
program cannot finish, a glyph too large to rasterize in colour text, and
saves past a format's size limits (from an image in memory and from a 1 KB
TIFF that declares a huge one). Each runs in a child interpreter that reports
the time and the growth of its peak memory; the bounds lie far above what the
refusals cost, and far below what doing the work first costs."""
import array
import json
import os
import struct
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(r'''
    import io
    import json
    import resource
    import sys
    import time

    from _core_parallel import Image, ImageFont

    def peak_kib():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    def measured(fn):
        before = peak_kib()
        start = time.perf_counter()
        try:
            fn()
            outcome = "no error"
        except Exception as e:
            outcome = "%s: %s" % (type(e).__name__, e)
        return {"seconds": time.perf_counter() - start, "grown_mib": (peak_kib() - before) / 1024.0,
                "outcome": outcome}

    task = json.loads(sys.argv[1])
    results = []
    if task["kind"] == "font":
        fonts = [ImageFont.truetype(task["path"], size) for size in task["sizes"]]
        def calls():
            for f in fonts:
                for call in task["calls"]:
                    for _ in range(task["repeat"]):
                        try:
                            getattr(f, call)(task["text"])
                        except OSError as e:
                            results.append(str(e))
        report = measured(calls)
        report["errors"] = sorted(set(results))
        report["error_count"] = len(results)
    elif task["kind"] == "render":
        f = ImageFont.truetype(task["path"], task["size"])
        report = measured(lambda: f.render_with_options(task["text"], mode=task["mode"]))
    elif task["kind"] == "save":
        if "tiff" in task:
            im = Image.open(io.BytesIO(bytes.fromhex(task["tiff"])))
        else:
            im = Image.new(task["mode"], tuple(task["size"]))
        if task.get("mirrored"):
            im = im.transpose(0)  # a lazy image: its pixels are computed when needed
        report = measured(lambda: im.save(io.BytesIO(), task["format"]))
    print(json.dumps(report))
''')


def run_child(task, timeout=120):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(task)], capture_output=True, text=True,
                              env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the child did not finish within %d s" % timeout)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def build_font(path, unit_box, fpgm=None, prep=None, twilight=0):
    """A TrueType font of one glyph 'A', a square of `unit_box` units on an
    em of 1000, with the given font and control value programs."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen
    from fontTools.ttLib import newTable
    from fontTools.ttLib.tables import ttProgram

    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "A"])
    fb.setupCharacterMap({65: "A"})
    pen = TTGlyphPen(None)
    for point in ((0, 0), (0, unit_box), (unit_box, unit_box), (unit_box, 0)):
        (pen.moveTo if point == (0, 0) else pen.lineTo)(point)
    pen.closePath()
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph(), "A": pen.glyph()})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (unit_box, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Costs", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    font = fb.font
    if fpgm is not None:
        for tag, code in (("fpgm", fpgm), ("prep", prep)):
            table = newTable(tag)
            table.program = ttProgram.Program()
            table.program.fromBytecode(bytes(code))
            font[tag] = table
        cvt = newTable("cvt ")
        cvt.values = array.array("h", [0])
        font["cvt "] = cvt
        maxp = font["maxp"]
        maxp.maxTwilightPoints = twilight
        maxp.maxFunctionDefs = 1
        maxp.maxStackElements = 64
        maxp.maxStorage = 1
        maxp.maxZones = 2
    font.save(path)


def test_failing_control_value_program_costs_little(tmp_path):
    # Function 0 shifts the twilight zone (SHZ[0] with the zone pointers of
    # the control value program: 65,535 points); the control value program
    # calls it 32,767 times, then loops without end.
    path = str(tmp_path / "shz.ttf")
    fpgm = [0xB0, 0, 0x2C, 0xB0, 0, 0x36, 0x2D]   # PUSHB 0 FDEF { PUSHB 0 SHZ[0] } ENDF
    prep = [0xB8, 0x7F, 0xFF, 0xB0, 0, 0x2A,      # PUSHW 32767 PUSHB 0 LOOPCALL
            0xB8, 0xFF, 0xFD, 0x1C]               # PUSHW -3 JMPR
    build_font(path, 600, fpgm, prep, twilight=65535)
    got = run_child({"kind": "font", "path": path, "sizes": [20, 33], "text": "AAAA", "repeat": 10,
                     "calls": ["getlength", "getbbox_with_options", "getmask2_image_with_options"]})
    # Every load of both sizes fails the same way, and the whole run costs
    # far less than a single complete run of the program would.
    assert got["errors"] == ["execution context too long"], got
    assert got["error_count"] == 60
    assert got["seconds"] < 10.0, got


def test_colour_text_renders_glyphs_before_the_mask(tmp_path):
    # A glyph of 32,000 units at 200 pixels: the rasterizer refuses it, and
    # the mask of the two glyphs (12,800 x 6,400 RGBA, 328 MB) is never made.
    path = str(tmp_path / "big.ttf")
    build_font(path, 32000)
    for mode in ("RGBA", "L"):
        got = run_child({"kind": "render", "path": path, "size": 200, "text": "AA", "mode": mode})
        assert got["outcome"] == "OSError: raster overflow", got
        assert got["grown_mib"] < 64, got


def huge_rgba_tiff():
    """A 1 KB uncompressed TIFF declaring 17 x 8,388,621 RGBA pixels, with
    one strip of 13 rows."""
    width, height, rows = 17, 8388621, 13
    strip = bytes(range(256)) * 4
    strip = strip[:width * rows * 4]
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 4, 146), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, 154), (277, 3, 1, 4), (278, 4, 1, rows), (279, 4, 1, len(strip)), (284, 3, 1, 1),
               (338, 3, 1, 2)]
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        ifd += struct.pack("<HHI", tag, kind, count) + (struct.pack("<HH", value, 0) if kind == 3 and count == 1
                                                         else struct.pack("<I", value))
    ifd += struct.pack("<I", 0)
    data = b"II*\x00" + struct.pack("<I", 8) + ifd
    assert len(data) == 146
    return data + struct.pack("<4H", 8, 8, 8, 8) + strip


@pytest.mark.parametrize("fmt,message", [
    ("GIF", "invalid Gif dimensions: encode: GIF height exceeds format limits"),
    ("ICO", "invalid Ico dimensions: encode: ICO entries cannot exceed 256 by 256 pixels"),
    ("WEBP", "invalid WebP dimensions: encode: WebP lossy dimensions are invalid"),
    ("JPEG", "invalid Jpeg dimensions: encode: JPEG cannot encode an image wider or taller than 65535 pixels"),
    ("BMP", "invalid Bmp dimensions: encode: BMP width and height must be at most 16384 pixels"),
])
def test_save_past_format_limits_refuses_before_the_pixels(fmt, message):
    # An image of 160 MB in memory: nothing of that size is copied or made.
    got = run_child({"kind": "save", "mode": "L", "size": [4, 40000000], "format": fmt})
    assert got["outcome"] == "OSError: " + message, got
    assert got["grown_mib"] < 32, got


@pytest.mark.parametrize("fmt,message", [
    ("GIF", "invalid Gif dimensions: encode: GIF height exceeds format limits"),
    ("ICO", "invalid Ico dimensions: encode: ICO entries cannot exceed 256 by 256 pixels"),
    ("WEBP", "invalid WebP dimensions: encode: WebP lossy dimensions are invalid"),
    ("JPEG", "unsupported Jpeg: encode: JPEG cannot encode mode Rgba8"),
])
@pytest.mark.parametrize("mirrored", [False, True])
def test_save_of_a_small_file_declaring_a_huge_image_refuses_before_decoding(fmt, message, mirrored):
    # The 570 MB the file declares are never decoded, nor mirrored.
    got = run_child({"kind": "save", "tiff": huge_rgba_tiff().hex(), "format": fmt, "mirrored": mirrored})
    assert got["outcome"] == "OSError: " + message, got
    assert got["grown_mib"] < 32, got
