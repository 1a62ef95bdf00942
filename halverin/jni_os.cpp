// Unit jni_os of libhalverin.
#include "halverin_os.h"
