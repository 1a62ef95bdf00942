// SPDX-License-Identifier: Apache-2.0
// TLS 1.3 cipher suites, key-exchange groups and protocol version bounds.
// Each setter tries its value on a scratch context first, so a name OpenSSL
// does not know is reported when it is given.
//
// The configured groups are an order of preference, and OpenSSL 3.0 keeps
// it only when the client sent no key share it could use: otherwise it takes
// the client's first usable share, whatever the order. Where the system's
// OpenSSL configuration puts P-384 first, every client here (s_client, curl,
// wrk) sends a P-384 share only, and a server that lists P-384 anywhere pays
// for its generic arithmetic (about 0.6 ms a point multiplication, against
// 0.03 for X25519, two per handshake). A ClientHello callback therefore asks
// (one HelloRetryRequest) for the most preferred group that the client
// supports when its share is for a group further down the list.
#include <jni.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "com_quendo_vfs_OpenSSLConfigExt.h"
#include "key_share.h"
#include "ssl_ext.h"

namespace {

// Checks TLS 1.3 suites, groups and version bounds as they are configured, and later puts the
// stored values on a real context. The setters keep a value in the configuration's extension
// record only once it has passed; ssl_protocol_apply then reads that record and leaves alone
// whatever was not set. Suites are tried one name at a time and judged by how many TLS 1.3 ciphers
// the context then lists, while groups go to OpenSSL as a whole list. Version names are looked up
// in a table, without a scratch context.
int tls13_count(SSL_CTX* ctx) {
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  int n = 0;
  for (int i = 0; all != nullptr && i < sk_SSL_CIPHER_num(all); i++) {
    if (strcmp(SSL_CIPHER_get_version(sk_SSL_CIPHER_value(all, i)), "TLSv1.3") == 0) n++;
  }
  return n;
}

// OpenSSL skips names it does not know in a suite list; each name is
// therefore tried alone; the first unknown one goes into `unknown`.
bool suites_known(SSL_CTX* scratch, const char* suites, char* unknown, size_t room) {
  // For "A:B" the loop tries "A", steps over the colon and tries "B". An empty name, as in "A::B",
  // is refused with an empty unknown; a single colon at the end passes, because the loop ends
  // there.
  const char* p = suites;
  while (*p != 0) {
    const char* end = strchr(p, ':');
    size_t n = end != nullptr ? (size_t)(end - p) : strlen(p);
    char one[128];
    if (n == 0 || n >= sizeof(one)) {
      snprintf(unknown, room, "%.*s", (int)(n < 100 ? n : 100), p);
      return false;
    }
    memcpy(one, p, n);
    one[n] = 0;
    // Each call replaces the suites set before, so a known name leaves exactly one TLS 1.3 cipher.
    // A skipped name leaves none although the call may succeed, which is why the count is needed.
    if (!SSL_CTX_set_ciphersuites(scratch, one) || tls13_count(scratch) != 1) {
      snprintf(unknown, room, "%s", one);
      return false;
    }
    p += n;
    if (*p == ':') p++;
  }
  return true;
}

// The named groups of the ClientHello by their wire code points, and
// OpenSSL's NIDs of the groups it implements itself.
struct group_code_t {
  int nid;
  unsigned code;
};
constexpr group_code_t kGroupCodes[] = {
    {NID_X9_62_prime256v1, 0x0017}, {NID_secp384r1, 0x0018}, {NID_secp521r1, 0x0019},
    {NID_X25519, 0x001d},           {NID_X448, 0x001e},      {NID_ffdhe2048, 0x0100},
    {NID_ffdhe3072, 0x0101},        {NID_ffdhe4096, 0x0102}, {NID_ffdhe6144, 0x0103},
    {NID_ffdhe8192, 0x0104},
};
constexpr int kMaxGroups = 32;

// A context's groups in its order, as wire code points and NIDs.
struct group_order_t {
  int n;
  int nids[kMaxGroups];
  unsigned codes[kMaxGroups];
};

unsigned code_of(int nid) {
  for (const auto& g : kGroupCodes)
    if (g.nid == nid) return g.code;
  return 0;
}

int nid_of(const char* name) {
  int nid = EC_curve_nist2nid(name);
  if (nid == NID_undef) nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = OBJ_ln2nid(name);
  return nid;
}

// The configured list by code points; false when it names a group the
// table does not know (a provider's), whose order is then left to OpenSSL.
bool parse_order(const char* list, group_order_t* out) {
  out->n = 0;
  const char* p = list;
  while (*p != 0) {
    const char* end = strchr(p, ':');
    size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
    char name[64];
    if (len == 0 || len >= sizeof(name) || out->n == kMaxGroups) return false;
    memcpy(name, p, len);
    name[len] = 0;
    int nid = nid_of(name);
    unsigned code = code_of(nid);
    if (code == 0) return false;
    out->nids[out->n] = nid;
    out->codes[out->n++] = code;
    p += len;
    if (*p == ':') p++;
  }
  return out->n > 1;
}

void free_order(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<group_order_t*>(ptr); }

pthread_once_t g_order_once = PTHREAD_ONCE_INIT;
int g_order_index = -1;

void make_order_index() { g_order_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_order); }

int prefer_groups_cb(SSL* ssl, int*, void*) {
  const unsigned char* supported = nullptr;
  const unsigned char* shares = nullptr;
  size_t supported_len = 0, shares_len = 0;
  // Without key shares (TLS 1.2) the server's order already decides.
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &shares, &shares_len) ||
      !SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &supported, &supported_len))
    return SSL_CLIENT_HELLO_SUCCESS;
  // The context of the listener: a host name's set is chosen only later.
  const auto* order = static_cast<const group_order_t*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_order_index));
  if (order == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  // After a retry the client's one share is for the group asked for, and
  // nothing changes.
  int k = key_share_preferred(supported, supported_len, shares, shares_len, order->codes, order->n);
  if (k >= 0) SSL_set1_groups(ssl, &order->nids[k], 1);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Keeps the configured order for TLS 1.3 key shares (see the top).
void keep_group_order(SSL_CTX* ctx, const char* groups) {
  auto* order = new group_order_t();
  pthread_once(&g_order_once, make_order_index);
  if (!parse_order(groups, order) || !SSL_CTX_set_ex_data(ctx, g_order_index, order)) {
    delete order;
    return;
  }
  SSL_CTX_set_client_hello_cb(ctx, prefer_groups_cb, nullptr);
}

// A null name is valid and gives 0, for no bound; an unknown one also gives 0, so only ok tells
// them apart. The match is exact, including case.
int version_of(const char* name, bool* ok) {
  static constexpr struct {
    const char* name;
    int version;
  } kVersions[] = {
      {"TLSv1", TLS1_VERSION}, {"TLSv1.1", TLS1_1_VERSION}, {"TLSv1.2", TLS1_2_VERSION}, {"TLSv1.3", TLS1_3_VERSION},
  };
  *ok = true;
  if (name == nullptr) return 0;
  for (const auto& v : kVersions) {
    if (strcmp(name, v.name) == 0) return v.version;
  }
  *ok = false;
  return 0;
}

}  // namespace

bool ssl_protocol_apply(JNIEnv* env, ssl_config_ext_t* ext, SSL_CTX* ctx) {
  if (ext->ciphersuites != nullptr && !SSL_CTX_set_ciphersuites(ctx, ext->ciphersuites))
    return ssl_ext_fail(env, "<openssl> can't set the TLS 1.3 cipher suites");
  if (ext->groups != nullptr && !SSL_CTX_set1_groups_list(ctx, ext->groups))
    return ssl_ext_fail(env, "<openssl> can't set the key-exchange groups");
  if (ext->groups != nullptr) keep_group_order(ctx, ext->groups);
  if ((ext->min_version != 0 && !SSL_CTX_set_min_proto_version(ctx, ext->min_version)) ||
      (ext->max_version != 0 && !SSL_CTX_set_max_proto_version(ctx, ext->max_version)))
    return ssl_ext_fail(env, "<openssl> can't set the protocol versions");
  return true;
}

extern "C" {

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_setCipherSuites(JNIEnv* env, jclass, jlong p_config,
                                                                          jstring j_suites) {
  auto check = [env](SSL_CTX* scratch, ssl_config_t*, const char* suites) {
    // Starts empty because without a scratch context suites_known does not run and the message
    // still prints it.
    char unknown[128] = "";
    bool ok = scratch != nullptr && suites_known(scratch, suites, unknown, sizeof(unknown));
    ERR_clear_error();
    if (!ok) {
      halverin_printf_exception(env, kConfigException, "<openssl> unknown TLS 1.3 cipher suite '%s' in '%s'", unknown,
                                suites);
    }
    return ok;
  };
  ssl_ext_set_checked(env, p_config, j_suites, &ssl_config_ext_t::ciphersuites, check);
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_setGroups(JNIEnv* env, jclass, jlong p_config,
                                                                    jstring j_groups) {
  auto check = [env](SSL_CTX* scratch, ssl_config_t*, const char* groups) {
    // Drops entries left by earlier calls, so that what is queued at a failure belongs to this
    // list.
    ERR_clear_error();
    if (scratch == nullptr || !SSL_CTX_set1_groups_list(scratch, groups))
      return ssl_ext_fail(env, "<openssl> unknown key-exchange group in '%s'", groups);
    ERR_clear_error();
    return true;
  };
  ssl_ext_set_checked(env, p_config, j_groups, &ssl_config_ext_t::groups, check);
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_setVersions(JNIEnv* env, jclass, jlong p_config,
                                                                      jstring j_min, jstring j_max) {
  ssl_config_ext_t* ext = ssl_ext_of(env, p_config);
  if (ext == nullptr) return;
  char* min_name = ssl_ext_text(env, j_min);
  char* max_name = ssl_ext_text(env, j_max);
  bool min_ok = false, max_ok = false;
  int min = version_of(min_name, &min_ok);
  int max = version_of(max_name, &max_ok);
  // A null name never fails the lookup, so the name printed here is not null. If both are unknown,
  // the lowest is reported.
  if (!min_ok || !max_ok) {
    halverin_printf_exception(env, kConfigException,
                              "<openssl> unknown protocol version '%s' (TLSv1, TLSv1.1, TLSv1.2 or TLSv1.3)",
                              !min_ok ? min_name : max_name);
  } else if (min != 0 && max != 0 && min > max) {
    halverin_printf_exception(env, kConfigException, "<openssl> lowest version %s is above highest version %s",
                              min_name, max_name);
  } else {
    // Both bounds are stored together or not at all, and a null name clears a bound set before.
    ext->min_version = min;
    ext->max_version = max;
  }
  free(min_name);
  free(max_name);
}

}  // extern "C"
