"""The road between files and images, as a caller sees it: open + load and
save of one 4000 x 3000 photo-like picture as baseline JPEG, progressive
JPEG and PNG, and resize and convert("L") of the loaded image, beside
OpenCV's Python binding in the same process and the command-line tools
(djpeg, cjpeg, ImageMagick's convert) with their start-up subtracted.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_file_road.py [--repeat N] [--no-memory]

Each figure is the minimum of N runs (default 5). The script runs itself
twice, with one worker (MAVREL_NUM_THREADS=1, OpenCV given one thread) and
with all workers, and prints both tables and the load average. Then it
measures the peak memory (maximum resident set, /usr/bin/time -v) of a
process that opens and loads the JPEG or the PNG, beside the same process
stopping before the open (the interpreter and the module), against the
file size + the image's pixel bytes + 15 %, and the peak of a save of the
loaded pixels as JPEG or PNG into an empty io.BytesIO, a used one and a
file object above the resident set before the save.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from timing import min_ms as best_ms

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
_PYTHON_DIR = os.path.join(_BUILD, "python")
sys.path.insert(0, _PYTHON_DIR)

W, H = 4000, 3000
BICUBIC = 3
IMAGEMAGICK = "/usr/bin/convert"


def picture():
    """A photo-like picture: smooth shading and colour, edges, fine texture
    and a little noise, the texture shared by the channels."""
    import numpy as np

    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    rng = np.random.default_rng(21)
    texture = rng.normal(0.0, 6.0, (H, W)).astype(np.float32)
    planes = []
    for c in range(3):
        v = 120 + 60 * np.sin(x / 370.0 + c) * np.cos(y / 290.0 - c * 0.5)
        v += 25 * np.sin((x + 2 * y) / 90.0 + c)
        v += 40 * ((((x // 130) + (y // 110)) % 7) == 0)
        v += texture + rng.normal(0.0, 2.0, (H, W))
        planes.append(np.clip(v, 0, 255))
    return np.stack(planes, axis=2).round().astype(np.uint8)


def tool_ms(cmd, tiny_cmd, repeat):
    """A command's time with the time of the same command on a tiny input
    (its start-up) subtracted."""
    def run(c):
        subprocess.run(c, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    full = best_ms(lambda: run(cmd), repeat)
    startup = best_ms(lambda: run(tiny_cmd), repeat)
    return full - startup


def write_ppm(path, arr):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (arr.shape[1], arr.shape[0]))
        f.write(arr.tobytes())


def make_files(tmp, arr):
    """The files every reader sees: JPEGs by cjpeg (quality 75, 4:2:0), the
    PNG by the module's own writer (defaults)."""
    from _core_parallel import Image

    ppm = os.path.join(tmp, "photo.ppm")
    write_ppm(ppm, arr)
    tiny = os.path.join(tmp, "tiny.ppm")
    write_ppm(tiny, arr[:8, :8].copy())
    files = {"ppm": ppm, "tiny_ppm": tiny}
    for name, extra in (("jpg", []), ("progressive_jpg", ["-progressive"])):
        for src, key in ((ppm, name), (tiny, "tiny_" + name)):
            out = os.path.join(tmp, key + ".jpg")
            subprocess.run(["cjpeg", "-quality", "75", "-sample", "2x2", *extra, "-outfile", out, src], check=True)
            files[key] = out
    im = Image.frombytes("RGB", (W, H), arr.tobytes())
    files["png"] = os.path.join(tmp, "photo.png")
    im.save(files["png"], None)
    files["tiny_png"] = os.path.join(tmp, "tiny.png")
    Image.frombytes("RGB", (8, 8), arr[:8, :8].tobytes()).save(files["tiny_png"], None)
    return files


def child(args):
    import cv2
    import numpy as np
    from _core_parallel import Image

    threads = os.environ.get("MAVREL_NUM_THREADS")
    cv2.setNumThreads(int(threads) if threads else -1)
    arr = picture()
    bgr = np.ascontiguousarray(arr[:, :, ::-1])
    repeat = args.repeat
    tmp = args.tmp
    files = {k: os.path.join(tmp, v) for k, v in (
        ("jpg", "jpg.jpg"), ("tiny_jpg", "tiny_jpg.jpg"), ("progressive_jpg", "progressive_jpg.jpg"),
        ("tiny_progressive_jpg", "tiny_progressive_jpg.jpg"), ("png", "photo.png"), ("tiny_png", "tiny.png"),
        ("ppm", "photo.ppm"), ("tiny_ppm", "tiny.ppm"))}
    data = {k: open(v, "rb").read() for k, v in files.items()}
    buffers = {k: np.frombuffer(v, dtype=np.uint8) for k, v in data.items()}
    out_jpg = os.path.join(tmp, "ours-%s.jpg" % (threads or "all"))
    out_png = os.path.join(tmp, "ours-%s.png" % (threads or "all"))
    im = Image.open(files["png"])
    im.load()
    rows = []

    def row(task, ours, cv, tool=None, note=""):
        rows.append((task, ours, cv, tool, note))

    for key, task in (("jpg", "baseline JPEG load (4:2:0, q75)"), ("progressive_jpg", "progressive JPEG load")):
        ours = best_ms(lambda: Image.open(files[key]).load(), repeat)
        cv = best_ms(lambda: cv2.imdecode(buffers[key], cv2.IMREAD_COLOR), repeat)
        dj = tool_ms(["djpeg", "-dct", "int", "-outfile", os.devnull, files[key]],
                     ["djpeg", "-dct", "int", "-outfile", os.devnull, files["tiny_" + key]], repeat)
        row(task, ours, cv, ("djpeg", dj))

    ours = best_ms(lambda: im.save(out_jpg, None), repeat)
    cv = best_ms(lambda: cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, 75]), repeat)
    cj = tool_ms(["cjpeg", "-quality", "75", "-outfile", os.devnull, files["ppm"]],
                 ["cjpeg", "-quality", "75", "-outfile", os.devnull, files["tiny_ppm"]], repeat)
    row("JPEG save (defaults)", ours, cv, ("cjpeg", cj))

    ours = best_ms(lambda: Image.open(files["png"]).load(), repeat)
    cv = best_ms(lambda: cv2.imdecode(buffers["png"], cv2.IMREAD_COLOR), repeat)
    row("PNG load (%.1f MB file)" % (len(data["png"]) / 1e6), ours, cv)

    ours = best_ms(lambda: im.save(out_png, None), repeat)
    ok, theirs = cv2.imencode(".png", bgr, [cv2.IMWRITE_PNG_COMPRESSION, 6])
    cv = best_ms(lambda: cv2.imencode(".png", bgr, [cv2.IMWRITE_PNG_COMPRESSION, 6]), max(1, repeat // 2))
    tool = None
    im_size = None
    if os.path.exists(IMAGEMAGICK):
        magick_out = os.path.join(tmp, "magick-%s.png" % (threads or "all"))
        tool = ("convert", tool_ms([IMAGEMAGICK, files["ppm"], "-quality", "65", magick_out],
                                   [IMAGEMAGICK, files["tiny_ppm"], "-quality", "65", magick_out + ".tiny.png"],
                                   max(1, repeat // 2)))
        im_size = os.path.getsize(magick_out)
    sizes = "ours %.1f MB, OpenCV %.1f MB" % (os.path.getsize(out_png) / 1e6, len(theirs) / 1e6)
    if im_size:
        sizes += ", ImageMagick %.1f MB" % (im_size / 1e6)
    row("PNG save (defaults)", ours, cv, tool, sizes)

    ours = best_ms(lambda: im.resize((8000, 6000), BICUBIC).load(), repeat)
    cv = best_ms(lambda: cv2.resize(arr, (8000, 6000), interpolation=cv2.INTER_CUBIC), repeat)
    row("resize to 8000x6000 BICUBIC", ours, cv)

    ours = best_ms(lambda: im.convert("L").load(), repeat)
    cv = best_ms(lambda: cv2.cvtColor(arr, cv2.COLOR_RGB2GRAY), repeat)
    row('convert("L")', ours, cv)

    print("workers: %s; load average %s; minimum of %d runs, ms" % (
        threads or "all (%d)" % os.cpu_count(), " ".join("%.1f" % v for v in os.getloadavg()), repeat))
    print("%-34s %9s %9s %7s   %-16s %7s" % ("task", "ours", "OpenCV", "ratio", "tool", "ratio"))
    for task, ours, cv, tool, note in rows:
        tool_text = "%-7s %8.1f" % tool if tool else ""
        tool_ratio = "%7.2f" % (ours / tool[1]) if tool and tool[1] > 0 else ""
        print("%-34s %9.1f %9.1f %7.2f   %-16s %7s  %s" % (task, ours, cv, ours / cv, tool_text, tool_ratio, note))
    sys.stdout.flush()


PEAK_SCRIPT = """
import sys
sys.path.insert(0, %r)
from _core_parallel import Image
if %r:
    im = Image.open(%r)
    im.load()
"""


def peak_kb(path, load, env):
    code = PEAK_SCRIPT % (_PYTHON_DIR, load, path)
    r = subprocess.run(["/usr/bin/time", "-v", sys.executable, "-c", code], capture_output=True, text=True, env=env)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(m.group(1)) if m else None


# A save's own peak: the process's highest resident set during the save
# (VmHWM, reset just before it through /proc/self/clear_refs) above its
# resident set when the save starts.
SAVE_PEAK_SCRIPT = """
import io, re, sys
sys.path.insert(0, %r)
from _core_parallel import Image
im = Image.open(%r)
im.load()
fmt, target, out_path = %r, %r, %r
def status(key):
    with open("/proc/self/status") as f:
        return int(re.search(key + r":\\s+(\\d+) kB", f.read()).group(1))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
if target == "bytesio":
    out = io.BytesIO()
    im.save(out, fmt)
elif target == "used bytesio":
    out = io.BytesIO(b"x")
    out.seek(1)
    im.save(out, fmt)
else:
    with open(out_path, "wb") as out:
        im.save(out, fmt)
print(status("VmHWM") - before)
"""


def save_peak_kb(path, fmt, target, out_path, env):
    code = SAVE_PEAK_SCRIPT % (_PYTHON_DIR, path, fmt, target, out_path)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    try:
        return int(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None


def memory(tmp, env):
    print("peak memory of open + load (maximum resident set, /usr/bin/time -v), MB")
    print("%-22s %8s %8s %8s %9s %9s %8s" % ("file", "file", "pixels", "limit", "process", "baseline", "load"))
    base = peak_kb(os.path.join(tmp, "photo.png"), False, env)
    for key, name in (("jpg.jpg", "baseline JPEG"), ("progressive_jpg.jpg", "progressive JPEG"), ("photo.png", "PNG")):
        path = os.path.join(tmp, key)
        size = os.path.getsize(path) / 1e6
        pixels = W * H * 3 / 1e6
        peak = peak_kb(path, True, env)
        if peak is None or base is None:
            print("%-22s (no /usr/bin/time)" % name)
            continue
        print("%-22s %8.1f %8.1f %8.1f %9.1f %9.1f %8.1f" % (
            name, size, pixels, (size + pixels) * 1.15, peak * 1024 / 1e6, base * 1024 / 1e6,
            (peak - base) * 1024 / 1e6))
    # Saves of the loaded PNG's pixels as JPEG and as PNG: the most a save
    # adds to the resident set (min of 3), beside the file it writes.
    print("peak memory of a save of the loaded pixels (highest resident set above the one before it), MB")
    print("%-8s %-14s %8s %9s" % ("format", "into", "file", "save"))
    src = os.path.join(tmp, "photo.png")
    out_path = os.path.join(tmp, "peak-out")
    for fmt in ("JPEG", "PNG"):
        for target in ("bytesio", "used bytesio", "file object"):
            peaks = [save_peak_kb(src, fmt, target, out_path, env) for _ in range(3)]
            peaks = [p for p in peaks if p is not None]
            if not peaks:
                print("%-8s %-14s (not measured)" % (fmt, target))
                continue
            size = "%8.1f" % (os.path.getsize(out_path) / 1e6) if target == "file object" else "%8s" % ""
            print("%-8s %-14s %s %9.1f" % (fmt, target, size, min(peaks) * 1024 / 1e6))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--tmp")
    parser.add_argument("--no-memory", action="store_true")
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    tmp = tempfile.mkdtemp(prefix="file-road-")
    try:
        make_files(tmp, picture())
        for threads in ("1", None):
            env = dict(os.environ)
            env.pop("MAVREL_NUM_THREADS", None)
            if threads:
                env["MAVREL_NUM_THREADS"] = threads
            subprocess.run([sys.executable, __file__, "--child", "--tmp", tmp, "--repeat", str(args.repeat)],
                           check=True, env=env)
            print()
        if not args.no_memory:
            memory(tmp, dict(os.environ))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
