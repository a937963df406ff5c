#!/usr/bin/env python3
"""Times keystrokes in the analyzer window to the changed pixels on screen.

Usage: ui_key_latency.py X Y W H KEYS RUNNING_CHECK
Focus must already be in the field whose screen rectangle is (X, Y, W, H).
Types KEYS keys (a digit, then BackSpace, alternately) through XTEST and, for
each, polls that rectangle until its pixels change. RUNNING_CHECK is a shell
command that succeeds while an analysis job runs; it is run before and after
every key, and keys typed while no job runs are not counted.
Prints one latency per line in milliseconds, then "median" and "worst".
"""
import ctypes
import ctypes.util
import statistics
import subprocess
import sys
import time

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XDestroyImage = None  # a macro in Xlib; images are freed through their own function table
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x11.XFree.argtypes = [ctypes.c_void_p]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


ALL_PLANES = 0xFFFFFFFF
Z_PIXMAP = 2
XK_0, XK_BACKSPACE = 0x30, 0xFF08


def grab(dpy, root, x, y, w, h):
    p = x11.XGetImage(dpy, root, x, y, w, h, ALL_PLANES, Z_PIXMAP)
    if not p:
        sys.exit("ui_key_latency: XGetImage failed")
    img = ctypes.cast(p, ctypes.POINTER(XImage)).contents
    data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
    x11.XFree(img.data)
    x11.XFree(p)
    return data


def main():
    x, y, w, h, keys = (int(a) for a in sys.argv[1:6])
    running = sys.argv[6]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        sys.exit("ui_key_latency: no display")
    root = x11.XDefaultRootWindow(dpy)
    times, skipped, n = [], 0, 0
    while len(times) < keys:
        if subprocess.call(running, shell=True) != 0:
            if not times:
                time.sleep(0.05)
                skipped += 1
                if skipped > 2000:
                    sys.exit("ui_key_latency: no analysis job was running")
                continue
            sys.exit("ui_key_latency: the job ended after %d keys; use a longer input" % len(times))
        sym = XK_0 + 1 + n % 9 if n % 2 == 0 else XK_BACKSPACE
        n += 1
        code = x11.XKeysymToKeycode(dpy, sym)
        before = grab(dpy, root, x, y, w, h)
        t0 = time.monotonic()
        xtst.XTestFakeKeyEvent(dpy, code, 1, 0)
        xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
        x11.XFlush(dpy)
        while grab(dpy, root, x, y, w, h) == before:
            if time.monotonic() - t0 > 10.0:
                sys.exit("ui_key_latency: the field did not change within 10 s")
        ms = (time.monotonic() - t0) * 1000.0
        if subprocess.call(running, shell=True) != 0:
            continue  # the job ended during this key: not counted
        times.append(ms)
        print("%.1f" % ms, flush=True)
        time.sleep(0.05)
    print("median %.1f ms" % statistics.median(times))
    print("worst %.1f ms" % max(times))


if __name__ == "__main__":
    main()
