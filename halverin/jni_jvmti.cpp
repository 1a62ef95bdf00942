// Unit jni_jvmti of libhalverin.
#include "halverin_os.h"
