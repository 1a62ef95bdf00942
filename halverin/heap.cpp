// Unit heap of libhalverin.
#include "halverin_os.h"
