// A request recorded through the host that issues more DMA commands than the
// command-id range holds: the id restart of the overflow guard closes the
// recorder's group with end commands and opens the next, so the recording is
// complete and every group numbers its commands 1, 2, ... again; the words of
// the commands before the restart are those of a request that stays below it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "common/gdma_split.h"
#include "host/cv_test_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_device_cv_copy.h"
#include "store_cmd.h"

namespace host_record_id_restart_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::put;
using qk_test::read_back;

// One recorded DMA command.
struct Cmd {
    std::vector<uint32_t> w;
    uint64_t f(uint32_t id) const { return get_reg_id_val(w.data(), id); }
    uint64_t dst() const { return f(GDMA_DST_ADDR_L32) | f(GDMA_DST_ADDR_H8) << 32; }
    bool is_end() const { return f(GDMA_FUNC_F) == GDMA_SYS; }
};

// The recorded words cut into commands; the zero words that pad a group to
// 128 bytes after its end command are skipped.
std::vector<Cmd> split_cmds(const std::vector<uint32_t> &words) {
    return qk_test::split_gdma_commands<Cmd>(words, [](const Cmd &c) { return c.is_end(); });
}

class RecordIdRestartTest : public CvKernelTest {
protected:
    // A planar 8-bit copy of `planes` 1 x 1 planes into 1 x 2 planes whose
    // padding is filled first: one fill command per plane, then the copy in
    // chunks of 65535 planes. Plane k of the destination ends as
    // {src[k], fill of plane k}.
    qk_cv_copy_to_param_t copy_rec(int planes, uint64_t src, uint64_t dst) {
        qk_cv_copy_to_param_t rec = {};
        rec.src_addr = src;
        rec.dst_base_addr = rec.dst_addr = dst;
        rec.channels = planes;
        rec.src_width = rec.width = rec.height = 1;
        rec.dst_width = rec.fill_width = 2;
        rec.dst_height = 1;
        rec.data_format = 1;
        rec.color_space = 1;
        rec.padding_0 = 5;
        rec.padding_1 = 6;
        rec.padding_2 = 7;
        rec.padding_enable = 1;
        return rec;
    }

    // Posts the request with the recorder attached and closes the recording
    // with the request's own ids, as a recording host does.
    struct Result {
        std::vector<Cmd> gdma;
        std::vector<uint32_t> bd_words, gdma_group, bd_group, gdma_len, bd_len;
        int32_t groupnum, gdma_total, bd_total;
    };
    Result record(const qk_cv_copy_to_param_t &rec, bool model) {
        qk_test::SwitchGuard guard;
        if (!model) forbid_atomic_cmodel();
        allow_store_cmd();
        qk_test::Recording recording(false, true);
        EXPECT_EQ(run("qk_cv_copy_to", rec), 0);
        recording.node = last_ids();
        store_cmd_end();
        forbid_store_cmd();
        return {split_cmds(recording.gdma_words), recording.bd_words, recording.gdma_group,
                recording.bd_group, recording.gdma_len, recording.bd_len, recording.groupnum,
                recording.gdma_total, recording.bd_total};
    }
};

TEST_F(RecordIdRestartTest, RecordingPastTheIdLimitRestartsInANewGroup) {
    constexpr int kPlanes = 600000;
    constexpr uint32_t kLimit = 522500;  // an id above it restarts the ids
    constexpr uint32_t kCopies = (kPlanes + 65534) / 65535;
    constexpr uint32_t kFirst = kLimit + 1;                    // commands of group 1
    constexpr uint32_t kSecond = kPlanes + kCopies - kFirst;  // commands of group 2
    std::vector<uint8_t> src(kPlanes);
    for (int k = 0; k < kPlanes; k++) src[k] = (uint8_t)(k * 13 + 1);
    const uint64_t s = put_values(src);
    const uint64_t d = alloc(2 * kPlanes + 64);
    auto fill_of = [](int k) -> uint32_t { return k < 3 ? 5 + k : 0; };

    // A request below the limit: the fills of planes 0 to 2 and one copy.
    const Result small = record(copy_rec(3, s, d), false);
    ASSERT_EQ(small.gdma.size(), 3u + 1u + 1u);
    EXPECT_EQ(small.groupnum, 1);

    for (const bool model : {false, true}) {
        SCOPED_TRACE(model ? "model on" : "model off");
        put(d, std::vector<uint8_t>(2 * kPlanes + 64, 0xee));
        const Result r = record(copy_rec(kPlanes, s, d), model);
        ASSERT_EQ(r.groupnum, 2);
        // Each group ends with one end command per engine.
        EXPECT_EQ(r.gdma_group, (std::vector<uint32_t>{kFirst + 1, kSecond + 1}));
        EXPECT_EQ(r.bd_group, (std::vector<uint32_t>{1, 1}));
        EXPECT_EQ(r.gdma_total, (int32_t)(kFirst + kSecond + 2));
        EXPECT_EQ(r.bd_total, 2);
        ASSERT_EQ(r.gdma_len.size(), 2u);
        EXPECT_EQ(r.gdma_len[0] % 128, 0u);
        EXPECT_EQ(r.gdma_len[1] % 128, 0u);
        // Two BD groups of one 16-byte end command padded to 128 bytes,
        // ids 1 and 1.
        EXPECT_EQ(r.bd_len, (std::vector<uint32_t>{128, 128}));
        ASSERT_EQ(r.bd_words.size(), 64u);
        EXPECT_EQ(get_reg_id_val(&r.bd_words[0], BD_CMD_ID), 1u);
        EXPECT_EQ(get_reg_id_val(&r.bd_words[32], BD_CMD_ID), 1u);

        ASSERT_EQ(r.gdma.size(), (size_t)kFirst + 1 + kSecond + 1);
        // Group 1: the fills of planes 0 .. kLimit with ids 1 .. kFirst, then
        // the end command; group 2 counts from 1 again: the remaining fills,
        // the copies, the end command.
        size_t at = 0;
        uint32_t bad = 0;
        for (int k = 0; k < kPlanes; k++, at++) {
            const Cmd &c = r.gdma[at];
            const uint32_t id = k < (int)kFirst ? (uint32_t)k + 1 : (uint32_t)(k - kFirst) + 1;
            if (c.f(GDMA_CMD_ID) != id || c.dst() != d + 2 * (uint64_t)k ||
                c.f(GDMA_DEP_BD_ID) != 0 || c.f(GDMA_CONST_VALUE) != fill_of(k) || c.is_end())
                bad++;
            if (k == (int)kLimit) {
                at++;
                EXPECT_TRUE(r.gdma[at].is_end());
                EXPECT_EQ(r.gdma[at].f(GDMA_CMD_ID), kFirst + 1);
            }
        }
        EXPECT_EQ(bad, 0u) << "fill commands out of order";
        for (uint32_t j = 0; j < kCopies; j++, at++) {
            EXPECT_FALSE(r.gdma[at].is_end());
            EXPECT_EQ(r.gdma[at].f(GDMA_CMD_ID), kPlanes - kFirst + j + 1);
        }
        EXPECT_TRUE(r.gdma[at].is_end());
        EXPECT_EQ(r.gdma[at].f(GDMA_CMD_ID), kSecond + 1);
        // Below the limit every word is that of the small request.
        for (size_t i = 0; i < 3; i++) EXPECT_EQ(r.gdma[i].w, small.gdma[i].w) << i;

        if (!model) continue;
        std::vector<uint8_t> want(2 * kPlanes + 64, 0xee);
        for (int k = 0; k < kPlanes; k++) {
            want[2 * k] = src[k];
            want[2 * k + 1] = (uint8_t)fill_of(k);
        }
        EXPECT_EQ(read_back<uint8_t>(d, want.size()), want);
    }
}

}  // namespace

}  // namespace host_record_id_restart_test
