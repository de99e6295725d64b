"""Pictures shared by the Python benchmarks."""
import numpy as np


def photo_like(width, height):
    """Smooth structure, a band-limited texture and fine noise: a file size
    near that of a photograph (about 1.4 MB lossy WebP at q 80 for 4000 x 3000)."""
    rng = np.random.default_rng(1)
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    texture = rng.normal(0, 1, (height // 4 + 1, width // 4 + 1, 3)).astype(np.float32)
    texture = np.kron(texture, np.ones((4, 4, 1), np.float32))[:height, :width]
    base = np.stack([np.sin(xx / 97.0 + c) * np.cos(yy / 131.0 - c) * 70 + 128 + (xx * 0.02 + yy * 0.03 + c * 40) % 40
                     for c in range(3)], axis=-1)
    return np.clip(base + texture * 18 + rng.normal(0, 4, (height, width, 3)), 0, 255).astype(np.uint8)
