// Placeholder until the model lands.
#include "atomic_models.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_roi_depthwise";

void atomic_roi_depthwise(int, const uint32_t *) {
    QK_ASSERT_AT(false, "atomic_roi_depthwise", __LINE__, "0", "none.");
}
