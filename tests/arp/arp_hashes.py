#!/usr/bin/python3
# The hashes of the ARP model's hashing value types and the shared ARP table's row image,
# written apart from the library as the reference of its tests.
#
# No argument: reads lines "<address> <interface number in hex>" and prints one decimal hash
# per line: W(hash of the sixteen address bytes ^ hash of the interface number). An IPv4
# address fills the first four bytes, the rest zero.
#
# "table": reads lines "<vrfId> <interface number in hex> <family> <address> <mac hex>
# <static> <host>" and prints per line the row's 40-byte image in hex, a blank, and the key's
# hash in decimal: vrfId ^ hash of the interface number ^ hash of the sixteen address bytes.
import ipaddress
import struct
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


def packed16(addr):
    return ipaddress.ip_address(addr).packed.ljust(16, b"\0")


if len(sys.argv) > 1 and sys.argv[1] == "table":
    for line in sys.stdin:
        vrf, intf, family, addr, mac, static, host = line.split()
        image = struct.pack("<IQI16s6sBB", int(vrf), int(intf, 16), int(family), packed16(addr),
                            bytes.fromhex(mac), int(static), int(host))
        print(image.hex(), int(vrf) ^ intf_hash(int(intf, 16)) ^ address_hash(packed16(addr)))
else:
    for line in sys.stdin:
        addr, intf = line.split()
        print(wang(address_hash(packed16(addr)) ^ intf_hash(int(intf, 16))))
