// Unit ssl_npn of the TLS libraries.
#include "halverin_ssl.h"
