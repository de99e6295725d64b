"""Many images at once: the thumbnailing job (open a JPEG file, thumbnail,
save as JPEG) and a decode run on eight Python threads give exactly the bytes
of a run on one thread, whichever thread holds the pool and whichever runs
its loops on itself."""
import io
import random
import threading
import zlib

from _core_parallel import Image

BOX = (256, 256)


def picture_bytes(width, height, bands, seed):
    """Smooth ramps under fine noise: many nonzero coefficients per block."""
    rng = random.Random(seed)
    noise = rng.randbytes(width * height * bands)
    out = bytearray(width * height * bands)
    i = 0
    for y in range(height):
        for x in range(width):
            for b in range(bands):
                out[i] = ((x * (b + 1) + y * 2 + b * 60) // 3 + (noise[i] & 31)) & 255
                i += 1
    return bytes(out)


def make_files(tmp_path):
    # Sides on both sides of the size from which rows go to the pool, one
    # taken to the 2 x 2 pre-reduction of the thumbnail, and a grey frame.
    specs = [("small", "RGB", 500, 400), ("vga", "RGB", 640, 480), ("mp", "RGB", 1280, 853), ("grey", "L", 900, 700)]
    files = {}
    for name, mode, w, h in specs:
        im = Image.frombytes(mode, (w, h), picture_bytes(w, h, len(mode), len(files) + 1))
        path = tmp_path / (name + ".jpg")
        im.save(str(path), "JPEG")
        files[name] = path
    return files


def job(src, out):
    im = Image.open(str(src))
    im.thumbnail(BOX)
    im.save(str(out), "JPEG")
    return out.read_bytes()


def job_in_memory(data):
    im = Image.open(io.BytesIO(data))
    im.thumbnail(BOX)
    buf = io.BytesIO()
    im.save(buf, "JPEG")
    return buf.getvalue()


def decoded_crc(src):
    im = Image.open(str(src))
    im.load()
    return zlib.crc32(im.tobytes_unpacked())


def test_eight_threads_of_the_job_give_the_bytes_of_one_thread(tmp_path):
    files = make_files(tmp_path)
    data = {name: path.read_bytes() for name, path in files.items()}
    expected = {name: job(path, tmp_path / ("one-" + name + ".jpg")) for name, path in files.items()}
    expected_crc = {name: decoded_crc(path) for name, path in files.items()}
    for name in files:
        assert job_in_memory(data[name]) == expected[name], name

    names = sorted(files)
    failures = []
    start = threading.Barrier(8)

    def worker(t):
        order = names[t % len(names):] + names[:t % len(names)]
        start.wait()
        try:
            for round_ in range(3):
                for name in order:
                    out = tmp_path / ("t%d-%d-%s.jpg" % (t, round_, name))
                    if job(files[name], out) != expected[name]:
                        failures.append(("file", t, round_, name))
                    if job_in_memory(data[name]) != expected[name]:
                        failures.append(("memory", t, round_, name))
                    if decoded_crc(files[name]) != expected_crc[name]:
                        failures.append(("decode", t, round_, name))
        except Exception as e:  # reported below, with the thread
            failures.append(("raised", t, repr(e)))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []
