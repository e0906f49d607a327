"""Loads both libraries into the interpreter through ctypes and calls the flat entry points,
on the main thread and on a second one.
    dlopen_probe.py PLATFORM_LIBRARY ORVAN_LIBRARY"""
import ctypes
import socket
import sys
import threading

platform = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
orvan = ctypes.CDLL(sys.argv[2], mode=ctypes.RTLD_GLOBAL)
orvan.socket_at.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
orvan.socket_at.restype = ctypes.c_int
orvan.setns_by_name.argtypes = [ctypes.c_char_p]
orvan.setns_by_name.restype = ctypes.c_int
default = ctypes.c_char_p.in_dll(platform, "DEFAULT_NS").value


def calls():
    fd = orvan.socket_at(socket.AF_INET, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC, 0, default)
    assert fd >= 0, "socket_at failed"
    s = socket.socket(fileno=fd)
    assert s.family == socket.AF_INET and s.type == socket.SOCK_DGRAM
    s.close()
    assert orvan.socket_at(socket.AF_INET, socket.SOCK_DGRAM, 0, b"orvan-no-such-namespace") < 0
    assert orvan.setns_by_name(default) == 0, "setns_by_name failed"


def guarded():
    try:
        calls()
    except BaseException as e:  # handed to the main thread, which fails with it
        errors.append(e)


errors = []
calls()
t = threading.Thread(target=guarded)
t.start()
t.join()
if errors:
    raise errors[0]
print("ctypes probe: ok")
