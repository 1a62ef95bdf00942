// Unit symbol of libhalverin.
#include "halverin_os.h"
