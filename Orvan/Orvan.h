#pragma once
// Every public header of the library.
#include <Orvan/BasicTypes.h>
#include <Orvan/Checksum.h>
#include <Orvan/Crc32.h>
#include <Orvan/DeferClose.h>
#include <Orvan/EthAddr.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/IpMcastAddr.h>
#include <Orvan/MplsLabel.h>
#include <Orvan/NetU.h>
#include <Orvan/Ordering.h>
#include <Orvan/OrvanUtils.h>
#include <Orvan/Pkt.h>
#include <Orvan/Prefix.h>
#include <Orvan/U8Key.h>
#include <Orvan/ValueType.h>
