// Unit ssl_npn_stub of the TLS libraries.
#include "halverin_ssl.h"
