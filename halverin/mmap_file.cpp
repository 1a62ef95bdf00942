// Unit mmap_file of libhalverin.
#include "halverin_os.h"
