"""Wall-clock timing shared by the Python benchmarks: each call runs `fn` once
to warm up, then `repeat` times, and reports milliseconds."""
import os
import statistics
import time


def run_times(fn, repeat):
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return times


def min_ms(fn, repeat):
    """The least disturbed run: on a shared machine, the closest to the cost."""
    return min(run_times(fn, repeat))


def median_ms(fn, repeat):
    return statistics.median(run_times(fn, repeat))


def run_wall_cpu_times(fn, repeat):
    """The wall times and the process CPU times of `repeat` runs after a
    warm-up, ms: on a shared machine the wall time of all workers is bounded by
    the free processors, the CPU time shows the run's own cost."""
    fn()
    walls, cpus = [], []
    for _ in range(repeat):
        c0 = time.process_time()
        t0 = time.perf_counter()
        fn()
        walls.append((time.perf_counter() - t0) * 1000.0)
        cpus.append((time.process_time() - c0) * 1000.0)
    return walls, cpus


def match_opencv_threads(cv2):
    """Gives OpenCV the module's worker count when MAVREL_NUM_THREADS sets one,
    so that one-worker figures compare one thread with one thread; returns the
    setting (None: all workers)."""
    threads = os.environ.get("MAVREL_NUM_THREADS")
    if threads:
        cv2.setNumThreads(int(threads))
    return threads
