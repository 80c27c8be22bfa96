// Library-wide defaults (one set per process).
#include "soundseg.h"

// Backs the tier 0 name in defaultTiers. It is static storage, not a heap block, so it must not be
// passed to free.
static char empty_tier_name[16] = "";

extern "C" {
QUORVEL_API int16_t def_format = PC_FORMAT;
QUORVEL_API int16_t def_smplbits = 16;
QUORVEL_API tier_tbl defaultTiers = {1, {empty_tier_name}};
QUORVEL_API int is_old_table = 0;
QUORVEL_API int name_mangle = 0;
QUORVEL_API wfp *lun_wfpptr[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
QUORVEL_API int lun_channels[5] = {1, 1, 1, 1, 1};
QUORVEL_API int def_open_type = 1;
}
