"""Every registered callable, fed arguments of wrong types and shapes, raises
Python exceptions and never brings the process down.

The fuzzing runs in a child interpreter so that a crash shows up as a failed
test instead of ending the test run."""
import os
import subprocess
import sys
import textwrap

FUZZ = textwrap.dedent(r'''
    import inspect
    import itertools
    import random

    import _core_parallel
    from _core_parallel import Image, ImageDraw

    class Raises:
        """An object every protocol method of which raises."""
        def __index__(self): raise ZeroDivisionError("index")
        def __int__(self): raise ZeroDivisionError("int")
        def __float__(self): raise ZeroDivisionError("float")
        def __len__(self): raise ZeroDivisionError("len")
        def __iter__(self): raise ZeroDivisionError("iter")
        def __getitem__(self, i): raise ZeroDivisionError("getitem")
        def __str__(self): raise ZeroDivisionError("str")
        def __getattr__(self, name): raise ZeroDivisionError("getattr")

    class BadSeq:
        """A sequence whose items fail part-way."""
        def __len__(self): return 3
        def __getitem__(self, i):
            if i == 1: raise KeyError("item")
            if i > 2: raise IndexError(i)
            return 1

    class Huge:
        def __index__(self): return 2**80
        def __float__(self): return float("inf")

    class StrSub(str):
        pass

    image = Image.new("RGB", (2, 2), (1, 2, 3))
    bilevel = Image.frombytes("1", (9, 2), b"\xff\x80\x00\x00")
    palette = Image.new("P", (2, 2), 4)

    VALUES = [
        None, True, 0, 1, -1, 255, 256, 2**31, -2**31 - 1, 2**32, 2**64, -2**70, 1.5, float("nan"),
        float("inf"), -0.0, "", "L", "RGB", "1", "P", "F", "I", "I;16B", "RGBA", "raw", "zip", "red",
        "#zzz", "rgb(1,2)", "\ud800", StrSub("LA"), "x" * 200, b"", b"L", b"\x00" * 16, bytearray(b"ab"),
        (), (1,), (1, 1), (0, 0), (1, 2, 3), (1, 2, 3, 4), (1, 2, 3, 4, 5), (-1, 1), (1, 2**32),
        (2**32 - 1, 2**32 - 1), (1.5, 2), ("a", "b"), ((1, 2),), (Raises(), 1), [1, 1], [], ["RGB"],
        {"a": 1}, {1, 2}, Raises(), BadSeq(), Huge(), object(), image, bilevel, palette, Image,
        lambda: None, range(3), iter([1, 2]),
    ]

    def arity(func):
        try:
            sig = inspect.signature(func)
        except (TypeError, ValueError):
            return 3
        return len([p for p in sig.parameters.values() if p.name not in ("self", "cls")])

    def callables():
        for name in _core_parallel.__all__:
            obj = getattr(_core_parallel, name)
            if callable(obj) and obj is not Image:
                yield name, obj
        yield "Image", Image
        for name in dir(Image):
            if name.startswith("__") and name not in ("__repr__",):
                continue
            attr = getattr(Image, name)
            for target, label in ((image, "image"), (bilevel, "bilevel"), (palette, "palette")):
                bound = getattr(target, name)
                if callable(bound):
                    yield f"{label}.{name}", bound
                    if name in ("new", "frombytes"):
                        break

    def check(label, func, args, kwargs=None):
        try:
            func(*args, **(kwargs or {}))
        except SystemError as e:
            # The one SystemError the pixel writers raise on purpose: a
            # one-item tuple without an int for a two-band mode.
            if str(e) != "new style getargs format but argument is not a tuple":
                raise AssertionError(f"{label}{args!r}: internal error {e!r}")
        except Exception as e:
            if type(e) is Exception:
                raise AssertionError(f"{label}{args!r}: internal error {e!r}")

    rng = random.Random(1234)
    calls = 0
    for label, func in callables():
        n = arity(func)
        for k in range(0, n + 2):
            if k <= 1:
                combos = itertools.product(VALUES, repeat=k)
            else:
                combos = (tuple(rng.choice(VALUES) for _ in range(k)) for _ in range(1500))
            for args in combos:
                check(label, func, args)
                calls += 1
        try:
            names = [p for p in inspect.signature(func).parameters if p not in ("self", "cls")]
        except (TypeError, ValueError):
            names = []
        for name in names + ["bogus"]:
            for value in VALUES:
                check(label, func, (), {name: value})
                calls += 1

    # Calls found to go wrong once, as cases of their own: transforms of
    # empty and tiny sources (every pixel written, the same bytes each
    # run), round shapes far outside or around a small image (drawn at
    # once), rank filters of images without pixels (refused).
    for mode in ("1", "L", "LA", "P", "RGB", "RGBA", "CMYK", "I", "F", "I;16"):
        for size in ((0, 0), (0, 3), (3, 0), (1, 1), (2, 3)):
            src = Image.new(mode, size)
            for method, data in ((4, [((5, 5, 1, 1), (0,) * 8)]), (4, [((0, 0, 8, 8), (0, 0, 0, 3, 2, 3, 2, 0))]),
                                 (4, []), (3, (0, 0, 0, 3, 2, 3, 2, 0)), (2, (1, 0.1, 0, 0, 1, 0, 0.01, 0.02)),
                                 (0, (0.8, 0.6, -1, -0.6, 0.8, 2))):
                for resample in (0, 2, 3):
                    for fill, colour in ((1, 9), (0, 0), (1, None)):
                        def run():
                            try:
                                return src.transform((8, 8), method, data, resample, fill, colour).tobytes_unpacked()
                            except SystemError as e:
                                raise AssertionError(f"transform of {mode} {size}: internal error {e!r}")
                            except Exception as e:
                                return type(e).__name__ + str(e)
                        runs = {run() for _ in range(3)}
                        calls += 3
                        assert len(runs) == 1, (mode, size, method, resample, fill, runs)
            if 0 in size:
                for name, args in (("median_filter", (3,)), ("min_filter", (3,)), ("max_filter", (5,)),
                                   ("rank_filter", (9, 40)), ("mode_filter", (3,))):
                    check(name, lambda *a: getattr(src, name)(*a).load(), args)
                    calls += 1
    small = ImageDraw(Image.new("L", (7, 5)))
    B = 2_000_000_000
    for box in ((2 * 10**8, 2 * 10**8, 6 * 10**8, 6 * 10**8), (-10**9, -10**9, 10**9, 10**9), (-B, -3, 100, 3),
                (-3, -B, 3, 100), (-B, -B, B, B), (0, 0, B, B)):
        for width in (1, 7, 4_000_000_000):
            check("ellipse", small.ellipse, (box, 255, 9, width))
            check("arc", small.arc, (box, 10, 200, 255, width))
            check("chord", small.chord, (box, 100, 380, 255, 9, width))
            check("pieslice", small.pieslice, (box, -90, 180, 255, 9, width))
            check("rounded_rectangle", small.rounded_rectangle, (box, 1.5e9, 255, 9, width))
            calls += 5
        check("circle", small.circle, (box[:2], 1.9e9, 255, 9, 3))
    small.image.tobytes_unpacked()

    for prop in ("size", "width", "height", "mode", "format"):
        for target in (image, bilevel, palette):
            getattr(target, prop)

    # Every borrow was given back: exclusive and shared borrows still succeed.
    # (thumbnail works in place, so sizes and pixels may have changed.)
    for target in (image, bilevel, palette):
        assert repr(target).startswith("<Image size=")
        target.tobytes_unpacked()
    print("ok", calls)
''')


def test_wrong_arguments_raise_python_exceptions_only(tmp_path):
    # Functions that take a path (palette_save_to_file) create files named by
    # the fuzzing values: the child works in a folder of its own.
    env_path = ":".join(os.path.abspath(p) for p in sys.path if p)
    result = subprocess.run([sys.executable, "-c", FUZZ], capture_output=True, text=True,
                            env={"PYTHONPATH": env_path}, timeout=600, cwd=tmp_path)
    assert result.returncode == 0, result.stderr[-4000:]
    assert result.stdout.startswith("ok"), result.stdout + result.stderr[-2000:]
