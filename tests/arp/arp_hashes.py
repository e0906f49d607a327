#!/usr/bin/python3
# The hashes of the ARP model's three hashing value types, written apart from the library
# as the reference of its tests. Reads lines "<address> <interface number in hex>" and
# prints one decimal hash per line: W(hash of the sixteen address bytes ^ hash of the
# interface number). An IPv4 address fills the first four bytes, the rest zero.
import ipaddress
import sys

M = 0xFFFFFFFF


def wang(x):
    x = (~x + (x << 15)) & M
    x ^= x >> 12
    x = (x + (x << 2)) & M
    x ^= x >> 4
    x = (x * 2057) & M
    x ^= x >> 16
    return x


def address_hash(packed):
    h = 0
    for i in range(0, 16, 4):
        h = wang(int.from_bytes(packed[i:i + 4], "big") ^ h)
    return h


def intf_hash(number):
    h = 0
    for b in number.to_bytes(8, "little"):
        h = (h + b) & M
        h = (h + (h << 10)) & M
        h ^= h >> 6
    h = (h + (h << 3)) & M
    h ^= h >> 11
    h = (h + (h << 15)) & M
    return h


for line in sys.stdin:
    addr, intf = line.split()
    packed = ipaddress.ip_address(addr).packed.ljust(16, b"\0")
    print(wang(address_hash(packed) ^ intf_hash(int(intf, 16))))
