// Instruction families whose models are not part of this build yet. Each
// refuses its command.
#include "atomic_models.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/cmodel_common";

#define PENDING_MODEL(fn, family)                                                   \
    void fn(int, const uint32_t *) {                                                \
        QK_ASSERT_AT(false, #fn, __LINE__, "0", "no model for " family " yet");     \
    }

PENDING_MODEL(atomic_pooling_depthwise, "pooling and depthwise")
