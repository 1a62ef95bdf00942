// Unit jni_vfs of libhalverin.
#include "halverin_os.h"
