#pragma once
// The first flight of a bare OpenSSL DTLS client: a cookie-less ClientHello, for the tests and
// the benchmarks that replay one at a server.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace DtlsHello {

// The hello a client of `ctx` sends first; empty when OpenSSL writes none.
inline std::string helloOf(SSL_CTX* ctx) {
  SSL* const ssl = SSL_new(ctx);
  if (!ssl) return {};
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl, 1500);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char buf[2048];
  int const n = BIO_read(SSL_get_wbio(ssl), buf, sizeof buf);
  SSL_free(ssl);
  ERR_clear_error();
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

}  // namespace DtlsHello
