"""The demo job (scripts/demo.py) at a small size: every step passes and is in
its table (the text in real fonts and the back-end section among them), the
contact sheet and every file it writes are read by the independent tools, a
failing step or a back end with other bytes than the CPU's fails the demo,
and without a GPU the back-end section says so and goes on."""
import io
import os
import re
import shutil
import subprocess
import sys

import pytest

from _core_parallel import ImageFont

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(ROOT, "scripts")
DEMO = os.path.join(SCRIPTS, "demo.py")
SIZE = (320, 200)

sys.path.insert(0, SCRIPTS)
import demo  # noqa: E402 - the demo's own step list

# The files the demo writes, and the format and size ImageMagick must find.
FILES = {
    "demo.png": ("PNG", SIZE), "demo.jpg": ("JPEG", SIZE), "demo.bmp": ("BMP3", SIZE), "demo.tif": ("TIFF", SIZE),
    "demo.gif": ("GIF", SIZE), "demo.webp": ("WEBP", SIZE),
    # ImageMagick names an icon's entry by its coding: one PNG entry.
    "demo.ico": ("PNG", (256, 160)),
    "demo-grey.png": ("PNG", SIZE), "demo-alpha.png": ("PNG", SIZE), "source.png": ("PNG", SIZE),
}


# A row of the table; a step the one-worker run did not have shows "-" there.
ROW = re.compile(r"(\S.*?: .*?)\s{2,}(\S+)\s+(\d+)x(\d+)\s+([\d.]+) ms\s+(?:([\d.]+) ms|-)\s+(\S+)\s*(.*)$")


def run(args, extra_env=None, **kwargs):
    env = dict(os.environ, PYTHONPATH=":".join(p for p in sys.path if p), **(extra_env or {}))
    env.pop("MAVREL_NUM_THREADS", None)
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env, timeout=900, **kwargs)


def table_rows(stdout):
    """The printed table: step name -> (mode, width, height, all workers,
    one worker, back end, note)."""
    rows = {}
    for line in stdout.splitlines():
        m = ROW.match(line)
        if m:
            rows[m.group(1)] = m.groups()[1:]
    return rows


def run_only(tmp_path, select, size="48x32", extra_env=None, setup=""):
    """The demo with only the steps `select` (a Python expression over a step
    `s`) at a tiny size; `setup` runs first, with the demo imported."""
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import demo\n"
        f"{setup}\n"
        f"demo.STEPS[:] = [s for s in demo.STEPS if {select}]\n"
        f"sys.exit(demo.main(['--size', '{size}', '--out', sys.argv[2]]))\n"
    )
    return run(["-c", code, SCRIPTS, str(tmp_path)], extra_env=extra_env)


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo-out")
    done = run([DEMO, "--size", f"{SIZE[0]}x{SIZE[1]}", "--out", str(out)])
    return done, out


def expected_names(stdout):
    """Every step's name; the GPU rows only where the GPU is available."""
    gpu = "the gpu back end is not available here" not in stdout
    return ["source: picture"] + [s.name for s in demo.STEPS if gpu or s.backend != "gpu"]


def test_every_step_passes_and_has_a_row(demo_run):
    done, _ = demo_run
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    rows = table_rows(done.stdout)
    names = expected_names(done.stdout)
    assert sorted(rows) == sorted(names)
    assert len(names) == len(set(names))
    assert all(r[4] is not None for r in rows.values()), "a step has no one-worker time"
    # Outside the back-end section the back end is the module's default.
    assert {r[5] for name, r in rows.items() if not name.startswith("back ends: ")} <= {"cpu", "-"}
    assert rows["files: PNG"][:3] == ("RGB", str(SIZE[0]), str(SIZE[1]))
    assert rows["geometry: rotate 30 expand"][0] == "RGB"
    assert rows["convert: quantize 16"][0] == "P"
    for line in done.stdout.splitlines():
        if line.startswith("files: "):
            assert re.search(r"[\d,]+ bytes, \w+, (exact|PSNR \d+\.\d dB)$", line), line
    # The lossless formats give the picture back exactly.
    for name in ("PNG", "BMP", "TIFF", "ICO 256", "PNG of L", "PNG of RGBA"):
        assert next(l for l in done.stdout.splitlines() if l.startswith(f"files: {name} ")).endswith("exact")
    assert f"{len(names)} steps passed" in done.stdout


def test_each_representative_step_runs_on_every_back_end(demo_run):
    done, _ = demo_run
    rows = table_rows(done.stdout)
    backends = [b for b in demo.BACKENDS if f"back ends: convert L on {b}" in rows]
    assert backends[:2] == ["cpu", "simd"]
    for label, _ in demo.REPRESENTATIVE:
        reference = rows[f"back ends: {label} on cpu"]
        for backend in backends:
            mode, w, h, _, _, ran, note = rows[f"back ends: {label} on {backend}"]
            assert (mode, w, h) == reference[:3], label
            assert (w, h) == (str(SIZE[0] // 2), str(SIZE[1] // 2)) or label == "resize bicubic"
            # Text is drawn by the text layer, not by a back end; every other
            # step ran on the back end it was given at this size.
            assert ran == ("-" if label == "text run" else backend), (label, backend, note)
            assert note.startswith("the reference" if backend == "cpu" else "same bytes: true"), note


def test_text_tiles_name_their_fonts(demo_run):
    done, _ = demo_run
    rows = table_rows(done.stdout)
    for name, label in [
        ("text: TrueType hinted | unhinted", "DejaVu Sans Book, TrueType, 9, 11, 13 px, hinted | unhinted"),
        ("text: TrueType 64 px", "DejaVu Sans Book, TrueType, 64 px"),
        ("text: CFF OpenType", "Nimbus Sans Regular, CFF, 11, 14, 32 px"),
        ("text: Type 1", "C059 Roman, Type 1, 11, 14, 32 px"),
        ("text: variable font", "Inter Regular, TrueType, 22 px, 18 instances, axes Weight, Slant"),
        ("text: built-in fonts", "Mavrel Default Sans Regular, TrueType, 10, 16, 24 px"),
    ]:
        assert rows[name][6].startswith(label), rows[name]
    # The measuring row prints the font's own lengths and boxes.
    font = ImageFont.truetype(demo.FONTS["DejaVu Sans"][0], 28)
    note = rows["text: measuring"][6]
    for text in demo.MEASURED:
        box = tuple(int(v) for v in font.getbbox_with_options(text))
        assert f"{text!r} length {font.getlength_with_options(text):.2f}, bbox {box}" in note


def test_the_unhinted_font_keeps_everything_but_its_hinting_programs(tmp_path):
    path = demo.FONTS["DejaVu Sans"][0]
    with open(path, "rb") as f:
        data = f.read()
    bare = demo.without_hinting_programs(data)
    (tmp_path / "bare.ttf").write_bytes(bare)
    script = ("import sys\nfrom fontTools.ttLib import TTFont\n"
              "a, b = TTFont(sys.argv[1]), TTFont(sys.argv[2])\n"
              "print(sorted(set(a.keys()) - set(b.keys())), sorted(set(b.keys()) - set(a.keys())),\n"
              "      all(a.reader[t] == b.reader[t] for t in b.reader.keys()))\n")
    got = subprocess.run(["/usr/bin/python3", "-c", script, path, str(tmp_path / "bare.ttf")],
                         capture_output=True, text=True)
    assert got.returncode == 0, got.stderr
    assert got.stdout.split() == ["['cvt", "',", "'fpgm',", "'prep']", "[]", "True"]
    hinted, unhinted = (ImageFont.truetype(io.BytesIO(d), 11) for d in (data, bare))
    assert unhinted.get_name() == hinted.get_name() and unhinted.glyphs == hinted.glyphs
    # At a small size the hinting programs move the outlines; without them
    # the glyphs are the plain scaled outlines.
    mask = [f.getmask2_image_with_options("Hamburg")[0] for f in (hinted, unhinted)]
    assert mask[0].tobytes_unpacked() != mask[1].tobytes_unpacked()


def test_the_independent_tools_read_every_file(demo_run):
    done, out = demo_run
    assert done.returncode == 0, done.stderr
    identify = tool("identify")
    for name, (fmt, (w, h)) in FILES.items():
        path = str(out / name)
        got = subprocess.run([identify, "-format", "%m %w %h\n", path], capture_output=True, text=True)
        assert got.returncode == 0, (name, got.stderr)
        assert got.stdout.split("\n")[0] == f"{fmt} {w} {h}", name
    assert (out / "demo.ico").read_bytes()[:6] == b"\0\0\1\0\1\0"  # an icon of one entry
    checks = [
        ([tool("djpeg"), "-outfile", os.devnull, str(out / "demo.jpg")], ""),
        ([tool("dwebp"), str(out / "demo.webp"), "-o", os.devnull], ""),
        ([tool("tiffinfo"), str(out / "demo.tif")], f"Image Width: {SIZE[0]} Image Length: {SIZE[1]}"),
        ([tool("gifsicle"), "--info", str(out / "demo.gif")], f"logical screen {SIZE[0]}x{SIZE[1]}"),
    ]
    for cmd, expected in checks:
        got = subprocess.run(cmd, capture_output=True, text=True)
        assert got.returncode == 0, (cmd, got.stderr)
        assert expected in got.stdout, (cmd, got.stdout)
    assert "warning" not in subprocess.run(checks[2][0], capture_output=True, text=True).stderr.lower()


def test_the_contact_sheet_holds_a_tile_for_every_result(demo_run):
    done, out = demo_run
    m = re.search(r"contact sheet: (\S+) \((\d+) x (\d+), (\d+) tiles\)", done.stdout)
    assert m, done.stdout
    assert m.group(1) == str(out / "contact-sheet.png")
    tiles = len(expected_names(done.stdout))
    assert int(m.group(4)) == tiles == len(table_rows(done.stdout))
    columns = 8
    rows = -(-tiles // columns)
    got = subprocess.run([tool("identify"), "-format", "%m %w %h", m.group(1)], capture_output=True, text=True)
    assert got.stdout == f"PNG {m.group(2)} {m.group(3)}"
    # Eight tiles a row, each with its three label lines, under the title.
    assert int(m.group(3)) > rows * (150 + 3 * 11)


def test_a_failing_step_fails_the_demo(tmp_path):
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import demo\n"
        "kept = [s for s in demo.STEPS if s.name == 'geometry: crop']\n"
        "def broken(ctx): raise ValueError('no such thing')\n"
        "demo.STEPS[:] = kept + [demo.Step('broken', 'on purpose', broken)]\n"
        "sys.exit(demo.main(['--size', '48x32', '--out', sys.argv[2]]))\n"
    )
    done = run(["-c", code, SCRIPTS, str(tmp_path)])
    assert done.returncode == 1, done.stdout + done.stderr
    assert "step 'broken: on purpose' failed: ValueError: no such thing" in done.stderr
    assert "1 step(s) failed: broken: on purpose" in done.stderr
    # The other steps still run and the table shows the failure.
    assert re.search(r"^geometry: crop\s+RGB\s+18x12 ", done.stdout, re.M), done.stdout
    assert re.search(r"^broken: on purpose\s+-\s+-\s+failed", done.stdout, re.M), done.stdout
    assert (tmp_path / "contact-sheet.png").exists()


def test_bad_options_are_refused():
    done = run([DEMO, "--size", "big"])
    assert done.returncode == 2
    assert "size must be WIDTHxHEIGHT, not 'big'" in done.stderr


def test_a_back_end_with_other_bytes_fails_the_demo(tmp_path):
    # A step that gives other pixels when the SIMD back end is active.
    setup = (
        "def odd(ctx):\n"
        "    import _core_parallel as core\n"
        "    return core.Image.new('L', (4, 4), 1 if 'simd' in core.active_backends() else 0)\n"
        "for b in ('cpu', 'simd'):\n"
        "    demo.step('back ends', 'odd on ' + b, backend=b,\n"
        "              reference=None if b == 'cpu' else 'back ends: odd on cpu')(odd)\n"
    )
    done = run_only(tmp_path, "s.label.startswith('odd on')", setup=setup)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "step 'back ends: odd on simd' failed: its bytes differ from the cpu back end's" in done.stderr
    rows = table_rows(done.stdout)
    assert rows["back ends: odd on cpu"][6].startswith("the reference")
    assert rows["back ends: odd on simd"][6].startswith("same bytes: FALSE")


def test_without_a_gpu_the_back_end_section_says_so_and_goes_on(tmp_path):
    # No EGL driver for the GPU library to start on.
    done = run_only(tmp_path / "out", "s.label.startswith('convert L on')",
                    extra_env={"__EGL_VENDOR_LIBRARY_FILENAMES": str(tmp_path / "none.json")})
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(r"^back ends: the gpu back end is not available here \(.+\); its rows are left out$",
                     done.stdout, re.M), done.stdout
    rows = table_rows(done.stdout)
    assert sorted(rows) == ["back ends: convert L on cpu", "back ends: convert L on simd", "source: picture"]
    assert rows["back ends: convert L on simd"][5:] == ("simd", "same bytes: true")
