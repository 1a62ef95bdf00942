// Unit ssl of the TLS libraries.
#include "halverin_ssl.h"
