#pragma once
// Every public header of the library.
#include <Orvan/EthAddr.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/Ip6Prefix.h>
#include <Orvan/IpAddr.h>
#include <Orvan/IpMcastAddr.h>
#include <Orvan/Ordering.h>
#include <Orvan/Prefix.h>
#include <Orvan/U8Key.h>
