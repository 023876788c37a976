#!/usr/bin/env python3
"""Writes platform/portable/blowfish_pi.inc: Blowfish's start state, the fractional part of pi
in hexadecimal (18 words for the P-array, then 4 x 256 for the S-boxes), computed here with
Machin's formula in integers rather than copied from anywhere.

Usage: tools/blowfish-tables/make_tables.py > platform/portable/blowfish_pi.inc
"""

WORDS = 18 + 4 * 256


def arctan_inverse(x: int, one: int) -> int:
    """arctan(1/x) as a fixed-point integer scaled by `one`."""
    total = term = one // x
    x2, n, sign = x * x, 1, -1
    while term:
        term //= x2
        n += 2
        total += sign * (term // n)
        sign = -sign
    return total


def pi_words() -> list[int]:
    guard = 64  # bits beyond the last word, so that truncation errors stay out of it
    one = 1 << (WORDS * 32 + guard)
    pi = 4 * (4 * arctan_inverse(5, one) - arctan_inverse(239, one))
    fraction = (pi - 3 * one) >> guard
    return [(fraction >> (32 * (WORDS - 1 - i))) & 0xFFFFFFFF for i in range(WORDS)]


def rows(words: list[int], indent: str) -> list[str]:
    return [indent + " ".join(f"0x{w:08x}," for w in words[i:i + 6]) for i in range(0, len(words), 6)]


def main() -> None:
    w = pi_words()
    # The published first and last words of the state.
    assert w[0] == 0x243F6A88 and w[17] == 0x8979FB1B and w[18] == 0xD1310BA6
    assert w[-1] == 0x3AC372E6
    out = ["// Blowfish's start state: the fractional part of pi in hexadecimal. Made by",
           "// tools/blowfish-tables/make_tables.py; not edited by hand.",
           "constexpr uint32_t kPiP[18] = {"]
    out += rows(w[:18], "    ")
    out.append("};")
    out.append("constexpr uint32_t kPiS[4][256] = {")
    for box in range(4):
        out.append("    {")
        out += rows(w[18 + 256 * box:18 + 256 * (box + 1)], "        ")
        out.append("    },")
    out.append("};")
    print("\n".join(out))


if __name__ == "__main__":
    main()
