// A program of a library user: only installed headers and libraries. It calls the library
// itself (an address from text, a packet, a header wrapper on it) and checks that it was
// compiled with the reference counts the library was built with (the expected value is its
// argument).
#include <Orvan/Orvan.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2 || std::atoi(argv[1]) != KEL_THREADSAFE_PTR) {
    std::printf("compiled with KEL_THREADSAFE_PTR %d, the library with %s\n", KEL_THREADSAFE_PTR,
                argc == 2 ? argv[1] : "?");
    return 1;
  }
  Orvan::IpAddr const dst("192.0.2.7");
  Orvan::Pkt::Ptr pkt = Orvan::globalPktManager()->newPkt();
  pkt->newSharedHeadData(sizeof(Orvan::IpHdr));
  auto ip = Orvan::ipHdrWrapperFactory(pkt, 0);
  ip->dstIs(dst);
  if (pkt->rawByte(16) != 192 || pkt->rawByte(19) != 7 || ip->dst().stringValue() != "192.0.2.7") {
    std::printf("the header does not hold the address written\n");
    return 1;
  }
  std::printf("consumer runs against libOrvan\n");
  return 0;
}
