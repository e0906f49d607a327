// A program of a library user: only installed headers and libraries.
#include <Orvan/Orvan.h>
#include <Kel/Entity.h>

#include <cstdio>

int main() {
  Kel::String8 name("consumer");
  if (name.hash() != Kel::String8("consumer").hash()) return 1;
  std::printf("consumer runs against libOrvan\n");
  return 0;
}
