"""Puts the built extension modules on sys.path.

The product module lives in $MAVREL_BUILD_DIR/python and the test-only probe
module in $MAVREL_BUILD_DIR/python-test. MAVREL_BUILD_DIR defaults to the
build/ directory of this checkout, where ./scripts/test builds.
"""
import os
import sys

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_BUILD_DIR = os.environ.get("MAVREL_BUILD_DIR", os.path.join(_ROOT, "build"))
for _sub in ("python", "python-test"):
    _path = os.path.join(_BUILD_DIR, _sub)
    if _path not in sys.path:
        sys.path.insert(0, _path)


@pytest.fixture
def backends():
    """Telemetry on for the test; the active back ends and the telemetry
    setting as they were afterwards."""
    import _core_parallel as core
    before = core.active_backends()
    previous = core.set_pipeline_telemetry(True)
    core.take_pipeline_telemetry()
    yield
    core.set_pipeline_telemetry(previous)
    for name in core.available_backends():
        (core.enable_backend if name in before else core.disable_backend)(name)
