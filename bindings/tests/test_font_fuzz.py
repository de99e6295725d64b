"""Damaged fonts through ImageFont.truetype and the text methods: only Python
exceptions, never a crash or an internal error. The fonts are the built-in
font and a small font made by fontTools, with bytes flipped, runs zeroed or
copied and the file cut short, at fixed seeds. The run is in a child
interpreter so that a crash fails the test instead of ending the run."""
import os
import subprocess
import sys
import textwrap

FUZZ = textwrap.dedent(r'''
    import io
    import random
    import sys

    from _core_parallel import Image, ImageDraw, ImageFont

    base = [ImageFont.load_default()._source_bytes(), open(sys.argv[1], "rb").read()]
    rng = random.Random(58)

    def mutate(data):
        b = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            kind = rng.randrange(4)
            at = rng.randrange(len(b))
            if kind == 0:
                b[at] ^= 1 << rng.randrange(8)
            elif kind == 1:
                b[at] = rng.choice((0, 0xFF, 0x7F, 0x80))
            elif kind == 2:
                n = rng.randint(1, 16)
                b[at:at + n] = bytes(min(n, len(b) - at))
            else:
                src = rng.randrange(len(b))
                n = rng.randint(1, 32)
                b[at:at + n] = b[src:src + n]
        if rng.random() < 0.1:
            b = b[:rng.randrange(len(b))]
        return bytes(b)

    opened = failed = 0
    for i in range(int(sys.argv[2])):
        data = mutate(rng.choice(base))
        try:
            font = ImageFont.truetype(io.BytesIO(data), rng.choice((8, 13, 40)))
        except (OSError, ValueError) as e:
            failed += 1
            continue
        opened += 1
        draw = ImageDraw(Image.new("RGB", (64, 32)))
        for call in (
            lambda: font.getlength("Hamburg fi"),
            lambda: font.getbbox_with_options("AVA", anchor="mm"),
            lambda: font.getmask2_image_with_options("Wg"),
            lambda: font.getmask2_image_with_options("O", stroke_width=1.5),
            lambda: font.render_with_options("x", mode="RGBA", ink=0xFF00FF),
            lambda: font.render_with_options("x", mode="1", start=(0.5, 0.25)),
            lambda: font.get_variation_axes(),
            lambda: draw.text((3, 2), "Ag", font=font),
            lambda: draw.multiline_textbbox((0, 0), "a\nbc", font=font),
        ):
            try:
                call()
            except SystemError as e:
                raise AssertionError("case %d: internal error %r" % (i, e))
            except Exception as e:
                if type(e) is Exception:
                    raise AssertionError("case %d: %r" % (i, e))
    print("ok", opened, failed)
''')


def test_damaged_fonts_raise_python_exceptions_only(tmp_path):
    small = tmp_path / "small.ttf"
    subprocess.run(["/usr/bin/python3", "-c", textwrap.dedent('''
        import sys
        from fontTools.fontBuilder import FontBuilder
        from fontTools.pens.ttGlyphPen import TTGlyphPen
        fb = FontBuilder(1000, isTTF=True)
        names = [".notdef", "A", "O"]
        fb.setupGlyphOrder(names)
        fb.setupCharacterMap({65: "A", 79: "O"})
        glyphs = {}
        for name, pts in ((".notdef", []), ("A", [(0, 0), (300, 700), (600, 0)]),
                          ("O", [(50, 0), (550, 0), (550, 700), (50, 700)])):
            pen = TTGlyphPen(None)
            if pts:
                pen.moveTo(pts[0])
                for p in pts[1:]:
                    pen.qCurveTo(p, p) if name == "O" else pen.lineTo(p)
                pen.closePath()
            glyphs[name] = pen.glyph()
        fb.setupGlyf(glyphs)
        fb.setupHorizontalMetrics({n: (600, 0) for n in names})
        fb.setupHorizontalHeader(ascent=800, descent=-200)
        fb.setupNameTable({"familyName": "Fuzz", "styleName": "Regular"})
        fb.setupOS2()
        fb.setupPost()
        fb.save(sys.argv[1])
    '''), str(small)], check=True)
    env_path = ":".join(os.path.abspath(p) for p in sys.path if p)
    result = subprocess.run([sys.executable, "-c", FUZZ, str(small), "400"], capture_output=True, text=True,
                            env={"PYTHONPATH": env_path}, timeout=600, cwd=tmp_path)
    assert result.returncode == 0, result.stderr[-4000:]
    assert result.stdout.startswith("ok"), result.stdout + result.stderr[-2000:]
