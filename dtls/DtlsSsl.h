#pragma once
// What the DTLS units share: their trace facility and assertion unit, both "UdpPamDtls", and
// the rules by which they use OpenSSL 3 (written in UdpPamDtls.cpp).
//
// Version: DTLS 1.0 only, the version-flexible methods pinned to DTLS1_VERSION both ways.
// Security level: at every level above 0 OpenSSL 3 refuses the two signature algorithms
// DTLS 1.0 has, MD5-SHA1 and SHA1, so each context passes those and hands every other
// question (key sizes, ciphers, versions) to OpenSSL's own rule: "@SECLEVEL=n" in the cipher
// list keeps its meaning for everything else.
//
// Error queue: one per thread, shared by every SSL object, and read by SSL_get_error. An entry
// left by any earlier call (SSL_shutdown of a handshaking session always leaves one) makes the
// next SSL_get_error of any session say SSL_ERROR_SSL. So the queue is emptied before every
// call whose result goes to SSL_get_error, and drained with sslErrorTake() after every
// failure, whether the trace is on or not.
#include <Kel/Assert.h>
#include <Kel/String8.h>

struct ssl_ctx_st;

// The subsystem's assertions name its unit whichever file they stand in.
#define DTLS_ASSERT(cond, text) ((cond) ? (void)0 : ::Kel::assertFailed("UdpPamDtls", __LINE__, __func__, text))

namespace Orvan::Dtls {

inline char const* const traceFacility = "UdpPamDtls";

// A DTLS 1.0 context for one end, with the security callback installed; null when OpenSSL
// cannot make one.
ssl_ctx_st* newContext(bool server);
// Empties the queue; costs one look when it is empty already, as it is on the paths of records.
void sslErrorsClear() noexcept;
// The oldest queued error (0: none); the queue is empty afterwards.
unsigned long sslErrorTake() noexcept;
// OpenSSL's text of an error code.
Kel::String8 sslErrorText(unsigned long e);

}  // namespace Orvan::Dtls
