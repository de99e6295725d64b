"""Many small images at once: the job a thumbnailing service runs most (open a
JPEG file, thumbnail((256, 256)), save the thumbnail as a JPEG file) through
the module, beside OpenCV's Python binding in the same run (cv2.imdecode of
the file's bytes, cv2.resize INTER_AREA to the same size, cv2.imencode at
quality 75), at 0.3, 1 and 4 MP.

    MAVREL_BUILD_DIR=build-bench /usr/bin/python3 bench/bench_thumbnails.py [--repeat N] [--jobs N]
        [--sizes 0.3,1,4] [--threads 1,2,4,8]

The pictures are photo-like (bench/pictures.py), written as JPEG by cjpeg
(quality 75, 4:2:0). For each size it prints, as the minimum of N runs
(default 5; 10 x N single calls for the one-call figures):
- the stages alone, one call at a time: open + load of the file against
  cv2.imdecode of its bytes (already in memory), the thumbnail of the loaded
  image against cv2.resize, the save of the thumbnail to a new file against
  cv2.imencode;
- the whole job one at a time (ms per job);
- the jobs (default 400; 100 at 4 MP) spread over 1, 2, 4 and 8 Python
  threads, each thread taking every T-th job and writing a file of its own:
  the wall time of all of them, the throughput (jobs per second) and the
  process CPU time per job (on a busy machine the wall time is bounded by
  the free processors; the CPU time shows what the jobs cost).
The ratio is ours over OpenCV's time (below 1: ours is faster). OpenCV keeps
its own threads (given MAVREL_NUM_THREADS when that is set), as a service
would run it. The load average is printed with every table: figures taken
while other work runs are noisy, the ratio less so.
"""
import argparse
import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

_BUILD = os.environ.get("MAVREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
sys.path.insert(0, os.path.join(_BUILD, "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from _core_parallel import Image  # noqa: E402
from pictures import photo_like  # noqa: E402
from timing import min_ms, match_opencv_threads  # noqa: E402

SIZES = {"0.3": (640, 480), "1": (1280, 853), "4": (2448, 1632)}
BOX = (256, 256)
QUALITY = [cv2.IMWRITE_JPEG_QUALITY, 75]


def write_jpeg(tmp, name, arr):
    ppm = os.path.join(tmp, name + ".ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (arr.shape[1], arr.shape[0]))
        f.write(arr.tobytes())
    path = os.path.join(tmp, name + ".jpg")
    subprocess.run(["cjpeg", "-quality", "75", "-sample", "2x2", "-outfile", path, ppm], check=True)
    os.remove(ppm)
    return path


def in_threads(count, jobs, job):
    """Wall time and process CPU time (ms) of `jobs` calls of job(thread,
    index) spread over `count` threads, thread t taking the indices t,
    t + count, ..."""
    start = threading.Barrier(count + 1)
    failures = []

    def worker(t):
        start.wait()
        try:
            for i in range(t, jobs, count):
                job(t, i)
        except BaseException as e:  # reported after the run
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(count)]
    for th in threads:
        th.start()
    start.wait()
    c0 = time.process_time()
    t0 = time.perf_counter()
    for th in threads:
        th.join()
    elapsed = (time.perf_counter() - t0) * 1000.0
    cpu = (time.process_time() - c0) * 1000.0
    if failures:
        raise failures[0]
    return elapsed, cpu


def best_threaded(count, jobs, job, repeat, clean):
    """The least disturbed of `repeat` threaded runs after a warm-up: its wall
    time and the least CPU time of them, ms."""
    in_threads(count, jobs, job)
    clean()
    walls, cpus = [], []
    for _ in range(repeat):
        wall, cpu = in_threads(count, jobs, job)
        clean()
        walls.append(wall)
        cpus.append(cpu)
    return min(walls), min(cpus)


def bench_size(label, tmp, args, thread_counts):
    w, h = SIZES[label]
    src = write_jpeg(tmp, "photo-%s" % label, photo_like(w, h))
    data = open(src, "rb").read()
    buf = np.frombuffer(data, dtype=np.uint8)
    out_dir = os.path.join(tmp, "out-" + label)
    os.mkdir(out_dir)
    # Every save writes a new file, as a service does: rewriting one file
    # costs far more on some file systems (ext4 flushes a file truncated and
    # written again when it is closed).
    numbers = itertools.count()

    def fresh_out():
        return os.path.join(out_dir, "one-%d.jpg" % next(numbers))

    def clean():
        for name in os.listdir(out_dir):
            os.remove(os.path.join(out_dir, name))

    loaded = Image.open(src)
    loaded.load()
    thumb = loaded.copy()
    thumb.thumbnail(BOX)
    thumb.load()
    tw, th = thumb.size
    bgr = cv2.imdecode(buf, cv2.IMREAD_COLOR)
    small = cv2.resize(bgr, (tw, th), interpolation=cv2.INTER_AREA)

    # The files are removed between runs.
    def ours_job(t=0, i=None):
        im = Image.open(src)
        im.thumbnail(BOX)
        im.save(fresh_out() if i is None else os.path.join(out_dir, "%d.jpg" % i), "JPEG")

    def cv_job(t=0, i=None):
        img = cv2.imdecode(buf, cv2.IMREAD_COLOR)
        img = cv2.resize(img, (tw, th), interpolation=cv2.INTER_AREA)
        ok, enc = cv2.imencode(".jpg", img, QUALITY)
        assert ok

    def ours_thumbnail():
        c = loaded.copy()
        c.thumbnail(BOX)
        c.load()

    # One call is short: its figure is the least of 10 x N calls.
    r = 10 * args.repeat

    def ours_ms(f):
        ms = min_ms(f, r)
        clean()
        return ms

    rows = [
        ("open + load / cv2.imdecode", ours_ms(lambda: Image.open(src).load()),
         min_ms(lambda: cv2.imdecode(buf, cv2.IMREAD_COLOR), r)),
        ("thumbnail / cv2.resize INTER_AREA", ours_ms(ours_thumbnail),
         min_ms(lambda: cv2.resize(bgr, (tw, th), interpolation=cv2.INTER_AREA), r)),
        ("save JPEG / cv2.imencode q75", ours_ms(lambda: thumb.save(fresh_out(), "JPEG")),
         min_ms(lambda: cv2.imencode(".jpg", small, QUALITY), r)),
        ("job, one at a time", ours_ms(ours_job), min_ms(cv_job, r)),
    ]
    jobs = args.jobs if args.jobs else (100 if label == "4" else 400)
    threaded = []
    for count in thread_counts:
        ours = best_threaded(count, jobs, ours_job, args.repeat, clean)
        theirs = best_threaded(count, jobs, cv_job, args.repeat, clean)
        threaded.append((count, ours, theirs))

    print("%s MP (%d x %d, JPEG %.0f kB) -> %d x %d; load average %s; minimum of %d runs" % (
        label, w, h, len(data) / 1e3, tw, th, " ".join("%.1f" % v for v in os.getloadavg()), args.repeat))
    print("  %-36s %9s %9s %7s" % ("one call, ms", "ours", "OpenCV", "ratio"))
    for name, ours, theirs in rows:
        print("  %-36s %9.3f %9.3f %7.2f" % (name, ours, theirs, ours / theirs))
    print("  %-20s %9s %9s %9s %9s %7s %12s %12s" % (
        "%d jobs, T threads" % jobs, "ours ms", "OpenCV ms", "ours j/s", "cv j/s", "ratio", "ours cpu/job", "cv cpu/job"))
    for count, (ours, ours_cpu), (theirs, cv_cpu) in threaded:
        print("  %-20s %9.1f %9.1f %9.0f %9.0f %7.2f %12.3f %12.3f" % (
            "T = %d" % count, ours, theirs, jobs * 1000.0 / ours, jobs * 1000.0 / theirs, ours / theirs,
            ours_cpu / jobs, cv_cpu / jobs))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=0, help="jobs per threaded run (default 400; 100 at 4 MP)")
    parser.add_argument("--sizes", default="0.3,1,4")
    parser.add_argument("--threads", default="1,2,4,8")
    args = parser.parse_args()
    workers = match_opencv_threads(cv2)
    thread_counts = [int(t) for t in args.threads.split(",")]
    print("workers: %s; %d processors" % (workers or "all", os.cpu_count()))
    tmp = tempfile.mkdtemp(prefix="thumbnails-")
    try:
        for label in args.sizes.split(","):
            bench_size(label, tmp, args, thread_counts)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
