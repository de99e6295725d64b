"""A model in Python of the stroker's fixed-point trigonometry, written from
the integer steps themselves (no font engine involved), and a dump of its
answers for random inputs that the C++ tests compare bit for bit.

Each line of ref/trig_model.txt: an operation name, its inputs, then its
outputs, separated by spaces.
"""
import os
import random

ATAN = [1740967, 919879, 466945, 234379, 117304, 58666, 29335, 14668, 7334, 3667, 1833, 917, 458, 229,
        115, 57, 29, 14, 7, 4, 2, 1]
GAIN = 0xDBD95B16
A45, A90, A180, A360 = 0x2D0000, 0x5A0000, 0xB40000, 0x1680000


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def clz32(m):
    return 32 - m.bit_length() if m < (1 << 32) else 0


def gain(v):
    r = (abs(v) * GAIN + 0x40000000) >> 32
    return -r if v < 0 else r


def prenorm(v, m, c):
    return v << (c - 2) if m < 0x40000000 else v >> (2 - c)


def rotate_steps(x, y, a):
    for k in range(1, 23):
        b = 1 << (k - 1)
        dx, dy = (y + b) >> k, (x + b) >> k
        if a < 0:
            x, y, a = x + dx, y - dy, a + ATAN[k - 1]
        else:
            x, y, a = x - dx, y + dy, a - ATAN[k - 1]
    return x, y


def vector_steps(x, y, a):
    for k in range(1, 23):
        b = 1 << (k - 1)
        dx, dy = (y + b) >> k, (x + b) >> k
        if y > 0:
            x, y, a = x + dx, y - dy, a + ATAN[k - 1]
        else:
            x, y, a = x - dx, y + dy, a - ATAN[k - 1]
    return x, y, a


def quarter_turns(x, y, a):
    a = tdiv(a, 1) - A360 * tdiv(a, A360)  # whole turns change nothing
    while a < -A45:
        x, y, a = y, -x, a + A90
    while a > A45:
        x, y, a = -y, x, a - A90
    return x, y, a


def cordic_rotate(length, angle):
    if angle == 0 or length == 0:
        return length, 0
    m = abs(length)
    c = clz32(m)
    x, y, a = quarter_turns(prenorm(length, m, c), 0, angle)
    x, y = rotate_steps(x, y, a)
    x, y = gain(x), gain(y)
    if m >= 0x20000000:
        return x << (2 - c), y << (2 - c)
    s = c - 2
    return [(v + (1 << (s - 1)) + (-1 if v < 0 else 0)) >> s for v in (x, y)]


def vector_angle(x, y):
    if x == 0 and y == 0:
        return 0
    m = abs(x) | abs(y)
    c = clz32(m)
    x, y = prenorm(x, m, c), prenorm(y, m, c)
    if y > x:
        if y > -x:
            x, y, a = y, -x, A90
        else:
            a = A180 if y > 0 else -A180
            x, y = -x, -y
    elif y >= -x:
        a = 0
    else:
        x, y, a = -y, x, -A90
    _, _, a = vector_steps(x, y, a)
    return s32((a + 8) & ~15 if a >= 0 else -((8 - a) & ~15))


def unit_vector(angle):
    x, y, a = quarter_turns(0xDBD95B, 0, angle)
    x, y = rotate_steps(x, y, a)
    return (x + 128) >> 8, (y + 128) >> 8


def angle_diff(a, b):
    d = b - a
    while d <= -A180:
        d += A360
    while d > A180:
        d -= A360
    return s32(d)


def mul_fix(a, b):
    p = a * b
    return s32((p + (-1 if p < 0 else 0) + 0x8000) >> 16)


def div_fix(a, b):
    neg = (a < 0) != (b < 0)
    if b == 0:
        return -0x7FFFFFFF if neg else 0x7FFFFFFF
    q = ((abs(a) << 16) + abs(b) // 2) // abs(b)
    return s32(-q if neg else q)


def mul_div(a, b, c):
    neg = ((a < 0) != (b < 0)) != (c < 0)
    if c == 0:
        return -0x7FFFFFFF if neg else 0x7FFFFFFF
    q = (abs(a * b) + abs(c) // 2) // abs(c)
    return s32(-q if neg else q)


def vector_length(dx, dy):
    if dx == 0:
        return abs(dy)
    if dy == 0:
        return abs(dx)
    m = abs(dx) | abs(dy)
    c = clz32(m)
    x, y = prenorm(dx, m, c), prenorm(dy, m, c)
    if y > x and y > -x:
        x, y = y, -x
    elif y > x:
        x, y = -x, -y
    elif y < -x:
        x, y = -y, x
    x, _, _ = vector_steps(x, y, 0)
    x = gain(x)
    if m < 0x20000000:
        return (x + (1 << (c - 3))) >> (c - 2)
    return (x << (2 - c)) & 0xFFFFFFFF


def _value(rng):
    """A random 32-bit value, spread over every magnitude."""
    bits = rng.randint(0, 31)
    v = rng.getrandbits(bits) if bits else 0
    return -v if rng.random() < 0.5 else v


def _angle(rng):
    return rng.choice([rng.randint(-A360 * 3, A360 * 3), rng.randint(-A90, A90),
                       rng.choice([0, A45, -A45, A90, -A90, A180, -A180, A45 + 1, -A45 - 1])])


def dump_all(out):
    rng = random.Random(20240515)
    lines = []
    for _ in range(3000):
        length, angle = _value(rng), _angle(rng)
        x, y = cordic_rotate(length, angle)
        lines.append(f"cordic_rotate {length} {angle} {x} {y}")
    for _ in range(3000):
        x, y = _value(rng), _value(rng)
        lines.append(f"vector_angle {x} {y} {vector_angle(x, y)}")
    for _ in range(1000):
        a = rng.randint(-A90, A90)
        c, s = unit_vector(a)
        lines.append(f"unit_vector {a} {c} {s}")
    for _ in range(1000):
        a, b = _angle(rng), _angle(rng)
        lines.append(f"angle_diff {a} {b} {angle_diff(a, b)}")
    for _ in range(2000):
        a, b, c = _value(rng), _value(rng), rng.choice([_value(rng), 0])
        lines.append(f"mul_fix {a} {b} {mul_fix(a, b)}")
        lines.append(f"div_fix {a} {c} {div_fix(a, c)}")
        lines.append(f"mul_div {a} {b} {c} {mul_div(a, b, c)}")
    for _ in range(3000):
        dx, dy = _value(rng), _value(rng)
        lines.append(f"vector_length {dx} {dy} {vector_length(dx, dy)}")
    with open(os.path.join(out, "ref", "trig_model.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
