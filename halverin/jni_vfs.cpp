// Unit jni_vfs of libhalverin: the select manager, file streams, path
// operations and file status, CRC-64 of files and directories, the system log
// bridge, and file ownership. Each area keeps its own includes and helpers in
// its section below.
#include "halverin_os.h"

// ===== select manager =====================================================

// ===== end of select manager ==============================================



// ===== file streams, paths, file status, CRC-64, syslog ===================

// ===== end of file streams, paths, file status, CRC-64, syslog ============



// ===== user switch and ownership ==========================================

// ===== end of user switch and ownership ===================================
