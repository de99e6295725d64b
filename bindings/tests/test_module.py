"""The product module: start-up, registration order and its exception types."""
import subprocess
import sys

import pytest

import _core_parallel

# Everything the module registers, in registration order: the two exception
# types and nine classes, then the 77 module functions. Names join __all__ as
# their subsystems are built, always in this relative order.
REGISTRATION_ORDER = [
    "DecompressionBombError", "Image", "GpuBatchError", "GpuBatchExecutor", "GpuImage",
    "ImagePointTransform", "Iterator", "ImageDraw", "Outline", "ImageFont", "KvxFont",
    "transposed_font_bbox", "validate_transposed_font_length", "transposed_font_orientation",
    "ops_autocontrast", "ops_equalize", "ops_validate_deform_resample", "ops_invert", "ops_flip",
    "ops_mirror", "ops_posterize", "ops_solarize", "ops_grayscale", "ops_colorize", "ops_contain",
    "ops_cover", "ops_fit", "ops_pad", "ops_scale", "ops_expand", "ops_crop_border",
    "ops_exif_transpose", "chops_add", "chops_subtract", "chops_multiply", "chops_screen",
    "chops_darker", "chops_lighter", "chops_difference", "chops_duplicate", "chops_invert",
    "chops_add_modulo", "chops_subtract_modulo", "chops_constant", "chops_hard_light",
    "chops_soft_light", "chops_overlay", "chops_logical_and", "chops_logical_or",
    "chops_logical_xor", "chops_offset", "getrgb", "getcolor", "palette_getcolor_append",
    "palette_getcolor_validate", "palette_save_to_file", "palette_to_text", "stat_from_histogram",
    "image_merge", "image_blend", "image_composite", "image_alpha_composite",
    "image_linear_gradient", "image_radial_gradient", "image_effect_mandelbrot", "enable_backend",
    "disable_backend", "available_backends", "parallel_feature_enabled", "active_backends",
    "backend_enabled", "set_pipeline_telemetry", "take_pipeline_telemetry",
    "set_gpu_shader_coverage", "take_gpu_shader_coverage", "color3dlut_check_size",
    "color3dlut_new", "color3dlut_generate", "color3dlut_transform", "color3dlut_repr",
    "kernel_validate_coefficients", "align_row_to_32", "fromarray", "imaging_core_to_bytes",
    "exif_compat_fields", "imagefont_normalize_bbox", "imagefont_normalize_layout_engine",
    "transpose_from_int",
]


def run_python(code):
    env_path = ":".join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"PYTHONPATH": env_path}, timeout=60)


def test_registration_order_table_is_complete():
    assert len(REGISTRATION_ORDER) == 88
    assert len(set(REGISTRATION_ORDER)) == 88


def test_all_lists_registered_names_in_registration_order():
    names = _core_parallel.__all__
    assert isinstance(names, list)
    assert names[0] == "DecompressionBombError"
    assert "GpuBatchError" in names
    assert len(set(names)) == len(names)
    assert set(names) <= set(REGISTRATION_ORDER)
    assert names == [n for n in REGISTRATION_ORDER if n in set(names)]
    for name in names:
        assert hasattr(_core_parallel, name), name


def test_module_docstring_is_empty():
    assert _core_parallel.__doc__ == ""
    assert _core_parallel.__name__ == "_core_parallel"


def test_decompression_bomb_error():
    t = _core_parallel.DecompressionBombError
    assert t.__module__ == "_core_parallel"
    assert t.__qualname__ == t.__name__ == "DecompressionBombError"
    assert t.__bases__ == (Exception,)
    assert not issubclass(t, OSError)
    assert not issubclass(t, ValueError)
    assert t.__doc__ is None


def test_gpu_batch_error():
    t = _core_parallel.GpuBatchError
    assert t.__module__ == "_core"
    assert t.__qualname__ == t.__name__ == "GpuBatchError"
    assert t.__bases__ == (RuntimeError,)
    assert t.__doc__ is None


def test_import_pulls_in_logging_and_reimport_keeps_types():
    result = run_python(
        "import sys\n"
        "assert 'logging' not in sys.modules\n"
        "import _core_parallel as m\n"
        "assert 'logging' in sys.modules\n"
        "first = m.DecompressionBombError\n"
        "del sys.modules['_core_parallel']\n"
        "import _core_parallel as again\n"
        "assert again is not m\n"
        "assert again.DecompressionBombError is first\n"
        "assert again.__all__ == m.__all__\n"
        "print('ok')\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_import_fails_cleanly_without_logging():
    result = run_python(
        "import sys\n"
        "sys.modules['logging'] = None\n"
        "try:\n"
        "    import _core_parallel\n"
        "except ImportError as e:\n"
        "    print('refused', getattr(e, '__notes__', []))\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused")
    assert "Failed to initialize python logging" in result.stdout
