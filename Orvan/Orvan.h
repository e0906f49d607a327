#pragma once
// Every public header of the library.
#include <Orvan/BasicTypes.h>
#include <Orvan/Checksum.h>
#include <Orvan/Crc32.h>
#include <Orvan/DeferClose.h>
#include <Orvan/MplsLabel.h>
#include <Orvan/NetU.h>
#include <Orvan/OrvanUtils.h>
#include <Orvan/ValueType.h>
