// Compiles the umbrella header inside the library, so that every public header builds on
// its own and together.
#include <Orvan/Orvan.h>
