#pragma once
// Every public header of the library.
#include <Orvan/BasicTypes.h>
#include <Orvan/MplsLabel.h>
#include <Orvan/NetU.h>
#include <Orvan/ValueType.h>
