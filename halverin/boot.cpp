// Unit boot of libhalverin.
#include "halverin_os.h"
