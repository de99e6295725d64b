"""Puts the built extension modules on sys.path.

The product module lives in $MAVREL_BUILD_DIR/python and the test-only probe
module in $MAVREL_BUILD_DIR/python-test (MAVREL_BUILD_DIR defaults to
/work/main/build).
"""
import os
import sys

_BUILD_DIR = os.environ.get("MAVREL_BUILD_DIR", "/work/main/build")
for _sub in ("python", "python-test"):
    _path = os.path.join(_BUILD_DIR, _sub)
    if _path not in sys.path:
        sys.path.insert(0, _path)
