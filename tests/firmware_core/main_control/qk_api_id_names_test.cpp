// Names of the API ids.
#include "qk_api_id.h"

#include <gtest/gtest.h>

#include <string>

namespace firmware_core_main_control_qk_api_id_names_test {

namespace {

// Looks ids up through qk_api_id_name and qk_api_id_routine and compares the text with a table,
// then sweeps a range of ids for presence alone. The table holds known ids at both ends of the
// number space and gaps such as 0, 87 and 0xffffffff, where both lookups must give an empty
// string, not a null pointer.
TEST(ApiIdNames, NamesAndRoutines) {
    struct Case {
        uint32_t id;
        const char *name, *routine;
    };
    const Case cases[] = {
        {1, "QK_API_ID_MEM_SET", "qk_api_memset"},
        {3, "QK_API_ID_POOLING_PARALLEL", "qk_api_pooling"},
        {19, "QK_API_ID_DEPTHWISE_FIX8B_NORMAL", "qk_api_depthwise_fix8b_normal"},
        {21, "QK_API_ID_FC_FIX8B", "qk_api_fc_quant_sym"},
        {86, "QK_API_ID_PIXEL_NORM", "qk_api_pixel_norm"},
        {88, "QK_API_ID_CLIP_FLOAT", "qk_api_clip_float"},
        {137, "QK_API_ID_MEMCPY_WSTRIDE", "qk_api_memcpy_wstride"},
        {986, "QK_API_ID_SET_PROFILE_ENABLE", "qk_api_set_profile"},
        {0xffffffb, "QK_API_ID_MULTI_FULLNET", "qk_api_multi_fullnet"},
        {0xffffffc, "QK_API_ID_DYNAMIC_FULLNET", "qk_api_dynamic_fullnet"},
        {0xffffffe, "QK_API_ZELK", "qk_api_zelk"},
        {0, "", ""},
        {87, "", ""},
        {90, "", ""},
        {135, "", ""},
        {988, "", ""},
        {0xffffffff, "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(qk_api_id_name(c.id), c.name) << c.id;
        EXPECT_STREQ(qk_api_id_routine(c.id), c.routine) << c.id;
    }
    EXPECT_EQ(QK_API_ID_MULTI_FULLNET, 0xffffffbu);
    EXPECT_EQ(QK_API_ZELK, 0xffffffeu);
}

TEST(ApiIdNames, EveryValidIdHasAName) {
    int named = 0;
    for (uint32_t id = 0; id < 1000; id++) {
        bool valid = (id >= 1 && id <= 86) || id == 88 || id == 89 || id == 136 || id == 137 ||
                     id == 986 || id == 987;
        std::string name = qk_api_id_name(id);
        EXPECT_EQ(!name.empty(), valid) << id;
        if (valid) {
            // rfind from position 0 can match only at the start, so this is a prefix test.
            // QK_API_ZELK lacks the prefix but lies beyond the sweep.
            EXPECT_EQ(name.rfind("QK_API_ID_", 0), 0u) << id;
        }
        named += valid;
    }
    // 86 ids from 1 to 86, plus 88, 89, 136, 137, 986 and 987.
    EXPECT_EQ(named, 92);
}

}  // namespace

}  // namespace firmware_core_main_control_qk_api_id_names_test
