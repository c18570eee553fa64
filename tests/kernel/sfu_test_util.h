#ifndef QK_TESTS_KERNEL_SFU_TEST_UTIL_H
#define QK_TESTS_KERNEL_SFU_TEST_UTIL_H

// Special-function tests of the kernel interface: a node with every FP32
// series and table broadcast into all 64 lanes, and the lane-0 offsets the
// composites receive for them.

#include <stdint.h>

#include "qet9k/cmodel/move_test_util.h"
#include "tpu_bdc_seq.h"

namespace qk_sfu_test {

// Lane-0 offsets of the tables; the loaders copy each into every lane.
constexpr uint32_t EXP_TABLE = 0x10000, EXP_COEFF = 0x10400, LOG_COEFF = 0x10500,
                   ERF_COEFF = 0x10600, SIN_COEFF = 0x10700, COS_COEFF = 0x10800,
                   ARCSIN_COEFF = 0x10900, TAN_COEFF = 0x10a00;

// A kernel node whose local memory holds all eight tables (eight loader
// commands, already run).
class SfuTablesNode : public qk_move_test::KernelNode {
protected:
    void SetUp() override {
        KernelNode::SetUp();
        tpu_bdc_load_fp32_exp_table(EXP_TABLE);
        tpu_bdc_load_fp32_exp_coeff(EXP_COEFF);
        tpu_bdc_load_fp32_log_coeff(LOG_COEFF);
        tpu_bdc_load_fp32_erf_coeff(ERF_COEFF);
        tpu_bdc_load_fp32_sin_coeff(SIN_COEFF);
        tpu_bdc_load_fp32_cos_coeff(COS_COEFF);
        tpu_bdc_load_fp32_arcsin_coeff(ARCSIN_COEFF);
        tpu_bdc_load_fp32_tan_coeff(TAN_COEFF);
        wait();
    }
};

}  // namespace qk_sfu_test

#endif
