#pragma once
// Every public header of the library.
#include <Orvan/IntfId.h>
#include <Orvan/IntfIdDesc.h>
#include <Orvan/IntfIdTrie.h>
#include <Orvan/OrvanUtils.h>
