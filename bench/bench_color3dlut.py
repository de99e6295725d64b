"""A 3D colour lookup table of size 33 applied to a 4000 × 3000 RGB image
through the module (Image.color3dlut(...).load()), with one worker and with
all workers.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_color3dlut.py [--repeat N]

The pool reads MAVREL_NUM_THREADS once, so without that variable each worker
count is measured in a child process of its own and the script prints both
figures and their ratio; with it, only that worker count is measured.
The table is built by color3dlut_generate (a warm colour shift of every grid
point), the image is noise. Each figure is the minimum of N runs.
"""
import argparse
import os
import random
import subprocess
import sys

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
sys.path.insert(0, os.path.join(_BUILD, "python"))

W, H = 4000, 3000
SIZE = 33


def measure(repeat):
    import _core_parallel as c
    from _core_parallel import Image
    from timing import min_ms

    table = c.color3dlut_generate((SIZE, SIZE, SIZE), 3,
                                  lambda r, g, b: (min(1.0, r * 1.1), g, b * 0.9 + 0.05))
    rng = random.Random(7)
    im = Image.frombytes("RGB", (W, H), rng.randbytes(W * H * 3))
    im.load()

    def apply():
        im.color3dlut((SIZE, SIZE, SIZE), table, 3, None).load()

    return min_ms(apply, repeat)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(f"{measure(args.repeat):.2f}")
        return
    if os.environ.get("MAVREL_NUM_THREADS"):
        ms = measure(args.repeat)
        print(f"color3dlut size {SIZE} on {W}x{H} RGB, workers {os.environ['MAVREL_NUM_THREADS']}, "
              f"load {os.getloadavg()[0]:.1f}; minimum of {args.repeat} runs: {ms:.2f} ms")
        return
    figures = {}
    for label, threads in (("one worker", "1"), ("all workers", None)):
        env = dict(os.environ)
        env.pop("MAVREL_NUM_THREADS", None)
        if threads:
            env["MAVREL_NUM_THREADS"] = threads
        out = subprocess.run([sys.executable, __file__, "--child", "--repeat", str(args.repeat)], env=env,
                             check=True, capture_output=True, text=True).stdout
        figures[label] = float(out.strip().splitlines()[-1])
    print(f"color3dlut size {SIZE} on {W}x{H} RGB, load {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors; "
          f"minimum of {args.repeat} runs, ms")
    for label, ms in figures.items():
        print(f"{label:12s} {ms:9.2f}")
    print(f"{'speed-up':12s} {figures['one worker'] / figures['all workers']:9.2f}")


if __name__ == "__main__":
    main()
