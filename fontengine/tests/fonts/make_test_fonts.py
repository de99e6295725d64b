#!/usr/bin/python3
"""Makes the font engine's test fonts with fontTools and writes reference dumps.

    make_test_fonts.py OUT_DIR

fontTools (Debian's python3-fonttools) is used as a black box: it builds the
fonts from the descriptions below and reads tables back for comparison. The
fonts are rebuilt only when this script is newer than the stamp file.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bitmap_fonts  # noqa: E402
import fonts_build  # noqa: E402
import fonts_reference  # noqa: E402
import postscript_fonts  # noqa: E402
import trig_model  # noqa: E402


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "ref"), exist_ok=True)
    stamp = os.path.join(out, "stamp")
    newest = max(os.path.getmtime(os.path.join(HERE, f)) for f in os.listdir(HERE) if f.endswith(".py"))
    if os.path.exists(stamp) and os.path.getmtime(stamp) >= newest:
        return 0
    fonts_build.build_all(out)
    postscript_fonts.build_all(out)
    bitmap_fonts.build_all(out)
    fonts_reference.dump_all(out)
    postscript_fonts.dump_all(out)
    bitmap_fonts.dump_all(out)
    trig_model.dump_all(out)
    with open(stamp, "w") as f:
        f.write("made\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
