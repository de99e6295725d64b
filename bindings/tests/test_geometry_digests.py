"""The bytes of the resampling and geometry kernels are pinned: a few sizes,
filters and modes of resize, reduce, rotate, transform and transpose on
reproducible noise give these SHA-256 digests, on the CPU back end and with
the SIMD back end enabled. A faster kernel must give the same bytes."""
import hashlib
import random

import pytest

import _core_parallel as core
from checks import only
from _core_parallel import Image

NEAREST, LANCZOS, BILINEAR, BICUBIC, BOX, HAMMING = range(6)
CHANNELS = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "RGBa": 4}


def noise(mode, size, seed):
    data = random.Random(seed).randbytes(size[0] * size[1] * CHANNELS[mode])
    return Image.frombytes(mode, size, data)


def cases(mode):
    """(name, operation) pairs; the sources pass the parallel thresholds, and
    the large one takes the column-major vertical pass as well."""
    seed = sum(map(ord, mode))
    im = noise(mode, (701, 523), seed)
    big = noise(mode, (1603, 1201), seed + 1)
    out = []
    for f in (LANCZOS, BILINEAR, BICUBIC, BOX, HAMMING):
        out.append((f"up {f}", lambda f=f: im.resize((1402, 1046), f)))
        out.append((f"down {f}", lambda f=f: big.resize((400, 300), f)))
        out.append((f"mixed {f}", lambda f=f: im.resize((1203, 131), f)))
    out.append(("down 3 bilinear", lambda: big.resize((534, 400), BILINEAR)))
    out.append(("box bicubic", lambda: big.resize((300, 500), BICUBIC, (10.5, 3.25, 1500.0, 1190.0))))
    out.append(("reduce 4", lambda: big.reduce(4, None)))
    out.append(("reduce 3x2", lambda: big.reduce((3, 2), None)))
    out.append(("rotate 30 bilinear", lambda: im.rotate(30, BILINEAR)))
    out.append(("rotate 17 bicubic expand", lambda: im.rotate(17, BICUBIC, True)))
    out.append(("rotate 30 nearest", lambda: im.rotate(30, NEAREST)))
    out.append(("affine 2x bilinear", lambda: im.transform((1402, 1046), 0, [0.5, 0, 0, 0, 0.5, 0], BILINEAR)))
    out.append(("affine shear bicubic", lambda: im.transform((800, 600), 0, [0.9, 0.2, -10, -0.1, 1.1, 5], BICUBIC)))
    for method in range(7):
        out.append((f"transpose {method}", lambda method=method: im.transpose(method)))
    return out


def digest(mode):
    h = hashlib.sha256()
    for name, make in cases(mode):
        r = make()
        h.update(name.encode())
        h.update(repr(r.size).encode())
        h.update(r.tobytes_unpacked())
    return h.hexdigest()


PINNED = {
    "L": "11026240b940f130f965c83c0193b4a6b5a061809b50db24cf6b8f4f3ea9e2d5",
    "LA": "c5c2d705918128bc852805169392a3db89c2b749ca5a0d230c125381506361be",
    "RGB": "31ed733a18c54e382d4e4e97a20d01b3bc6e100750744c43d16b1c5629b95677",
    "RGBA": "41b6807073b6f924956870f7538947887a0bbd9a58f7fc0de482e13d888aa649",
    "RGBa": "38a74211ee4003004a5a141f845847fd35a46b17a71c201c36f914e0b7921869",
}


@pytest.fixture
def restore_backends():
    before = [name for name in core.available_backends() if core.backend_enabled(name)]
    yield
    only(*before)


@pytest.mark.parametrize("backends", [("cpu",), ("cpu", "simd")])
@pytest.mark.parametrize("mode", sorted(CHANNELS))
def test_geometry_bytes_are_pinned(mode, backends, restore_backends):
    only(*backends)
    assert digest(mode) == PINNED[mode]
