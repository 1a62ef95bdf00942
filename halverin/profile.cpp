// Unit profile of libhalverin.
#include "halverin_os.h"
