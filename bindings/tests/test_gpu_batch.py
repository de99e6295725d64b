"""GpuBatchExecutor and GpuImage: options, admission and its error texts,
results against CPU-only runs of the same pipelines, grouping, resident
results and the byte budget."""
import gc
import os
import random
import subprocess
import sys
import threading

import pytest

import _core_parallel as c
from _core_parallel import GpuBatchError, GpuBatchExecutor, Image


def _gpu_available():
    try:
        GpuBatchExecutor().close()
        return True
    except GpuBatchError:
        return False


GPU = _gpu_available()
needs_gpu = pytest.mark.skipif(not GPU, reason="no GPU device (./scripts/test installs the WebGPU library)")

CHANNELS = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}


class Wrapper:
    def __init__(self, im):
        self.im = im


def noise(mode, size, seed=1):
    data = random.Random(seed).randbytes(size[0] * size[1] * CHANNELS[mode])
    return Image.frombytes(mode, size, data)


def batch_error(fn, *args, **kwargs):
    with pytest.raises(GpuBatchError) as info:
        fn(*args, **kwargs)
    return info.value


def check_error(e, message, kind, stage, job_id, key):
    assert (str(e), e.kind, e.stage, e.job_id, e.input_key) == (message, kind, stage, job_id, key)


# ---------------------------------------------------------------------------
# The class and its arguments


def test_signatures():
    assert GpuBatchExecutor.__text_signature__ == (
        "(*, queue=True, gpu_bytes=536870912, host_bytes=268435456, max_jobs=64, max_in_flight=2)")
    assert GpuBatchExecutor.submit.__text_signature__ == "($self, image, key=None, metadata_bytes=0)"
    assert GpuBatchExecutor.next_result.__text_signature__ == "($self)"
    assert GpuBatchExecutor.close.__text_signature__ == "($self)"
    assert GpuBatchExecutor.stats.__text_signature__ == "($self)"
    assert GpuBatchExecutor.set_resident_output.__text_signature__ == "($self, resident)"
    assert GpuBatchExecutor.submit.__doc__ is None
    assert c.GpuImage.download.__text_signature__ == "($self)"
    assert issubclass(GpuBatchError, RuntimeError)
    with pytest.raises(TypeError):
        c.GpuImage()


@pytest.mark.parametrize("bound", ["gpu_bytes", "host_bytes", "max_jobs", "max_in_flight"])
def test_any_zero_bound_is_refused_at_setup(bound):
    e = batch_error(GpuBatchExecutor, **{bound: 0})
    check_error(e, "all resource bounds must be nonzero", "Limit", "setup", None, None)


def test_zero_bound_is_refused_without_a_gpu(tmp_path):
    # A copy of the module in a folder without the WebGPU library, in a
    # process whose build has no installed library either: no device.
    code = (
        "import _core_parallel as c\n"
        "try:\n"
        "    c.GpuBatchExecutor(max_jobs=0)\n"
        "except c.GpuBatchError as e:\n"
        "    print(e.kind, e.stage, e.job_id, e.input_key, str(e))\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                       env={"PYTHONPATH": os.pathsep.join(p for p in sys.path if p)})
    assert r.stdout.strip() == "Limit setup None None all resource bounds must be nonzero"


def test_arguments_are_converted_by_their_rules():
    with pytest.raises(TypeError):
        GpuBatchExecutor(queue=1)
    with pytest.raises(TypeError):
        GpuBatchExecutor(True)
    with pytest.raises(OverflowError):
        GpuBatchExecutor(gpu_bytes=-1)


# ---------------------------------------------------------------------------
# Admission


@needs_gpu
def test_job_ids_keys_and_refusals_that_consume_an_id():
    ex = GpuBatchExecutor(host_bytes=8)
    e = batch_error(ex.submit, noise("L", (2, 2)), "123456789")
    check_error(e, "input key exceeds host budget", "Limit", "admission", 0, "123456789")
    ex.close()
    ex = GpuBatchExecutor()
    assert ex.submit(noise("L", (2, 2)), 5) == 0
    e = batch_error(ex.submit, Image.new("I;16", (2, 2)), "k")
    check_error(e, "no native GPU graph layout for I;16", "Unsupported", "admission", 1, "k")
    for bad in (True, -1, 1.5, 2 ** 64, b"x"):
        with pytest.raises(TypeError) as info:
            ex.submit(noise("L", (2, 2)), bad)
        assert str(info.value) == "batch input keys must be strings or unsigned 64-bit integers"
    assert ex.submit(noise("L", (2, 2)), 2 ** 64 - 1) == 2
    assert ex.submit(noise("L", (2, 2)), "x") == 3
    assert ex.submit(noise("L", (2, 2)), 0) == 4
    got = [ex.next_result()[:2] for _ in range(4)]
    assert got == [(0, 5), (2, 2 ** 64 - 1), (3, "x"), (4, 0)]
    assert ex.next_result() is None
    with pytest.raises(TypeError):
        ex.submit("not an image")


@needs_gpu
def test_caps_and_queue_full():
    ex = GpuBatchExecutor(gpu_bytes=1000, host_bytes=10 ** 6)
    e = batch_error(ex.submit, noise("RGB", (4, 4)), 7)
    assert e.kind == "Limit" and e.stage == "admission" and e.job_id == 0 and e.input_key == 7
    assert str(e).startswith("job needs ") and str(e).endswith(
        " host bytes; configured caps are 1000 and 1000000")
    assert " GPU and " in str(e)
    ex = GpuBatchExecutor(max_jobs=1)
    assert ex.submit(noise("RGB", (4, 4))) == 0
    e = batch_error(ex.submit, noise("RGB", (4, 4)), "b")
    check_error(e, "live work or returned GPU leases fill the resource budget", "QueueFull", "admission", 1, "b")
    assert ex.next_result()[0] == 0
    assert ex.submit(noise("RGB", (4, 4))) == 2


@needs_gpu
def test_metadata_bytes_enter_the_host_charge_twice():
    big = GpuBatchExecutor(host_bytes=2 ** 40)
    im = noise("L", (2, 2))
    e1 = batch_error(GpuBatchExecutor(gpu_bytes=2 ** 30, host_bytes=8).submit, im)
    e2 = batch_error(GpuBatchExecutor(gpu_bytes=2 ** 30, host_bytes=8).submit, im, None, 1000)
    need = lambda e: int(str(e).split(" GPU and ")[1].split(" ")[0])
    assert need(e2) - need(e1) == 2000
    e = batch_error(big.submit, im, None, 2 ** 64 - 1)
    check_error(e, "metadata byte count overflow", "Limit", "admission", 0, None)


@needs_gpu
def test_close_resident_policy_and_stats():
    ex = GpuBatchExecutor()
    assert ex.next_result() is None
    assert ex.submit(noise("LA", (3, 3))) == 0
    e = batch_error(ex.set_resident_output, True)
    check_error(e, "drain existing work before changing output policy", "State", "driver", None, None)
    stats = ex.stats()
    assert set(stats) == {"gpu_bytes", "host_bytes", "live_jobs", "in_flight", "submitted_jobs", "submissions",
                          "dispatches", "upload_bytes", "readback_bytes", "largest_submission"}
    assert stats["live_jobs"] == 1 and stats["gpu_bytes"] > 0 and stats["host_bytes"] > 0
    ex.close()
    ex.close()
    assert ex.next_result() is None
    e = batch_error(ex.submit, noise("L", (2, 2)), "late")
    check_error(e, "executor is closed", "State", "admission", None, "late")
    stats = ex.stats()
    assert stats["live_jobs"] == 0 and stats["gpu_bytes"] == 0 and stats["host_bytes"] == 0
    ex.set_resident_output(True)


# A fresh process (the device is lost for it) drives the binding layer's
# executor in the test probe, which can hold the completions and shorten the
# submission deadline: next_result fails, and the executor is closed with
# its reservations given back.
FAILING_NEXT_RESULT = r'''
import _mavrel_bindings_probe as probe

def error(fn, *args):
    try:
        fn(*args)
    except probe.GpuBatchError as e:
        return (str(e), e.kind, e.stage, e.job_id, e.input_key)

ex = probe.GpuBatchExecutor()
im = probe.Image.new("RGB", (6, 5), (1, 2, 3)).transpose(1)
for key in ("a", "b", "c"):
    ex.submit(im, key)
probe.hold_gpu_stream_completions(0.02)
print(error(ex.next_result))
print(ex.next_result())
print(error(ex.submit, im, "late"))
s = ex.stats()
print(s["live_jobs"], s["in_flight"], s["gpu_bytes"], s["host_bytes"])
print(error(probe.GpuBatchExecutor))
'''


@needs_gpu
def test_a_failing_next_result_leaves_the_executor_closed():
    r = subprocess.run([sys.executable, "-c", FAILING_NEXT_RESULT], capture_output=True, text=True, timeout=120,
                       env={"PYTHONPATH": os.pathsep.join(p for p in sys.path if p)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "('GPU submission timed out', 'Execution', 'completion', 0, None)",
        "None",
        "('executor is closed', 'State', 'admission', None, 'late')",
        "0 0 0 0",
        "('GPU device unavailable during GPU batch setup: GPU streaming completion timed out after 30s', "
        "'Execution', 'setup', None, None)",
    ]


@needs_gpu
def test_concurrent_calls_are_refused_not_queued():
    ex = GpuBatchExecutor()
    im = noise("RGB", (1024, 1024), 4).transpose(2)
    errors = []
    start = threading.Barrier(2)

    def worker():
        start.wait()
        for _ in range(20):
            try:
                ex.submit(im)
                ex.next_result()
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors and set(errors) <= {"Already borrowed", "live work or returned GPU leases fill the resource budget"}
    assert "Already borrowed" in errors


# ---------------------------------------------------------------------------
# Results against the CPU


def pipelines(mode, size):
    w, h = size
    a = noise(mode, size, 1)
    b = noise(mode, size, 2)
    fill = {1: 7, 2: (9, 200), 3: (1, 2, 3), 4: (1, 2, 3, 4)}[CHANNELS[mode]]

    def paste(x, y, sw, sh):
        def make():
            d = a.copy()
            d.paste(Wrapper(noise(mode, (sw, sh), 5)), (x, y))
            return d
        return make

    cases = {
        "identity": lambda: a,
        "flip": lambda: a.transpose(1),
        "rotate90": lambda: a.transpose(2),
        "transverse": lambda: a.transpose(6),
        "crop": lambda: a.crop((1, 1, w - 1, h)),
        "crop_outside": lambda: a.crop((-2, -1, w + 3, h + 2)),
        "expand": lambda: c.ops_expand(a, 2, fill),
        "crop_border": lambda: c.ops_crop_border(a, 1),
        "duplicate": lambda: c.chops_duplicate(a),
        "chops_invert": lambda: c.chops_invert(a),
        "blend_half": lambda: c.image_blend(a, b, 0.5),
        "paste_negative": paste(-1, -1, 3, 2),
        "paste_right": paste(w - 2, 1, 3, 2),
        "chain": lambda: c.chops_invert(c.chops_multiply(a.transpose(2), b.transpose(2))).crop((0, 0, 2, 2)),
    }
    for name in ("multiply", "screen", "darker", "lighter", "difference", "add_modulo", "subtract_modulo",
                 "hard_light", "soft_light", "overlay"):
        cases[name] = (lambda n=name: getattr(c, "chops_" + n)(a, b))
    if mode in ("L", "RGB"):
        cases["invert"] = lambda: c.ops_invert(a)
        cases["posterize"] = lambda: c.ops_posterize(a, 3)
        cases["solarize"] = lambda: c.ops_solarize(a, 100)
    if mode == "RGB":
        cases["gaussian"] = lambda: a.gaussian_blur(2.0)
        cases["box1"] = lambda: a.box_blur(1)
        cases["box3"] = lambda: a.box_blur(3)
        cases["box_wide"] = lambda: a.box_blur(40)
        # A width that is a multiple of 4 (the vertical pass reads whole words).
        q = noise(mode, (w - w % 4 + 4, h + 1), 6)
        cases["box_aligned"] = lambda: q.box_blur(2)
        cases["gaussian_aligned"] = lambda: q.gaussian_blur(1.7).transpose(2)
        cases["gaussian_wide"] = lambda: c.chops_invert(a.gaussian_blur(9.0)).transpose(2).gaussian_blur(0.7)
    cases.update(generic_pipelines(mode, a))
    return cases


def generic_pipelines(mode, a):
    """Steps the batch programs run (resizes, order and rank filters,
    conversions, band and table operations), alone and between the stream
    kernels' steps."""
    w, h = a.size
    n = CHANNELS[mode]
    cases = {
        "constant": lambda: c.chops_constant(a, 77),
        "grayscale": lambda: c.ops_grayscale(a),
        "grayscale_chain": lambda: c.ops_grayscale(a.transpose(2)).transpose(1),
        "extract_last": lambda: a.getchannel(n - 1),
        "median3": lambda: a.median_filter(3),
        "max3": lambda: a.max_filter(3),
        "min3": lambda: a.min_filter(3),
    }
    if mode != "RGB":
        cases["gaussian"] = lambda: a.gaussian_blur(1.5)
        cases["gaussian_chain"] = lambda: c.chops_invert(a.gaussian_blur(2.5)).transpose(2)
    if mode in ("L", "LA"):
        cases["box1"] = lambda: a.box_blur(1)
        cases["rank3"] = lambda: a.rank_filter(3, 1 if mode == "L" else 6)
    if mode == "L":
        cases["rank9"] = lambda: a.rank_filter(9, 40)
    if mode in ("L", "RGB", "RGBA"):
        table = [(i * 7 + 3) % 256 for i in range(256 * {"L": 1, "RGB": 3, "RGBA": 4}[mode])]
        cases["point_table"] = lambda: a.point(table)
    if mode in ("L", "RGB"):
        cases["to_rgba"] = lambda: a.convert("RGBA")
        cases["to_rgba_chain"] = lambda: a.convert("RGBA").resize((w + 3, max(1, h // 2)), 0).transpose(2)
    if mode == "RGBA":
        cases["resize_up"] = lambda: a.resize((2 * w + 1, h + 2), 0)
        cases["resize_down"] = lambda: a.resize((max(1, w // 3), max(1, h // 2)), 0)
        cases["box2"] = lambda: a.box_blur(2)
        cases["median5"] = lambda: a.median_filter(5)
        cases["rank5"] = lambda: a.rank_filter(5, 7)
        cases["kernel3"] = lambda: a.kernel_filter((1, 2, 1, 2, 4, 2, 1, 2, 1), 16, 0, (3, 3))
        cases["brightness"] = lambda: a.enhance_brightness(1.5)
    return cases


def cpu_only(make):
    """The pixels of make() computed with the CPU as the only active back end."""
    others = [b for b in c.active_backends() if b != "cpu"]
    for b in others:
        c.disable_backend(b)
    try:
        im = make()
        im.tobytes_unpacked()
        return im
    finally:
        for b in others:
            c.enable_backend(b)


@needs_gpu
@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA"])
@pytest.mark.parametrize("size", [(5, 3), (67, 19), (301, 203)])
def test_results_equal_cpu_only_runs(mode, size):
    cases = pipelines(mode, size)
    ex = GpuBatchExecutor()
    for name, make in cases.items():
        ex.submit(make(), name)
    results = []
    while (r := ex.next_result()) is not None:
        results.append(r)
    assert [r[1] for r in results] == list(cases)
    assert [r[0] for r in results] == list(range(len(cases)))
    for (_, name, got), make in zip(results, cases.values()):
        cpu = cpu_only(make)
        assert (got.mode, got.size) == (cpu.mode, cpu.size), name
        assert got.tobytes_unpacked() == cpu.tobytes_unpacked(), name
    assert ex.stats()["gpu_bytes"] == 0 and ex.stats()["host_bytes"] == 0


@needs_gpu
@pytest.mark.parametrize("mode", ["CMYK", "RGBX"])
def test_other_four_band_modes_equal_cpu_only_runs(mode):
    a = Image.frombytes(mode, (67, 19), random.Random(3).randbytes(67 * 19 * 4))
    b = Image.frombytes(mode, (67, 19), random.Random(4).randbytes(67 * 19 * 4))
    cases = {
        "band2": lambda: a.getchannel(2),
        "band3_turned": lambda: a.transpose(2).getchannel(3),
        "constant": lambda: c.chops_constant(a, 9),
        "invert_flip": lambda: c.chops_invert(a).transpose(1),
        "expand": lambda: c.ops_expand(a, 2, (1, 2, 3, 4)),
        "difference": lambda: c.chops_difference(a, b),
    }
    if mode == "RGBX":
        cases["grayscale"] = lambda: c.ops_grayscale(a)
    ex = GpuBatchExecutor()
    for name, make in cases.items():
        ex.submit(make(), name)
    for name, make in cases.items():
        _, key, got = ex.next_result()
        cpu = cpu_only(make)
        assert key == name
        assert (got.mode, got.size, got.tobytes_unpacked()) == (cpu.mode, cpu.size, cpu.tobytes_unpacked()), name
    if mode == "CMYK":
        # Grayscale of CMYK through the batch programs differs from the CPU's.
        e = batch_error(ex.submit, c.ops_grayscale(a))
        assert (str(e), e.kind) == ("operation Grayscale has no composed native CMYK layout", "Unsupported")


@needs_gpu
def test_refused_pipelines_name_their_step():
    ex = GpuBatchExecutor()
    rgb = noise("RGB", (8, 8))
    e = batch_error(ex.submit, noise("L", (8, 8)).box_blur(2))
    assert (str(e), e.kind) == ("operation BoxBlur has no composed native L layout", "Unsupported")
    e = batch_error(ex.submit, noise("L", (4097, 4096)))
    assert str(e) == "GPU graph dimensions exceed native bounds"
    locked = c.ops_invert(rgb).lock_active_backend()
    e = batch_error(ex.submit, locked)
    assert str(e) == "GPU batch graph is locked to another backend"
    im = rgb
    for _ in range(257):
        im = c.chops_invert(im)
    e = batch_error(ex.submit, im)
    assert str(e) == "GPU batch graph exceeds 256 pending operations"


@needs_gpu
def test_rgb_gaussian_blur_records_six_dispatches():
    ex = GpuBatchExecutor()
    c.set_gpu_shader_coverage(True)
    try:
        ex.submit(noise("RGB", (20, 9)).gaussian_blur(1.5))
        ex.next_result()
        records = c.take_gpu_shader_coverage()
    finally:
        c.set_gpu_shader_coverage(False)
    assert ex.stats()["dispatches"] == 6
    counts = {r["variant_name"]: r["dispatches"] for r in records}
    assert counts["__internal_blur_h_rgb_packed"] == 3 and counts["__internal_blur_v_rgb_packed"] == 3


@needs_gpu
@pytest.mark.parametrize("mode,make,passes", [
    ("L", lambda im: im.point(list(range(255, -1, -1))), 2),
    ("LA", lambda im: im.gaussian_blur(1), 2),
    ("L", lambda im: im.convert("RGBA"), 1),
    ("RGBA", lambda im: c.ops_grayscale(im), 0),
])
def test_dispatch_count_is_every_recorded_dispatch(mode, make, passes):
    # A generic step on fewer than four bands runs between a widening and a
    # packing pass (an output of four bands needs no packing, Grayscale
    # writes packed L itself); the statistics count those dispatches too.
    ex = GpuBatchExecutor()
    c.set_gpu_shader_coverage(True)
    try:
        ex.submit(make(noise(mode, (13, 7))))
        ex.next_result()
        records = c.take_gpu_shader_coverage()
    finally:
        c.set_gpu_shader_coverage(False)
    counts = {r["variant_name"]: r["dispatches"] for r in records}
    assert counts.get("__internal_stream_native_transport", 0) == passes
    assert ex.stats()["dispatches"] == sum(counts.values())


@needs_gpu
def test_grouping_by_max_in_flight():
    im = noise("L", (16, 16))
    ex = GpuBatchExecutor()
    for _ in range(32):
        ex.submit(im)
    assert ex.next_result()[0] == 0
    s = ex.stats()
    assert s["largest_submission"] == 32 and s["submissions"] == 1 and s["submitted_jobs"] == 32
    ex = GpuBatchExecutor(max_in_flight=64)
    for _ in range(8):
        ex.submit(im)
    while ex.next_result() is not None:
        pass
    s = ex.stats()
    assert s["largest_submission"] == 1 and s["submissions"] == 8


@needs_gpu
def test_synchronous_submit_waits_for_the_result():
    ex = GpuBatchExecutor(queue=False)
    assert ex.submit(noise("RGB", (9, 9)).transpose(3), "k") == 0
    s = ex.stats()
    assert s["submitted_jobs"] == 1 and s["in_flight"] == 0
    job, key, im = ex.next_result()
    assert (job, key, im.size) == (0, "k", (9, 9))


# ---------------------------------------------------------------------------
# Resident results


@needs_gpu
def test_resident_images():
    ex = GpuBatchExecutor()
    ex.set_resident_output(True)
    src = noise("RGB", (7, 4), 9)
    ex.submit(src.transpose(2), "a")
    ex.submit(Image.frombytes("L", (5, 1), b"\x01\x02\x03\x04\x05"), "five")
    _, key, g = ex.next_result()
    assert key == "a" and isinstance(g, c.GpuImage)
    assert g.mode == "RGB" and g.size == (4, 7)
    held = ex.stats()
    _, _, five = ex.next_result()
    assert five.download().tobytes_unpacked() == b"\x01\x02\x03\x04\x05"
    first = g.download()
    assert first.tobytes_unpacked() == src.transpose(2).tobytes_unpacked()
    results = []

    def download():
        results.append(g.download().tobytes_unpacked())

    threads = [threading.Thread(target=download) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [first.tobytes_unpacked()] * 4
    before = ex.stats()
    assert before["gpu_bytes"] > 0 and before["host_bytes"] > 0
    ex.close()
    assert g.download().tobytes_unpacked() == first.tobytes_unpacked()
    del five
    gc.collect()
    after_five = ex.stats()
    assert 0 < after_five["gpu_bytes"] < before["gpu_bytes"]
    # The 5 x 1 "L" image's lease: 4 x 5 retained bytes plus its 8-byte
    # arena on the GPU, twice (4096 source bytes + 8) on the host.
    assert before["gpu_bytes"] - after_five["gpu_bytes"] == 4 * 5 + 8
    assert before["host_bytes"] - after_five["host_bytes"] == 2 * (4096 + 8)
    assert held["gpu_bytes"] >= after_five["gpu_bytes"]
    del g
    gc.collect()
    assert ex.stats()["gpu_bytes"] == 0 and ex.stats()["host_bytes"] == 0


@needs_gpu
def test_many_executors_leave_nothing_behind():
    def rss_kb():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    im = noise("RGB", (32, 32))
    threads_before = threading.active_count()
    tasks_before = len(os.listdir("/proc/self/task"))

    def run(n):
        for _ in range(n):
            ex = GpuBatchExecutor()
            for _ in range(64):
                ex.submit(im)
            while ex.next_result() is not None:
                pass
            assert ex.stats()["gpu_bytes"] == 0 and ex.stats()["host_bytes"] == 0
            ex.close()

    run(10)
    gc.collect()
    rss = rss_kb()
    run(100)
    gc.collect()
    assert len(os.listdir("/proc/self/task")) <= tasks_before + 1
    assert threading.active_count() == threads_before
    assert rss_kb() - rss < 64 * 1024
