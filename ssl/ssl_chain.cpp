// SPDX-License-Identifier: Apache-2.0
// Certificate chain files into a context: the configuration's own chain, the
// chains of the certificate sets, and those an OCSP response is checked on.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "halverin_ssl.h"

// The chain file holds the certificates that lead from the server's
// certificate to a trusted root, with or without the server's certificate
// first. OpenSSL's own chain-file loader takes the first entry as the server
// certificate, which for a file of intermediates alone would replace the
// certificate and drop its key; so each entry other than the server
// certificate is added to the chain instead.
bool ssl_chain_load(SSL_CTX* ctx, const char* file) {
  BIO* bio = BIO_new_file(file, "r");
  if (bio == nullptr) return false;
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  int count = 0;
  bool ok = true;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    count++;
    if (leaf == nullptr) {
      // No certificate of its own: the file's first entry is the server's.
      ok = SSL_CTX_use_certificate(ctx, x) == 1;
      leaf = SSL_CTX_get0_certificate(ctx);
      X509_free(x);
    } else if (X509_cmp(x, leaf) == 0) {
      X509_free(x);
    } else if (!SSL_CTX_add0_chain_cert(ctx, x)) {  // takes the reference on success
      X509_free(x);
      ok = false;
    }
    if (!ok) break;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the file is queued as an error
  return ok && count > 0;
}
