#pragma once
// Every public header of the library.
#include <Orvan/PseudowireTypes.h>
#include <Orvan/VxlanTypes.h>
#include <Orvan/IsisTypes.h>
#include <Orvan/EvpnTypes.h>
