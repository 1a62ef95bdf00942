// Unit stat of libhalverin.
#include "halverin_os.h"
