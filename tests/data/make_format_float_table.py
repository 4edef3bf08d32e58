"""Oracle table for the four-significant-digit float format.

Each line after the header is the 16 hex digits of a double's bit pattern, a
blank, and Python's '%.4g' % x for that double. The doubles are random bit
patterns, random values near the fixed/exponent switch points, exact ties at
the fifth significant digit, and a few hand-picked values.

Regenerate with: python3 make_format_float_table.py > format_float_table.txt
"""
import math
import random
import struct


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def main():
    rng = random.Random(20240611)
    values = []
    # Random bit patterns cover every exponent, subnormals, NaNs and infinities.
    values += [from_bits(rng.getrandbits(64)) for _ in range(3000)]
    # Near the switch points 1e-4 and 1e4, and around rounding carries.
    for centre in (1e-5, 1e-4, 1e-3, 1.0, 10.0, 999.95, 9999.5, 1e4, 1e5, 1e16, 1e21, 1e-300, 1e300):
        for _ in range(150):
            values.append(centre * (1 + rng.uniform(-1e-3, 1e-3)))
            values.append(-centre * (1 + rng.uniform(-1e-4, 1e-4)))
    # Values with a few significant digits, like the statistics a message shows.
    for _ in range(1500):
        digits = rng.randint(1, 7)
        exp = rng.randint(-12, 12)
        values.append(round(rng.uniform(-1, 1), digits) * 10.0 ** exp)
    # Exact ties at the fifth significant digit (dyadic values ending in 5).
    for m in range(10005, 99995, 370):
        if m % 10 == 5:
            for shift in (-3, -2, -1, 0, 1, 2, 3):
                x = m * 2.0 ** shift
                if x.is_integer() or (x * 2**3).is_integer():
                    values.append(x)
    values += [0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan, 1234.4, 12345.678, 0.0001,
               0.00001, 9999.7, 1e21, 1.5e-300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
               0.5, 100.0, 0.000123456, 1234.5, 1235.5, 0.00012345, 99995.0, 0.99995]
    print("# bits(hex) '%.4g' % x, from Python", end="\n")
    for x in values:
        print("%016x %s" % (bits(x), "%.4g" % x))


if __name__ == "__main__":
    main()
