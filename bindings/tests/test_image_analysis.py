"""Image.histogram_with_input, entropy_with_input, stat_formatted,
getcolors_formatted, getextrema_formatted, getprojection and getbbox: the
shapes of their results, the mask arguments, and their error texts."""
import math
import os
import struct
import subprocess
import sys

import pytest

import _core_parallel
from _core_parallel import Image


class Wrapper:
    def __init__(self, im):
        self.im = im


class Falsy:
    def __bool__(self):
        return False


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message
    return info.value


def grey(values, width=None):
    width = width or len(values)
    return Image.frombytes("L", (width, len(values) // width), bytes(values))


def floats(values):
    return Image.frombytes("F", (len(values), 1), struct.pack("<%df" % len(values), *values))


def ints(values):
    return Image.frombytes("I", (len(values), 1), struct.pack("<%di" % len(values), *values))


# ---------------------------------------------------------------------------
# histogram_with_input

def test_histogram_bands_of_the_storage():
    h = grey([0, 0, 255, 255]).histogram_with_input()
    assert len(h) == 256 and h[0] == 2 and h[255] == 2 and sum(h) == 4
    assert len(Image.new("RGB", (2, 2)).histogram_with_input()) == 768
    assert len(Image.new("YCbCr", (2, 2)).histogram_with_input()) == 768
    assert len(Image.new("CMYK", (2, 2)).histogram_with_input()) == 1024
    p = Image.new("P", (3, 1), 7).histogram_with_input()
    assert len(p) == 256 and p[7] == 3


def test_histogram_masks():
    im = grey([1, 2, 3, 4], 2)
    mask = Wrapper(grey([0, 1, 1, 0], 2))
    h = im.histogram_with_input(mask)
    assert h[2] == 1 and h[3] == 1 and sum(h) == 2
    # False objects and None are no mask.
    for m in (None, 0, [], Falsy()):
        assert im.histogram_with_input(mask=m) == im.histogram_with_input()
    raises(ZeroDivisionError, "no truth", im.histogram_with_input, BadTruth())
    raises(AttributeError, "'int' object has no attribute 'load'", im.histogram_with_input, 5)
    raises(AttributeError, "'Image' object has no attribute 'load'", im.histogram_with_input, grey([1, 1, 1, 1], 2))
    raises(ValueError, "images do not match", im.histogram_with_input, Wrapper(Image.new("RGB", (1, 1))))
    raises(ValueError, "bad transparency mask", im.histogram_with_input, Wrapper(Image.new("RGB", (2, 2))))


def test_histogram_scalar_modes():
    assert floats([3.5, 3.5]).histogram_with_input() == [0] * 256
    h = floats([0.0, 1.0]).histogram_with_input()
    assert h[0] == 1 and h[255] == 1
    h = ints([0, 1, 2]).histogram_with_input()
    assert h[0] == 1 and h[127] == 1 and h[255] == 1
    raises(ValueError, "image has wrong mode", ints([1, 2]).histogram_with_input, Wrapper(grey([1, 1])))
    raises(ValueError, "min/max not given", Image.new("F", (0, 0)).histogram_with_input)


# ---------------------------------------------------------------------------
# entropy_with_input

def test_entropy():
    assert grey([0, 0, 255, 255], 2).entropy_with_input() == 1.0
    one = grey([9, 9, 9]).entropy_with_input()
    assert one == 0.0 and math.copysign(1.0, one) == -1.0
    assert grey([0, 0, 255, 255]).entropy_with_input(Wrapper(grey([1, 0, 0, 0]))) == -0.0
    raises(ValueError, "bad transparency mask", grey([1]).entropy_with_input, Wrapper(Image.new("RGB", (1, 1))))


# ---------------------------------------------------------------------------
# stat_formatted

def test_stat_dict_of_an_l_image():
    s = grey([0, 0, 255, 255]).stat_formatted()
    assert list(s) == ["count", "sum", "sum2", "mean", "median", "rms", "var", "stddev", "extrema"]
    assert s["count"] == [4] and s["sum"] == [510.0] and s["sum2"] == [130050.0]
    assert s["mean"] == [127.5] and s["median"] == [255] and s["var"] == [16256.25]
    assert s["stddev"] == [127.5] and s["extrema"] == [(0, 255)]
    assert s["rms"][0] == pytest.approx(180.31, abs=0.01)
    assert type(s["count"][0]) is int and type(s["sum"][0]) is float


def test_stat_empty_selections_and_modes():
    masked = grey([5, 6]).stat_formatted(Wrapper(grey([0, 0])))
    assert masked["count"] == [0] and masked["median"] == [255] and masked["extrema"] == [(255, 0)]
    empty = Image.new("L", (0, 0)).stat_formatted()
    assert empty["count"] == [0] and empty["median"] == [0] and empty["extrema"] == [(255, 0)]
    flat = floats([1.5, 1.5]).stat_formatted()
    assert flat["count"] == [0] and flat["median"] == [255] and flat["extrema"] == [(255, 0)]
    assert ints([0, 1000]).stat_formatted()["extrema"] == [(0, 255)]
    rgb = Image.new("RGB", (2, 2), (1, 2, 3)).stat_formatted()
    assert rgb["count"] == [4, 4, 4] and rgb["mean"] == [1.0, 2.0, 3.0]
    # A false object is still looked at as a mask.
    raises(AttributeError, "'int' object has no attribute 'load'", grey([1]).stat_formatted, 0)
    raises(ValueError, "min/max not given", Image.new("I", (0, 0)).stat_formatted)
    raises(ValueError, "images do not match", grey([1]).stat_formatted, Wrapper(grey([1, 1])))


# ---------------------------------------------------------------------------
# getcolors_formatted

def test_getcolors_order_and_limits():
    im = grey([3, 1, 3])
    assert im.getcolors_formatted(2) == [(1, 1), (2, 3)]
    assert im.getcolors_formatted(1) is None
    assert im.getcolors_formatted(maxcolors=None) == [(1, 1), (2, 3)]
    assert im.getcolors_formatted(0) is None
    assert Image.new("L", (0, 0)).getcolors_formatted(0) == []
    assert im.getcolors_formatted(-3) is None
    red = Image.frombytes("RGB", (1, 1), bytes([255, 0, 0]))
    assert red.getcolors_formatted(256) == [(1, (255, 0, 0))]
    # Slot order: (0, 0, 0) lands in slot 511, (1, 0, 0) in slot 510.
    two = Image.frombytes("RGB", (2, 1), bytes([0, 0, 0, 1, 0, 0]))
    assert two.getcolors_formatted(256) == [(1, (1, 0, 0)), (1, (0, 0, 0))]
    assert Image.new("LA", (1, 1), (10, 200)).getcolors_formatted(4) == [(1, (10, 200))]
    assert Image.new("RGBA", (2, 1), (1, 2, 3, 4)).getcolors_formatted(4) == [(2, (1, 2, 3, 4))]
    assert floats([0.5, 0.5]).getcolors_formatted(4) == [(2, 0.5)]
    assert ints([-1]).getcolors_formatted(4) == [(1, -1)]


def test_getcolors_of_several_bands_hold_every_colour_and_count():
    # Counts above and below 256, and each band of each pixel in place:
    # 300 pixels of one colour, 3 of a second, and one each of 60 more.
    for mode, bands in (("LA", 2), ("RGB", 3), ("RGBA", 4)):
        pixels = [tuple(range(10, 10 + bands))] * 300 + [tuple(range(200, 200 + bands))] * 3
        pixels += [tuple((i * 37 + b * 101) % 256 for b in range(bands)) for i in range(60)]
        data = bytes(v for p in pixels for v in p)
        im = Image.frombytes(mode, (len(pixels), 1), data)
        counts = {}
        for p in pixels:
            counts[p] = counts.get(p, 0) + 1
        got = im.getcolors_formatted(len(pixels))
        assert sorted(got) == sorted((n, p) for p, n in counts.items()), mode
        assert all(type(p) is tuple and len(p) == bands for _, p in got), mode


_ARENA_SCRIPT = """
import ctypes, gc, hashlib, os
from _core_parallel import Image

class Allocator(ctypes.Structure):
    _fields_ = [("ctx", ctypes.c_void_p), ("alloc", ctypes.c_void_p), ("free", ctypes.c_void_p)]

def allocator():
    current = Allocator()
    ctypes.pythonapi.PyObject_GetArenaAllocator(ctypes.byref(current))
    return (current.ctx, current.alloc, current.free)

def lazily_freed_kb():
    for line in open("/proc/self/smaps_rollup"):
        if line.startswith("LazyFree:"):
            return int(line.split()[1])

def digest(colours):
    return hashlib.sha256(repr(colours).encode()).hexdigest()

def in_huge_page_ranges(objects):
    # Whether every object lies in a mapping advised to use huge pages.
    ranges, lo_hi = [], None
    for line in open("/proc/self/smaps"):
        f = line.split()
        if not f[0].endswith(":"):
            lo_hi = [int(v, 16) for v in f[0].split("-")]
        elif f[0] == "VmFlags:" and "hg" in f[1:]:
            ranges.append(lo_hi)
    return all(any(lo <= id(o) < hi for lo, hi in ranges) for o in objects)

w, h = 600, 500
bound_kb = w * h * 128 // 1024
im = Image.frombytes("RGB", (w, h), bytes(v for i in range(w * h) for v in (i & 255, (i >> 8) & 255, i >> 16)))
own = allocator()
got = im.getcolors_formatted(w * h)
assert len(got) == w * h and all(n == 1 for n, _ in got)
assert sorted(c for _, c in got) == sorted((i & 255, (i >> 8) & 255, i >> 16) for i in range(w * h))
first = digest(got)
hook = allocator()
assert hook != own
# The arenas mapped for the result (its first tuples may fill arenas mapped
# before) come out of chunks advised to use huge pages.
if os.path.exists("/sys/kernel/mm/transparent_hugepage/enabled"):
    assert in_huge_page_ranges([got[len(got) // 2], got[-1], got[-1][1]])
del got
gc.collect()
kept = lazily_freed_kb()
# All but the last batch (16 MiB) of the kept chunks are lazily freed.
assert bound_kb - 18432 <= kept <= bound_kb, kept
# The list rebuilt from the kept arenas is the same list.
got = im.getcolors_formatted(w * h)
assert digest(got) == first and allocator() == hook
assert lazily_freed_kb() < kept
del got
# Objects of other code, freed outside a call: no more than the bound is kept.
other = [(i, (i, i)) for i in range(600000)]
del other
gc.collect()
assert lazily_freed_kb() <= bound_kb
# The kernel takes the kept pages back (as under memory pressure): the arenas
# come back as zero pages.
libc = ctypes.CDLL(None, use_errno=True)
libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
ranges, lo_hi = [], None
for line in open("/proc/self/smaps"):
    f = line.split()
    if not f[0].endswith(":"):
        lo_hi = [int(v, 16) for v in f[0].split("-")]
    elif f[0] == "LazyFree:" and int(f[1]) > 0:
        ranges.append(lo_hi)
MADV_PAGEOUT = 21
if all(libc.madvise(lo, hi - lo, MADV_PAGEOUT) == 0 for lo, hi in ranges):
    assert lazily_freed_kb() == 0
got = im.getcolors_formatted(w * h)
assert digest(got) == first
del got
assert sum(len(t) for t in [(i, i + 1) for i in range(100000)]) == 200000
# Free arenas in chunks still in use (every object of the even megabytes is
# kept, those of the odd ones freed) are given to the kernel beyond the last
# few megabytes.
bw, bh = 1000, 400
big = Image.frombytes("RGB", (bw, bh), bytes(v for i in range(bw * bh) for v in (i & 255, (i >> 8) & 255, i >> 16)))
got = big.getcolors_formatted(bw * bh)
assert len(got) == bw * bh
even = lambda o: not (id(o) >> 20) & 1
held = [item if even(item) else item[1] for item in got if even(item[1])]
before = lazily_freed_kb()
del got
gc.collect()
assert 8192 <= lazily_freed_kb() - before and lazily_freed_kb() <= bw * bh * 128 // 1024
del held
# An allocator installed over the wrapper stays in place.
mine = Allocator(12345, hook[1], hook[2])
ctypes.pythonapi.PyObject_SetArenaAllocator(ctypes.byref(mine))
got = im.getcolors_formatted(w * h)
assert allocator() == (12345, hook[1], hook[2]) and digest(got) == first
print("ok")
"""


def test_getcolors_of_many_colours_keeps_a_bounded_cache_of_arenas():
    # 300,000 distinct colours: a result large enough (38 MB of tuples) for
    # the call to wrap the interpreter's arena allocator. The wrapper stays
    # and serves arenas from chunks advised to use huge pages; the arenas
    # released afterwards are kept, lazily freed, within the burst's size
    # (free arenas in chunks still in use too); what the kernel takes back
    # or the cache gives again builds the same list. In a process of its
    # own: the wrapper lasts as long as the process.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_core_parallel.__file__))
    done = subprocess.run([sys.executable, "-c", _ARENA_SCRIPT], env=env, capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.split() == ["ok"], done.stderr


_WRAPPER_CHURN_SCRIPT = """
import ctypes, random
from _core_parallel import Image

class Allocator(ctypes.Structure):
    _fields_ = [("ctx", ctypes.c_void_p), ("alloc", ctypes.c_void_p), ("free", ctypes.c_void_p)]

def colours(n):
    return Image.frombytes("RGB", (n, 1), bytes(v for i in range(n) for v in (i & 255, (i >> 8) & 255, i >> 16)))

small, large = colours(40000), colours(200000)
assert len(small.getcolors_formatted(40000)) == 40000
hook = Allocator()
ctypes.pythonapi.PyObject_GetArenaAllocator(ctypes.byref(hook))
alloc = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)(hook.alloc)
free = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)(hook.free)

rng = random.Random(7)
live = {}  # address -> (size, tag)

def marks(addr, size):
    return [ctypes.c_uint64.from_address(addr + off) for off in (0, size // 2, size - 8)]

def check(addr):
    size, tag = live[addr]
    assert all(m.value == tag for m in marks(addr, size)), hex(addr)

for step in range(4000):
    if step % 500 == 250:
        # Results of other sizes move the cache's bound.
        got = (large if step % 1000 == 250 else small).getcolors_formatted(200000)
        del got
    if live and (rng.random() < 0.45 or len(live) > 300):
        addr = rng.choice(list(live))
        check(addr)
        free(None, addr, live.pop(addr)[0])
        continue
    size = rng.choice((1 << 20, 1 << 20, 1 << 20, 1 << 18, 3 << 20))
    addr = alloc(None, size)
    assert addr and addr % 4096 == 0
    for other, (osize, _) in live.items():
        assert addr + size <= other or other + osize <= addr, (hex(addr), hex(other))
    live[addr] = (size, step + 1)
    for m in marks(addr, size):
        m.value = step + 1
    if step % 200 == 0:
        for a in live:
            check(a)
for a in list(live):
    check(a)
    free(None, a, live.pop(a)[0])
assert sorted(small.getcolors_formatted(40000)) == sorted((1, (i & 255, (i >> 8) & 255, i >> 16)) for i in range(40000))
print("ok")
"""


def test_arenas_of_the_wrapped_allocator_never_overlap_nor_lose_their_bytes():
    # The wrapper's own alloc and free, called directly in a random order
    # with arenas of the interpreter's size, of a quarter of it (several to a
    # chunk) and of three times it (left to the wrapped allocator), while
    # results of two sizes move the cache's bound: no arena handed out
    # overlaps a live one, and every live arena keeps what was written in it
    # (a chunk unmapped or emptied under a live arena would lose it or crash
    # the process). In a process of its own.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_core_parallel.__file__))
    done = subprocess.run([sys.executable, "-c", _WRAPPER_CHURN_SCRIPT], env=env, capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.split() == ["ok"], done.stderr


_COUNT_SCRIPT = """
import hashlib, random, sys
from _core_parallel import Image
w, h, levels = (int(v) for v in sys.argv[1:4])
data = random.Random(5).randbytes(w * h * 3).translate(bytes(v % levels for v in range(256)))
im = Image.frombytes(sys.argv[4], (w, h), data if sys.argv[4] == "RGB" else data[:w * h * 2])
colours = im.getcolors_formatted(w * h)
print(hashlib.sha256(repr(colours).encode()).hexdigest(), len(colours), sum(n for n, _ in colours))
if sys.argv[5] == "limits":
    print(sorted(im.getcolors_formatted(len(colours))) == sorted(colours), im.getcolors_formatted(len(colours) - 1))
"""


@pytest.mark.parametrize("mode, levels, limits", [("RGB", 24, True), ("LA", 251, True), ("RGB", 128, False)])
def test_getcolors_of_a_large_image_is_the_same_on_every_worker_count(mode, levels, limits):
    # 2 M pixels are counted in pieces on the pool; one worker counts them in
    # one pass. Every colour recurs all over the picture, so the order of
    # first appearance (which the slot order depends on) spans the pieces.
    # The pieces count into arrays of their own where few colours make them
    # small; 1.3 M colours (128 levels) make them add into one array (the
    # answers to limits are left to the smaller lists).
    w, h = 2048, 1024
    runs = []
    for threads in ("1", None):
        env = dict(os.environ)
        env.pop("MAVREL_NUM_THREADS", None)
        env["PYTHONPATH"] = os.path.dirname(_core_parallel.__file__)
        if threads:
            env["MAVREL_NUM_THREADS"] = threads
        done = subprocess.run([sys.executable, "-c", _COUNT_SCRIPT, str(w), str(h), str(levels), mode,
                               "limits" if limits else "whole"], env=env, check=True, capture_output=True, text=True)
        runs.append(done.stdout.split())
    one, many = runs
    assert int(one[1]) > 10000 and int(one[2]) == w * h and one[3:] == (["True", "None"] if limits else [])
    assert many == one


def test_getcolors_errors():
    raises(ValueError, "image has wrong mode", Image.new("I;16", (1, 1)).getcolors_formatted, -1)
    raises(MemoryError, "", Image.new("RGB", (1, 1)).getcolors_formatted, 2 ** 30)
    assert Image.new("L", (1, 1)).getcolors_formatted(2 ** 30) == [(1, 0)]
    with pytest.raises(OverflowError) as info:
        Image.new("L", (1, 1)).getcolors_formatted(2 ** 31)
    assert "while processing 'maxcolors'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError):
        Image.new("L", (1, 1)).getcolors_formatted()


# ---------------------------------------------------------------------------
# getextrema_formatted, getprojection, getbbox

def test_getextrema_shapes():
    assert grey([7, 200]).getextrema_formatted() == (7, 200)
    rgb = Image.frombytes("RGB", (2, 1), bytes([1, 9, 5, 3, 2, 4]))
    assert rgb.getextrema_formatted() == ((1, 3), (2, 9), (4, 5))
    assert Image.new("P", (2, 1), 4).getextrema_formatted() == (4, 4)
    f = floats([-1.5, 2.25]).getextrema_formatted()
    assert f == (-1.5, 2.25) and type(f[0]) is float
    assert ints([-7, 12]).getextrema_formatted() == (-7, 12)
    assert Image.frombytes("I;16", (2, 1), bytes([0x10, 0x27, 5, 0])).getextrema_formatted() == (5, 10000)
    raises(ValueError, "image has wrong mode", Image.new("I;16B", (1, 1)).getextrema_formatted)
    assert Image.new("L", (0, 4)).getextrema_formatted() is None
    assert Image.new("RGB", (0, 0)).getextrema_formatted() == (None, None, None)


def test_getprojection():
    im = grey([0, 0, 0, 0, 0, 9], 3)
    assert im.getprojection() == ([0, 0, 1], [0, 1])
    lab = Image.frombytes("LAB", (2, 1), bytes([0, 128, 128, 0, 0, 0]))
    assert lab.getprojection() == ([0, 1], [1])
    ycc = Image.frombytes("YCbCr", (2, 1), bytes([0, 128, 128, 0, 0, 0]))
    assert ycc.getprojection() == ([1, 0], [1])


def test_getbbox():
    rgba = Image.frombytes("RGBA", (2, 1), bytes([5, 5, 5, 0] * 2))
    assert rgba.getbbox(True) is None
    assert rgba.getbbox(None) is None
    assert rgba.getbbox(alpha_only=False) == (0, 0, 2, 1)
    rgbx = Image.frombytes("RGBX", (2, 1), bytes([5, 5, 5, 0] * 2))
    assert rgbx.getbbox(True) == (0, 0, 2, 1)
    p = Image.new("P", (8, 8), 0)
    assert p.getbbox(True) is None
    pixels = bytearray(64)
    pixels[5 * 8 + 3] = 1
    assert grey(list(pixels), 8).getbbox(True) == (3, 5, 4, 6)
    rgb = bytearray(3 * 10 * 6)
    rgb[3 * (2 * 10 + 4) + 1] = 1
    rgb[3 * (4 * 10 + 7) + 2] = 1
    assert Image.frombytes("RGB", (10, 6), bytes(rgb)).getbbox(True) == (4, 2, 8, 5)
    with pytest.raises(TypeError):
        rgba.getbbox()
    with pytest.raises(TypeError) as info:
        rgba.getbbox("yes")
    assert "alpha_only" in str(info.value) or "while processing 'alpha_only'" in getattr(info.value, "__notes__", [])


def test_exclusive_methods_refuse_a_concurrent_call():
    # getcolors holds an exclusive borrow while counting; a point callable
    # that runs during another call on the same image sees "Already borrowed".
    im = grey([1, 2, 3])
    seen = []

    def probe(v):
        if not seen:
            try:
                im.getcolors_formatted(256)
                seen.append("no error")
            except RuntimeError as e:
                seen.append(str(e))
        return v

    im.point(probe)
    assert seen == ["Already borrowed"]
