#!/usr/bin/env python3
"""What a window manager would do to the app's window, for tests under Xvfb (which has none):
  x11-window.py close ID     asks the window ID (as xwininfo prints it) to close, as a close button
                             does: a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW
  x11-window.py unfocus      takes the keyboard focus from every window, as switching to another
                             application does"""
import ctypes
import sys

x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def main():
    display = x.XOpenDisplay(None)
    if not display:
        return 2
    if sys.argv[1:] == ["unfocus"]:
        x.XSetInputFocus(display, 0, 0, 0)  # None: no window has the keyboard (RevertToNone, CurrentTime)
        x.XFlush(display)
        x.XCloseDisplay(display)
        return 0
    if len(sys.argv) != 3 or sys.argv[1] != "close":
        return 2
    target = int(sys.argv[2], 0)
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = target
    event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.l[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.l[1] = 0  # CurrentTime
    x.XSendEvent(display, target, 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)
    return 0


sys.exit(main())
