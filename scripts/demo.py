"""The demo job: creates, inspects and exports images through the Python
module _core_parallel. Run by ./scripts/demo after the build, with the
build's python/ directory on sys.path."""
import os
import sys
import tempfile

import _core_parallel
from _core_parallel import Image


def show(label, value):
    print(f"{label:<38} {value!r}")


def main():
    print("mavrel _core_parallel demo")
    show("registered names", _core_parallel.__all__)

    # Creating images: blank ones in several modes and colour notations.
    rgb = Image.new("RGB", (4, 2), "#ff8000")
    show("Image.new('RGB', (4, 2), '#ff8000')", rgb)
    show("  size, mode, format", (rgb.size, rgb.mode, rgb.format))
    hsl = Image.new("RGBA", (1, 1), "hsl(120, 100%, 25%)")
    show("hsl(120, 100%, 25%) as RGBA bytes", hsl.tobytes_unpacked())
    show("Image.new('I;16', (1, 1), 70000)", Image.new("I;16", (1, 1), 70000).tobytes_unpacked())
    show("Image.new('P', (2, 2), 5) indices", Image.new("P", (2, 2), 5).tobytes_unpacked())

    # From raw bytes, and back out in other layouts.
    src = Image.frombytes("RGB", (2, 1), bytes([1, 2, 3, 4, 5, 6]))
    show("frombytes RGB (2, 1)", src)
    show("  raw RGB", src.tobytes_encoded("RGB", "raw", ()))
    show("  raw BGR", src.tobytes_encoded("RGB", "raw", ("BGR",)))
    show("  raw RGBA", src.tobytes_encoded("RGB", "raw", ("RGBA",)))

    # A bilevel image: unpacked samples, packed rows and X bitmap text.
    bits = Image.frombytes("1", (10, 2), bytes([0x80, 0x00, 0x00, 0x40]))
    show("frombytes '1' (10, 2)", bits)
    show("  unpacked", bits.tobytes_unpacked())
    show("  packed rows", bits.tobytes_encoded("1", "raw", ()))
    print(bits.tobitmap().decode("ascii"))

    # Copies share pixels; metadata of a blank image is empty.
    copy = rgb.copy()
    show("copy", (copy, copy.tobytes_unpacked() == rgb.tobytes_unpacked()))
    show("compatibility_info / getexif", (rgb.compatibility_info(), rgb.getexif()))

    # A small gradient through the pixel pipeline: resize, convert, quantize.
    w, h = 64, 48
    grad = Image.frombytes("RGB", (w, h), bytes(
        v for y in range(h) for x in range(w) for v in (x * 4, y * 5, (x + y) * 2)))
    big = grad.resize((128, 96), 3)
    show("resize to (128, 96) BICUBIC", big)
    grey = big.convert("L")
    show("convert('L'), first pixels", grey.tobytes_unpacked()[:6])
    pal = big.convert("P")
    show("convert('P'): palette entries", len(pal.getpalette_with_input("RGB")) // 3)
    quant = big.quantize(16, 0)
    show("quantize(16) median cut: colours", len(set(quant.tobytes_unpacked())))
    thumb = big.copy()
    thumb.thumbnail((40, 40))
    show("thumbnail((40, 40))", thumb)

    # Files: save as PNG and JPEG, open again (header first, pixels on demand).
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("demo.png", "demo.jpg"):
            path = os.path.join(tmp, name)
            big.save(path, None)
            back = Image.open(path)
            show(f"saved {name}: {os.path.getsize(path)} bytes, opened", back)
            back.load()
        png = Image.open(os.path.join(tmp, "demo.png"))
        show("PNG round trip is exact", png.tobytes_unpacked() == big.tobytes_unpacked())

    # Core errors arrive as Python exceptions with their own messages.
    for label, call in [
        ("non-opaque palette colour", lambda: Image.new("P", (1, 1), (1, 2, 3, 4))),
        ("short data", lambda: Image.frombytes("L", (2, 2), b"\x00")),
        ("unknown packer", lambda: src.tobytes_encoded("RGB", "raw", ("L",))),
        ("unknown colour", lambda: Image.new("RGB", (1, 1), "NoSuchColour")),
        ("F image as PNG", lambda: Image.new("F", (1, 1)).save(os.devnull, "PNG")),
        ("unknown bytes", lambda: Image.open(__import__("io").BytesIO(b"not an image"))),
    ]:
        try:
            call()
        except Exception as e:  # noqa: BLE001 - the demo prints whatever comes
            show(label, f"{type(e).__name__}: {e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
