"""The back-end controls and the pipeline telemetry read-out."""
import subprocess
import sys
import threading

import pytest

import _core_parallel as core
from _core_parallel import Image
from checks import raises

TELEMETRY_KEYS = [
    "requested_backend", "actual_backend", "operation_count", "route_ns", "validation_ns", "backend_ns",
    "dispatch_count", "fallback_reason", "resize_coeff_cache_hits", "resize_coeff_cache_misses",
    "operation_telemetry", "resource",
]
RESOURCE_KEYS = [
    "upload_bytes", "readback_bytes", "auxiliary_bytes", "parameter_bytes", "retained_cache_bytes",
    "full_frame_copy_count", "mode_conversion_count", "host_buffer_count", "host_buffer_bytes",
    "peak_live_host_bytes", "fused_operation_count",
]
ENTRY_KEYS = ["operation", "path", "vector_block_count", "scalar_tail_count", "mode_conversion_count",
              "handoff_count"]


@pytest.fixture
def restore_backends():
    """Puts the process's active set back as the test found it."""
    before = core.active_backends()
    yield
    for name in core.available_backends():
        (core.enable_backend if name in before else core.disable_backend)(name)
    assert core.active_backends() == before


@pytest.fixture
def telemetry():
    previous = core.set_pipeline_telemetry(True)
    core.take_pipeline_telemetry()
    yield
    core.set_pipeline_telemetry(previous)


def run_python(code):
    env_path = ":".join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"PYTHONPATH": env_path}, timeout=60)


def test_signatures():
    cases = [
        (core.enable_backend, "(name)", "Enable a backend route for future automatic image routing.\n\n"
                                        "Returns true if this call changed the backend from inactive to active."),
        (core.disable_backend, "(name)", "Deactivate a compute backend. Returns true if it was active."),
        (core.backend_enabled, "(name)", "Check if a specific backend is active."),
        (core.active_backends, "()", "List currently active backends (priority order)."),
        (core.available_backends, "()", "List backend implementations compiled into this extension."),
        (core.set_pipeline_telemetry, "(enabled)",
         "Enable or disable bounded image-pipeline execution telemetry."),
        (core.take_pipeline_telemetry, "()", ""),
    ]
    for fn, signature, doc in cases:
        assert fn.__text_signature__ == signature, fn
        assert (fn.__doc__ or "") == doc, fn
    assert core.parallel_feature_enabled.__text_signature__ == "()"
    assert "thread-pool" in core.parallel_feature_enabled.__doc__


def test_fresh_process_state():
    r = run_python("import _core_parallel as c; "
                   "print(c.active_backends(), c.backend_enabled('CPU'), c.backend_enabled('simd'), "
                   "c.take_pipeline_telemetry())")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['cpu'] True False None"


def test_enable_and_disable(restore_backends):
    core.disable_backend("gpu")
    core.disable_backend("simd")
    assert core.enable_backend("GPU") is True
    assert core.enable_backend("gpu") is False
    assert core.backend_enabled("Gpu") is True
    assert core.disable_backend("gpu") is True
    assert core.disable_backend("gpu") is False
    assert core.backend_enabled("gpu") is False
    core.enable_backend("gpu")
    core.enable_backend("SiMd")
    assert core.active_backends() == ["simd", "gpu", "cpu"]
    assert core.available_backends() == ["gpu", "simd", "cpu"]
    core.disable_backend("cpu")
    assert core.active_backends() == ["simd", "gpu"]
    core.disable_backend("simd")
    core.disable_backend("gpu")
    assert core.active_backends() == []
    assert core.available_backends() == ["gpu", "simd", "cpu"]
    assert core.parallel_feature_enabled() is True


def test_bad_names_change_nothing(restore_backends):
    before = core.active_backends()
    for fn in (core.enable_backend, core.disable_backend, core.backend_enabled):
        # The name as given, not lower-cased.
        raises(ValueError, "unknown backend: Vector", fn, "Vector")
        raises(ValueError, "unknown backend: ", fn, "")
        raises(ValueError, "unknown backend: cpu ", fn, "cpu ")
        with pytest.raises(TypeError) as info:
            fn(2)
        assert "while processing 'name'" in getattr(info.value, "__notes__", [])
        raises(TypeError, None, fn, b"cpu")
        raises(TypeError, None, fn)
    assert core.active_backends() == before


def test_set_pipeline_telemetry_returns_the_previous_setting():
    def body(out):
        out.append(core.set_pipeline_telemetry(True))
        out.append(core.set_pipeline_telemetry(True))
        out.append(core.set_pipeline_telemetry(False))
        out.append(core.set_pipeline_telemetry(False))
        out.append(core.take_pipeline_telemetry())

    seen = []
    t = threading.Thread(target=body, args=(seen,))
    t.start()
    t.join()
    assert seen == [False, True, True, False, None]
    for bad in (1, None, "yes"):
        with pytest.raises(TypeError) as info:
            core.set_pipeline_telemetry(bad)
        assert "while processing 'enabled'" in getattr(info.value, "__notes__", [])


def test_take_pipeline_telemetry_after_a_pipeline(telemetry):
    im = Image.new("L", (8, 6), 7).resize((4, 3))
    im.load()
    record = core.take_pipeline_telemetry()
    assert list(record) == TELEMETRY_KEYS
    assert record["requested_backend"] is None
    assert record["actual_backend"] == "cpu"
    assert record["operation_count"] == 1
    for key in ("route_ns", "validation_ns", "backend_ns", "resize_coeff_cache_hits",
                "resize_coeff_cache_misses"):
        assert type(record[key]) is int and record[key] >= 0
    for entry in record["operation_telemetry"]:
        assert list(entry) == ENTRY_KEYS
        assert type(entry["operation"]) is str and type(entry["path"]) is str
    if record["resource"] is not None:
        assert list(record["resource"]) == RESOURCE_KEYS
        assert all(type(v) is int for v in record["resource"].values())
    # Taken once: the thread's stores are empty afterwards.
    assert core.take_pipeline_telemetry() is None


def test_telemetry_is_per_thread(telemetry):
    Image.new("RGB", (4, 4)).resize((2, 2)).load()
    other = []
    t = threading.Thread(target=lambda: other.append(core.take_pipeline_telemetry()))
    t.start()
    t.join()
    assert other == [None]
    assert core.take_pipeline_telemetry() is not None


def test_switching_off_discards_the_record(telemetry):
    Image.new("RGB", (4, 4)).resize((2, 2)).load()
    core.set_pipeline_telemetry(False)
    assert core.take_pipeline_telemetry() is None
    core.set_pipeline_telemetry(True)
    Image.new("RGB", (4, 4)).resize((2, 2)).load()
    assert core.take_pipeline_telemetry() is not None
