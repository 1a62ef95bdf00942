// Private header of the TLS libraries.
#pragma once

#include "halverin_os.h"
