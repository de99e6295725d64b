"""Opening a font through the module beside fontTools in the same run:
ImageFont.truetype of DejaVuSans (its character map and advances read as
the face opens, one length measured to show them in use) against
fontTools' TTFont + getBestCmap() + the hmtx table.

    MAVREL_BUILD_DIR=build /usr/bin/python3 bench/bench_font_open.py [--repeat N]

It runs itself once with MAVREL_NUM_THREADS=1 and once with all workers.
"""
import argparse
import io
import os
import subprocess
import sys

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(_BUILD, "python"))
sys.path.insert(0, os.path.dirname(__file__))

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def child(repeat):
    from fontTools.ttLib import TTFont
    from _core_parallel import ImageFont
    from timing import min_ms

    data = open(FONT, "rb").read()

    def ours():
        f = ImageFont.truetype(io.BytesIO(data), 16)
        f.getlength("Hamburg")

    def peer():
        t = TTFont(io.BytesIO(data))
        cmap = t.getBestCmap()
        hmtx = t["hmtx"]
        return [hmtx[cmap[c]][0] for c in (0x48, 0x61, 0x6D)]

    a, b = min_ms(ours, repeat), min_ms(peer, repeat)
    print(f"  ImageFont.truetype {a:8.3f} ms   TTFont+getBestCmap+hmtx {b:8.3f} ms   ratio {a / b:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        return child(args.repeat)
    print(f"font open: {os.path.basename(FONT)} ({os.path.getsize(FONT)} bytes); load {os.getloadavg()[0]:.2f}")
    for workers in ("1", None):
        env = dict(os.environ)
        if workers:
            env["MAVREL_NUM_THREADS"] = workers
        else:
            env.pop("MAVREL_NUM_THREADS", None)
        print(f"workers: {workers or 'all'}")
        subprocess.run([sys.executable, __file__, "--child", "--repeat", str(args.repeat)], env=env, check=True)


if __name__ == "__main__":
    main()
