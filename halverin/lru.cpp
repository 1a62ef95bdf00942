// Unit lru of libhalverin.
#include "halverin_os.h"
