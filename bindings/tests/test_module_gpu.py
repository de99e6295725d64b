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
