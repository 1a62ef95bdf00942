// TLS context creation from a configuration.
#include "halverin_ssl.h"
