#pragma once
// Every public header of the library.
#include <Orvan/EthAddr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/IpMcastAddr.h>
#include <Orvan/Ordering.h>
#include <Orvan/Prefix.h>
