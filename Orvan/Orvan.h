#pragma once
// Every public header of the library.
#include <Orvan/Pkt.h>
#include <Orvan/PktSocket.h>
#include <Orvan/TapSocket.h>
#include <Orvan/OrvanDebug.h>
#include <Orvan/PacketString.h>
