// Unit jni_socket of libhalverin.
#include "halverin_os.h"
