// Unit ipc of libhalverin.
#include "halverin_os.h"
