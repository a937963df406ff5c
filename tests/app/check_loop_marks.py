#!/usr/bin/env python3
"""Checks a screen dump of the analyzer window after the loop keys and "N".

Usage: check_loop_marks.py SHOT.xwd WX WY START_ROW END_ROW

WX, WY: the client area's upper-left corner on the screen. The map's picture
row r is at screen y = WY + 32 + r. Expects the cyan loop bar (0x00E0FF) in
pixels 721 ... 728 beside the rows between START_ROW and END_ROW and nowhere
far outside them, and white note outlines on the note band (x < 720).
"""
import sys

from compare_map import read_xwd

CYAN = (0x00, 0xE0, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF)


def main():
    shot, wx, wy, start, end = sys.argv[1], *map(int, sys.argv[2:6])
    _w, _h, pixel = read_xwd(shot)
    top = wy + 32
    bar_in = sum(pixel(wx + 724, top + r) == CYAN for r in range(start + 3, end - 3))
    bar_out = sum(pixel(wx + 724, top + r) == CYAN for r in list(range(0, max(start - 10, 0))) +
                  list(range(end + 10, 480)))
    white = sum(pixel(wx + x, top + r) == WHITE for r in range(0, 480, 2) for x in range(0, 720))
    print(f"loop bar rows inside {bar_in} of {end - start - 6}, outside {bar_out}; outline pixels {white}")
    ok = bar_in >= (end - start - 6) * 0.9 and bar_out == 0 and white > 50
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
