"""The streaming executor through the module beside the same pipelines one by
one on the GPU back end and on the CPU route, in the same run: 64 images of
1000 x 1000 RGB, each with three pending operations (a Gaussian blur, a
quarter turn and an inversion), submitted to one GpuBatchExecutor with its
default options (a result is taken whenever the budget is full) and taken
back in order; then the same 64 pipelines computed one after another with
the GPU and the CPU back ends active (the automatic road), and with the CPU
alone. Every result is checked against the CPU's bytes first.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_gpu_stream.py [--repeat N]

Each figure is the minimum of N runs. Run it once more with
MAVREL_NUM_THREADS=1 for the one-worker figures. The targets: the executor
at most 1.0 times the GPU back end one by one, and at most 4 times the CPU
route on all workers.
"""
import argparse
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(_HERE, "..", "build"))
sys.path.insert(0, os.path.join(_BUILD, "python"))
sys.path.insert(0, _HERE)

import _core_parallel as core  # noqa: E402
from _core_parallel import GpuBatchError, GpuBatchExecutor, Image  # noqa: E402
from timing import min_ms as timed  # noqa: E402

W, H = 1000, 1000
IMAGES = 64


def only(names):
    for name in core.available_backends():
        (core.enable_backend if name in names else core.disable_backend)(name)


def pictures():
    out = []
    for k in range(IMAGES):
        row = bytes((x * 7 + (x >> 3) + k * 13) & 255 for x in range(W * 3))
        im = Image.frombytes("RGB", (W, H), b"".join(row[(y % 97):] + row[:(y % 97)] for y in range(H)))
        im.load()
        out.append(im)
    return out


def pipeline(im):
    return core.ops_invert(im.gaussian_blur(2.0).transpose(2))


def through_executor(sources):
    """Submits every pipeline, taking results whenever the budget is full
    (the default budgets hold about 17 of these jobs at once)."""
    ex = GpuBatchExecutor()
    got = []
    for i, im in enumerate(sources):
        job = pipeline(im)
        while True:
            try:
                ex.submit(job, i)
                break
            except GpuBatchError as e:
                if e.kind != "QueueFull":
                    raise
                got.append(ex.next_result())
    while (r := ex.next_result()) is not None:
        got.append(r)
    ex.close()
    return got


def one_by_one(sources):
    out = []
    for im in sources:
        p = pipeline(im)
        p.load()
        out.append(p)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    threads = os.environ.get("MAVREL_NUM_THREADS", "all")
    print(f"{IMAGES} images of {W}x{H} RGB, GaussianBlur 2 + rotate 90 + invert each; workers: {threads}, "
          f"load: {os.getloadavg()[0]:.2f}")
    sources = pictures()

    only(["cpu"])
    want = [p.tobytes_unpacked() for p in one_by_one(sources)]
    only(["gpu", "cpu"])
    got = through_executor(sources)
    assert [r[1] for r in got] == list(range(IMAGES))
    assert [r[2].tobytes_unpacked() for r in got] == want, "executor results differ from the CPU"
    assert [p.tobytes_unpacked() for p in one_by_one(sources)] == want, "GPU back end results differ from the CPU"

    only(["gpu", "cpu"])
    stream_ms = timed(lambda: through_executor(sources), args.repeat)
    backend_ms = timed(lambda: one_by_one(sources), args.repeat)
    only(["cpu"])
    cpu_ms = timed(lambda: one_by_one(sources), args.repeat)
    only(["gpu", "cpu"])
    print(f"executor            {stream_ms:9.1f} ms")
    print(f"GPU back end 1 by 1 {backend_ms:9.1f} ms  executor / back end {stream_ms / backend_ms:5.2f} (target <= 1.0)")
    print(f"CPU route           {cpu_ms:9.1f} ms  executor / CPU      {stream_ms / cpu_ms:5.2f} (target <= 4)")
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
