#pragma once
// Every public header of the library.
#include <Orvan/IpAddr.h>
#include <Orvan/Ordering.h>
#include <Orvan/Prefix.h>
