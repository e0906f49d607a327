#pragma once
// The file an assertion or a Flikker record names as its unit (without directory and
// extension). A unit split over several source files keeps its one name, the one its readers
// and tools know, by redefining this after its includes.
#ifndef KEL_UNIT_FILE
#define KEL_UNIT_FILE __FILE__
#endif
