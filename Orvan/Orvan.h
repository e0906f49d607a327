#pragma once
// Every public header of the library.
#include <Orvan/BasicTypes.h>
#include <Orvan/EvpnTypes.h>
#include <Orvan/IpAddr.h>
#include <Orvan/IsisTypes.h>
#include <Orvan/MplsLabel.h>
#include <Orvan/NetU.h>
#include <Orvan/Ordering.h>
#include <Orvan/Prefix.h>
#include <Orvan/PseudowireTypes.h>
#include <Orvan/RouteDistinguisher.h>
#include <Orvan/RouteTarget.h>
#include <Orvan/ValueType.h>
#include <Orvan/VxlanTypes.h>
