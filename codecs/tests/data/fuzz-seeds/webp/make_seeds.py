# Pictures for the WebP fuzz seeds, and the cwebp runs that make the seeds from them (see README).
import subprocess, os
def picture(w, h, ch, colours=None):
    px = bytearray()
    for y in range(h):
        for x in range(w):
            if colours:
                k = ((x // 3) + (y // 2) * 3) % colours
                c = [(k * 67) % 256, (k * 151 + 40) % 256, (k * 29 + 200) % 256, 255 if k % 3 else 90]
            else:
                c = [(x * 11 + y * 3) % 256, (y * 13 + ((x * y) % 7) * 9) % 256,
                     (128 + (x - y) * 6 + (17 if (x // 4 + y // 4) % 2 else 0)) % 256,
                     255 if (x - 6) ** 2 + (y - 5) ** 2 > 9 else (x * 20) % 256]
            px += bytes(c[:ch])
    if ch == 3:
        return b"P6\n%d %d\n255\n" % (w, h) + bytes(px)
    return b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h) + bytes(px)
cases = [
  ("lossless-transforms", 24, 20, 4, None, "-lossless -z 9"),
  ("lossless-palette", 21, 13, 4, 11, "-lossless -z 6"),
  ("lossless-rgb-fast", 17, 9, 3, None, "-lossless -z 0"),
  ("lossy-rgb", 27, 19, 3, None, "-q 60 -m 6 -segments 4 -f 60 -sharpness 3"),
  ("lossy-alpha", 19, 22, 4, None, "-q 40 -alpha_q 80 -alpha_filter best -m 4"),
  ("lossy-simple-filter", 33, 17, 3, None, "-q 80 -f 30 -nostrong -m 2 -segments 1 -partition_limit 50"),
  ("lossy-uncompressed-alpha", 12, 10, 4, None, "-q 20 -alpha_method 0 -exact -metadata none"),
]
# Run in a scratch folder: writes each picture, then the WebP file cwebp makes of it.
for name, w, h, ch, colours, opts in cases:
    src = f"{name}.{'ppm' if ch == 3 else 'pam'}"
    open(src, "wb").write(picture(w, h, ch, colours))
    subprocess.run(f"cwebp -quiet {opts} {src} -o {name}.webp", shell=True, check=True)
    print(name, os.path.getsize(f"{name}.webp"))
