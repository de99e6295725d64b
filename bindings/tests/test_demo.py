"""The demo job (scripts/demo.py) at a small size: every step passes and is in
its table, the contact sheet and every file it writes are read by the
independent tools, and a failing step fails the demo."""
import os
import re
import shutil
import subprocess
import sys

import pytest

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


def run(args, **kwargs):
    env = dict(os.environ, PYTHONPATH=":".join(p for p in sys.path if p))
    env.pop("MAVREL_NUM_THREADS", None)
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env, timeout=900, **kwargs)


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


def test_every_step_passes_and_has_a_row(demo_run):
    done, _ = demo_run
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    rows = {}
    for line in done.stdout.splitlines():
        m = re.match(r"(\S.*?: .*?)\s{2,}(\S+)\s+(\d+)x(\d+)\s+([\d.]+) ms\s+([\d.]+) ms\s+(\S+)", line)
        if m:
            rows[m.group(1)] = m.groups()[1:]
    names = ["source: picture"] + [s.name for s in demo.STEPS]
    assert sorted(rows) == sorted(names)
    assert len(names) == len(set(names))
    # The first run's back end is the module's default.
    assert {r[5] for r in rows.values()} <= {"cpu", "-"}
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
    assert int(m.group(4)) == len(demo.STEPS) + 1
    columns = 8
    rows = -(-(len(demo.STEPS) + 1) // columns)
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
