"""GIF load and save through the module beside ImageMagick's convert and
gifsicle (whole processes, their start-up subtracted), on the same 2000 × 2000
256-colour picture in the same run.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_gif.py [--repeat N]

The module's figures are medians of N in-process runs: open + load of the
file ImageMagick wrote, save of the loaded "P" image, save of the same pixels
as "RGB" (the exact 256-colour path). A peer's figure is the median of N runs
of its command on the big file minus the median on a 1 × 1 file.
"""
import argparse
import io
import os
import shutil
import subprocess
import sys
import tempfile

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

import numpy as np  # noqa: E402
from _core_parallel import Image  # noqa: E402
from timing import median_ms  # noqa: E402

W = H = 2000


def process_ms(command, tiny_command, repeat):
    run = lambda cmd: subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return median_ms(lambda: run(command), repeat) - median_ms(lambda: run(tiny_command), repeat)


def picture():
    """Bands and rings of 256 colours with a little noise: compresses like a
    drawing, not like noise."""
    rng = np.random.default_rng(1)
    palette = rng.integers(0, 256, size=(256, 3), dtype=np.uint8)
    y, x = np.mgrid[0:H, 0:W]
    index = (128 + 60 * np.sin(x / 37.0) + 60 * np.cos(y / 23.0)).astype(np.int64)
    index = (index + (rng.integers(0, 3, size=(H, W)) * ((x * y) % 11 == 0))) % 256
    return palette[index]


def ppm(arr):
    return b"P6\n%d %d\n255\n" % (arr.shape[1], arr.shape[0]) + arr.tobytes()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    convert, gifsicle = shutil.which("convert", path="/usr/bin"), shutil.which("gifsicle", path="/usr/bin")
    with tempfile.TemporaryDirectory() as d:
        arr = picture()
        big_ppm, tiny_ppm = os.path.join(d, "big.ppm"), os.path.join(d, "tiny.ppm")
        big_gif, tiny_gif = os.path.join(d, "big.gif"), os.path.join(d, "tiny.gif")
        out_gif = os.path.join(d, "out.gif")
        open(big_ppm, "wb").write(ppm(arr))
        open(tiny_ppm, "wb").write(ppm(arr[:1, :1]))
        subprocess.run([convert, big_ppm, big_gif], check=True)
        subprocess.run([convert, tiny_ppm, tiny_gif], check=True)

        def load():
            im = Image.open(big_gif)
            im.load()
            return im

        indexed = load()
        rgb = Image.frombytes("RGB", (W, H), arr.tobytes())
        rgb.load()
        threads = os.environ.get("MAVREL_NUM_THREADS") or "all"
        print(f"workers: {threads}; {W} x {H}, 256 colours; medians of {args.repeat} runs, ms")
        print(f"{'operation':48s} {'module':>9s} {'peer':>9s} {'ratio':>7s}")
        rows = [
            ("load / convert GIF to null:", lambda: load(),
             ([convert, big_gif, "null:"], [convert, tiny_gif, "null:"])),
            ("save RGB / convert PPM to GIF", lambda: rgb.save(io.BytesIO(), "gif"),
             ([convert, big_ppm, out_gif], [convert, tiny_ppm, out_gif])),
            ("load + save P / gifsicle GIF to GIF", lambda: load().save(io.BytesIO(), "gif"),
             ([gifsicle, big_gif, "-o", out_gif], [gifsicle, tiny_gif, "-o", out_gif])),
            ("save P", lambda: indexed.save(io.BytesIO(), "gif"), None),
        ]
        for name, ours, peer in rows:
            a = median_ms(ours, args.repeat)
            if peer is None:
                print(f"{name:48s} {a:9.2f}")
                continue
            b = process_ms(peer[0], peer[1], args.repeat)
            print(f"{name:48s} {a:9.2f} {b:9.2f} {a / b:7.2f}")


if __name__ == "__main__":
    main()
