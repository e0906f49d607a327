#pragma once
// Utilities for callers outside the header overlays and for processes that show or exchange
// interfaces: the native-order checksum, natural ordering of interface names and the 32-bit
// form of identifiers whose upper word is zero. Every call may be made from any thread, once
// the interface registry is built (at library load); a registration, which changes names, is
// for the event-loop thread while no other thread compares.
#include <Kel/Types.h>
#include <Orvan/IntfId.h>

namespace Orvan {

// The Internet checksum over words read in the machine's byte order, to be stored back in
// that order at the checksum's place. An odd last byte is the first byte of a final word.
U16 ipChksum(void const* data, U32 len);

// Orders two identifiers by their full names in natural order: the letters before the
// numbers as text, then the numbers by value. Negative, 0 or positive. A name the natural
// pattern does not match (the empty name, four numbers all after "/") sorts after every
// name it matches, and such names order among themselves by their bytes. An identifier that
// has no name throws the Kel::RangeException of IntfId::stringValue().
S32 compareIntfName(IntfId a, IntfId b);

// The lower 32 bits; the identifier must have no dot part and subtype 0 (else the process
// stops).
U32 intfToU32(IntfId id);
// The identifier whose value is v; the registry is not consulted.
IntfId u32ToIntfId(U32 v);

}  // namespace Orvan
