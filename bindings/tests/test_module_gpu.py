"""The shader-coverage module functions: set_gpu_shader_coverage and
take_gpu_shader_coverage."""
import pytest

import _core_parallel as c


@pytest.fixture
def coverage_off():
    c.set_gpu_shader_coverage(False)
    yield
    c.set_gpu_shader_coverage(False)


def test_signatures_and_docs():
    assert c.set_gpu_shader_coverage.__text_signature__ == "(enabled)"
    assert c.take_gpu_shader_coverage.__text_signature__ == "()"
    assert c.set_gpu_shader_coverage.__doc__ == (
        "Enable or disable the bounded GPU shader-dispatch coverage collector.")
    assert c.take_gpu_shader_coverage.__doc__ == (
        "Take the embedded WGSL shader variants that actually dispatched in this\n"
        "process. This reports shader execution coverage; source line and branch\n"
        "coverage require a separate WGSL instrumentation pass.")


def test_switch_returns_the_previous_setting(coverage_off):
    assert c.set_gpu_shader_coverage(True) is False
    assert c.set_gpu_shader_coverage(True) is True
    assert c.set_gpu_shader_coverage(False) is True
    assert c.set_gpu_shader_coverage(False) is False


@pytest.mark.parametrize("value", [1, 0, None, "yes"])
def test_enabled_must_be_a_bool(coverage_off, value):
    with pytest.raises(TypeError) as info:
        c.set_gpu_shader_coverage(value)
    assert "cannot be converted to 'bool'" in str(info.value)
    assert c.set_gpu_shader_coverage(False) is False


def test_take_without_dispatches_is_an_empty_list(coverage_off):
    assert c.take_gpu_shader_coverage() == []
    c.set_gpu_shader_coverage(True)
    taken = c.take_gpu_shader_coverage()
    assert taken == [] and isinstance(taken, list)
    # Taking leaves the setting as it was.
    assert c.set_gpu_shader_coverage(True) is True


def run_python(code):
    import subprocess
    import sys
    env_path = ":".join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"PYTHONPATH": env_path}, timeout=120)


# A fresh interpreter: the device starts at the first GPU-routed batch (never
# at import), once for eight racing threads; the batches run on the GPU,
# the device check's dispatch first among the ones the collector saw.
GPU_PROCESS = r'''
import logging, os, threading
import _core_parallel as c

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("compute.gpu").addHandler(Keep())
logging.getLogger("compute.gpu").setLevel(logging.DEBUG)

def threads():
    return len(os.listdir("/proc/self/task"))

def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

assert c.set_gpu_shader_coverage(True) is False
started = threads()
assert c.enable_backend("gpu") is True
assert c.active_backends() == ["gpu", "cpu"]
assert threads() == started, "nothing starts before the first GPU use"

src = c.Image.new("RGB", (64, 48), (10, 20, 30))
expected = src.resize((32, 24)).tobytes_unpacked()
results = [None] * 8
barrier = threading.Barrier(8)
def work(i):
    barrier.wait()
    results[i] = src.resize((32, 24)).tobytes_unpacked()
pool = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for t in pool: t.start()
for t in pool: t.join()
assert all(r == expected for r in results)
adapter = [m for m in records if m.startswith("[GPU] adapter selected: ")]
assert len(adapter) == 1, adapter
assert "backend: Gles" in adapter[0], adapter[0]

coverage = c.take_gpu_shader_coverage()
assert coverage[0] == {"variant_name": "__internal_device_check", "shader_file": "device_check.wgsl",
                       "dispatches": 1, "workgroups": 16}, coverage
assert list(coverage[0]) == ["variant_name", "shader_file", "dispatches", "workgroups"]
# The set-up's multiply-add probe, once.
assert coverage[1] == {"variant_name": "__internal_fma_probe", "shader_file": "fma_probe.wgsl",
                       "dispatches": 1, "workgroups": 1}, coverage
# Then the nine resizes (the expected one and eight racing), two passes each.
assert [(r["variant_name"], r["dispatches"]) for r in coverage[2:]] == [
    ("__internal_resize_h", 9), ("__internal_resize_v", 9)], coverage
assert c.take_gpu_shader_coverage() == []

c.set_pipeline_telemetry(True)
src.resize((32, 24)).load()
record = c.take_pipeline_telemetry()
assert record["actual_backend"] == "gpu", record

for _ in range(10):
    src.resize((32, 24)).load()
before_threads, before_rss = threads(), rss_kib()
for _ in range(100):
    src.resize((32, 24)).load()
assert threads() <= before_threads, (threads(), before_threads)
assert rss_kib() < before_rss + 8 * 1024, (rss_kib(), before_rss)
assert [m for m in records if m.startswith("[GPU] adapter selected: ")] == adapter

# The back-end controls with the device up.
assert c.enable_backend("simd") is True
assert c.active_backends() == ["simd", "gpu", "cpu"]
assert c.available_backends() == ["gpu", "simd", "cpu"]
try:
    c.enable_backend("vector")
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "unknown backend: vector", e
assert src.resize((32, 24)).tobytes_unpacked() == expected
print("ok")
'''


def test_gpu_process_sets_the_device_up_once():
    result = run_python(GPU_PROCESS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_import_starts_no_gpu():
    result = run_python(
        "import os\nimport _core_parallel as c\n"
        "print(len(os.listdir('/proc/self/task')), c.take_gpu_shader_coverage())")
    assert result.returncode == 0, result.stderr
    count, rest = result.stdout.split(" ", 1)
    assert rest.strip() == "[]"
    assert int(count) < 17  # the driver's threads would come with a device


# Mesa's driver keeps no shader cache under the user's home: the first GPU use
# sets MESA_SHADER_CACHE_DISABLE to "true", unless the caller set it already.
SHADER_CACHE_PROCESS = r'''
import ctypes
import _core_parallel as c
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
before = libc.getenv(b"MESA_SHADER_CACHE_DISABLE")
c.enable_backend("gpu")
c.Image.new("RGB", (64, 48), (1, 2, 3)).resize((32, 24)).load()
print(before, libc.getenv(b"MESA_SHADER_CACHE_DISABLE"))
'''


@pytest.mark.parametrize("preset, expected", [(None, "None b'true'"), ("false", "b'false' b'false'")])
def test_first_gpu_use_turns_the_shader_cache_off_unless_set(preset, expected):
    import subprocess
    import sys
    env = {"PYTHONPATH": ":".join(p for p in sys.path if p)}
    if preset is not None:
        env["MESA_SHADER_CACHE_DISABLE"] = preset
    out = subprocess.run([sys.executable, "-c", SHADER_CACHE_PROCESS], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected
