// Unit jni_os of libhalverin: random-access files, the user switch of the
// running server, and class redefinition. Each area keeps its own includes and
// helpers in its section below.
#include "halverin_os.h"

// ===== random-access files ================================================

// ===== end of random-access files =========================================



// ===== user switch ========================================================

// ===== end of user switch =================================================



// ===== class redefinition =================================================

// ===== end of class redefinition ==========================================
