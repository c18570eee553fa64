// Gather and scatter operations on the tensor engine. Each follows the frame
// of every tensor-engine operation: checks under the assertion switch, the
// precision fields from the data types (code >> 1), the id record of the
// current section, one encoder call, the overflow guard (the shared frame).
#include "tpu_bdc_sg.h"

#include "atomic_sg_gen_cmd.h"
#include "atomic_sgl_gen_cmd.h"
#include "base_def.h"
#include "qk_fatal.h"
#include "tpu_bdc_frame.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

namespace {

using qk::bdc::mul32;
using qk::bdc::prec_of;

// Fill and limit fields: the exception forms set the limit and pass their
// fill flag (low byte) and constant; the other forms send zeros.
struct exception_t {
    // The defaults are what the plain forms send, so an untouched exception_t means no fill and no
    // limit.
    int fill = 0;
    uint32_t value = 0;
    int limit = 0;
};

// Shared by all the plain forms that go through a common helper, so that they differ from their
// exception twins only in this argument.
constexpr exception_t kNoException{};

// The constant travels as raw bits, whatever the data type of the tensor. Only the low byte of
// fill_const survives the cast, so 0x101 arrives as 1. The limit is set to 1 even when fill_const
// is 0, so limiting and filling are independent.
exception_t exception_of(scalar_t C, int fill_const) {
    return exception_t{(uint8_t)fill_const, C.u32, 1};
}


// Takes the public function's name because several entry points share this check and __LINE__
// would be the same for all of them. The hw forms have no index type parameter and do not come
// through here.
void check_index_dtype(const char *fn, data_type_t index_dtype) {
    QK_REQ_ASSERT_AT(index_dtype == DT_UINT8 || index_dtype == DT_UINT16, fn, __LINE__,
                     "index_dtype == DT_UINT8 || index_dtype == DT_UINT16");
}

// Needed by the forms whose encoder receives n, c and w but no h: a height of 2 would otherwise be
// dropped without a trace.
void check_h1(const char *fn, const dim4 *shape) {
    QK_REQ_ASSERT_AT(shape->h == 1, fn, __LINE__, "shape->h == 1");
}

// Banks of an aligned operand of shape s placed in the output's lane: the
// bytes from addr to addr + n x (n stride) x element size - 1.
range_t operand_banks(local_addr_t addr, const dim4 &s, data_type_t dtype, int out_lane) {
    // The stride is in elements, so the element size is multiplied in last. With n = 2, an n
    // stride of 64 and a 2-byte type the operand takes 256 bytes, ending at addr + 255. The
    // output's lane is used for every operand, so the result holds for operands that start in that
    // same lane.
    dim4 stride;
    tpu_aligned_stride(&stride, out_lane, &s, dtype);
    return tpu_bank_range(addr, mul32(mul32(s.n, stride.n), tpu_data_type_size(dtype)));
}

// The hazard code when any two operands share a bank, else the plain one.
int pick_code(const range_t *ranges, int num, int plain, int hazard) {
    // A single overlapping pair is enough to switch codes. num must match the array: 3 for gather
    // and scatter, 4 for mask select, which also writes counts.
    return tpu_any_range_overlapped(ranges, num) ? hazard : plain;
}

// ---- per-lane forms -------------------------------------------------------------

void w_gather(const char *fn, local_addr_t output_addr, local_addr_t param_addr,
              local_addr_t index_addr, const dim4 *shape, int param_w, data_type_t dtype,
              data_type_t index_dtype, const exception_t &e) {
    // Both checks run before issue, so a rejected shape or index type never reaches the encoder.
    check_h1(fn, shape);
    check_index_dtype(fn, index_dtype);
    // The lambda captures by reference, locals and parameters included, so it has to run before
    // this function returns. The id record it receives is handed on to the encoder unchanged.
    qk::bdc::issue([&](cmd_id_node *ids) {
        // The encoder wants source, index, output, while the public functions take output first.
        // All three have the same address type, so a swapped pair would still compile.
        atomic_pl_sgd1_gen_cmd(param_addr, index_addr, output_addr, param_w, shape->n, shape->c,
                               shape->w, e.fill, e.value, e.limit, prec_of(index_dtype),
                               prec_of(dtype), PL_gather_d1coor, ids);
    });
}

// There is no index type to check or encode here, unlike the one-coordinate forms, so only the
// data precision is passed.
void hw_gather(local_addr_t output_addr, local_addr_t param_addr, local_addr_t index_addr,
               const dim4 *shape, int param_h, int param_w, data_type_t dtype,
               const exception_t &e) {
    qk::bdc::issue([&](cmd_id_node *ids) {
        // The output's h and w are folded into one row, since each output element just takes the
        // next index: h = 4 and w = 8 go in as 1 and 32. The source keeps param_h and param_w
        // apart because the two coordinates refer to them.
        atomic_pl_sgd2_gen_cmd(param_addr, index_addr, output_addr, param_h, param_w, shape->n,
                               shape->c, 1, mul32(shape->h, shape->w), e.fill, e.value, e.limit,
                               prec_of(dtype), PL_gather_d2coor, ids);
    });
}

// ---- batch-broadcast forms --------------------------------------------------------

void bcast_w_gather(const char *fn, local_addr_t output_addr, local_addr_t param_addr,
                    local_addr_t index_addr, const dim4 *shape, int param_w, data_type_t dtype,
                    data_type_t index_dtype, bool is_param_repeated, const exception_t &e) {
    // Besides the checks, this form has to work out which banks each operand covers, because the
    // operation code depends on it.
    check_h1(fn, shape);
    check_index_dtype(fn, index_dtype);
    const int lane = tpu_npu_index(output_addr);
    // A gather has one index for each output element along w, so the index tensor takes the
    // output's n, c and w.
    const dim4 index_shape = {shape->n, shape->c, 1, shape->w};
    // The source always has a batch of 1, shared by every output batch. When it is repeated it has
    // one channel too. For an output of {4, 16, 1, 10} and param_w = 20 it is {1, 16, 1, 20}, or
    // {1, 1, 1, 20} when repeated.
    const dim4 param_shape = {1, is_param_repeated ? 1 : shape->c, 1, param_w};
    // Each operand is measured with its own type: the index with index_dtype, output and source
    // with dtype. Using the wrong one would give a wrong bank range and could pick the wrong code.
    const range_t ranges[3] = {operand_banks(output_addr, *shape, dtype, lane),
                               operand_banks(index_addr, index_shape, index_dtype, lane),
                               operand_banks(param_addr, param_shape, dtype, lane)};
    // The choice is made from addresses and sizes at call time, so moving a tensor can change the
    // code that is sent even though the shape stays the same.
    const int op = pick_code(ranges, 3, PE_S_gather_d1coor, PE_S_gather_hzd);
    qk::bdc::issue([&](cmd_id_node *ids) {
        atomic_pes_sg_d1hzd_gen_cmd(param_addr, index_addr, output_addr, param_w, shape->n, shape->c,
                                    shape->w, is_param_repeated ? 1 : 0, e.fill, e.value, e.limit,
                                    prec_of(index_dtype), prec_of(dtype), op, ids);
    });
}

// Serves both gather and scatter along h; the caller's op decides the direction. Since h and w
// both reach the encoder, no h == 1 check is needed, and there is no bank-dependent choice of code
// as in the w forms.
void bcast_h_sg(const char *fn, local_addr_t output_addr, local_addr_t param_addr,
                local_addr_t index_addr, const dim4 *shape, int param_h, data_type_t dtype,
                data_type_t index_dtype, bool is_param_repeated, int op, const exception_t &e) {
    check_index_dtype(fn, index_dtype);
    qk::bdc::issue([&](cmd_id_node *ids) {
        // param_h is the source height, while shape gives the output's n, c, h and w. The source
        // width is not passed separately.
        atomic_sgl_gen_cmd(param_addr, index_addr, output_addr, param_h, shape->n, shape->c,
                           shape->h, shape->w, is_param_repeated ? 1 : 0, e.fill, e.value, e.limit,
                           prec_of(index_dtype), prec_of(dtype), op, ids);
    });
}

// ---- 4-bank form ------------------------------------------------------------------

void check_bank_window(const char *fn, const range_t &range, int first, int last,
                       const char *text) {
    // The window is half open: first is allowed, last is not. range.end is the last bank touched,
    // so with a window of 4 to 8 a range of 4..7 passes and 4..8 fails. The text comes from the
    // caller, because the condition in this helper no longer shows the actual limits.
    QK_REQ_ASSERT_AT(range.start >= first && range.end < last, fn, __LINE__, text);
}

void bank4_w_gather(const char *fn, local_addr_t output_addr, local_addr_t param_addr,
                    local_addr_t index_addr, const dim4 *shape, int param_w, data_type_t dtype,
                    data_type_t index_dtype, bool is_param_repeated, const exception_t &e) {
    // This encoder gets neither n nor h, so both must be 1.
    QK_REQ_ASSERT_AT(shape->n == 1 && shape->h == 1, fn, __LINE__,
                     "shape->n == 1 && shape->h == 1");
    // Windows in units of two banks: output 4..7, index 0..3, source 8..9.
    const int banks = tpu_bank_num() / 8;
    // As in the batch-broadcast gather, the output's lane is the reference for all three bank
    // ranges.
    const int lane = tpu_npu_index(output_addr);
    const dim4 index_shape = {shape->n, shape->c, 1, shape->w};
    const dim4 param_shape = {1, is_param_repeated ? 1 : shape->c, 1, param_w};
    // With 16 banks the unit is 2, so the output must start at bank 4 or later and end by bank 7:
    // 3..5 fails at the start, 6..8 at the end.
    check_bank_window(fn, operand_banks(output_addr, *shape, dtype, lane), 2 * banks,
                      (3 + 1) * banks, "range.start >= 2 * banks && range.end < (3 + 1) * banks");
    // With the same 16 banks the index has to end by bank 3, so 2..4 is rejected for reaching into
    // the output's window.
    check_bank_window(fn, operand_banks(index_addr, index_shape, index_dtype, lane), 0 * banks,
                      (1 + 1) * banks, "range.start >= 0 * banks && range.end < (1 + 1) * banks");
    // The source gets one unit where the others get two, so it is the first to run out of room as
    // param_w grows. The three windows do not meet, which is why no hazard code is chosen below.
    check_bank_window(fn, operand_banks(param_addr, param_shape, dtype, lane), 4 * banks,
                      (4 + 1) * banks, "range.start >= 4 * banks && range.end < (4 + 1) * banks");
    // This comes after the bank checks, which already used index_dtype for the size, so a wrong
    // type may be reported first as a bank failure.
    check_index_dtype(fn, index_dtype);
    qk::bdc::issue([&](cmd_id_node *ids) {
        // The argument order differs from the other encoders: c comes before param_w, and the
        // repeat flag follows the fill and limit fields. No operation code is passed.
        atomic_pem_gather_d1_gen_cmd(param_addr, index_addr, output_addr, shape->c, param_w,
                                     shape->w, e.fill, e.value, e.limit, is_param_repeated ? 1 : 0,
                                     prec_of(index_dtype), prec_of(dtype), ids);
    });
}

}  // namespace

// ---- per-lane forms -------------------------------------------------------------

void tpu_bdc_w_gather(local_addr_t output_addr, local_addr_t param_addr, local_addr_t index_addr,
                      const dim4 *shape, int param_w, data_type_t dtype,
                      data_type_t index_dtype) {
    // The function name is spelled out because the shared helper would otherwise report its own
    // name in a failed check.
    w_gather("tpu_bdc_w_gather", output_addr, param_addr, index_addr, shape, param_w, dtype,
             index_dtype, kNoException);
}

// Same path as the plain gather, but with the limit on. C must already hold the bit pattern for
// dtype, since its word is sent without conversion.
void tpu_bdc_w_gather_exception(local_addr_t output_addr, local_addr_t param_addr,
                                local_addr_t index_addr, scalar_t C, const dim4 *shape,
                                int param_w, data_type_t dtype, data_type_t index_dtype,
                                int fill_const) {
    w_gather("tpu_bdc_w_gather_exception", output_addr, param_addr, index_addr, shape, param_w,
             dtype, index_dtype, exception_of(C, fill_const));
}

void tpu_bdc_w_scatter(local_addr_t output_addr, local_addr_t param_addr, local_addr_t index_addr,
                       const dim4 *shape, int param_w, data_type_t dtype,
                       data_type_t index_dtype) {
    // Kept in a variable because both checks below need it; there is no shared helper for the
    // scatter to pass the name to.
    const char *fn = "tpu_bdc_w_scatter";
    check_h1(fn, shape);
    check_index_dtype(fn, index_dtype);
    qk::bdc::issue([&](cmd_id_node *ids) {
        // The same encoder as for the gather; only PL_scatter_d1coor turns the direction around.
        // param_w is still the source width and shape->w the output width, and the three zeros are
        // the unused fill, constant and limit.
        atomic_pl_sgd1_gen_cmd(param_addr, index_addr, output_addr, param_w, shape->n, shape->c,
                               shape->w, 0, 0, 0, prec_of(index_dtype), prec_of(dtype),
                               PL_scatter_d1coor, ids);
    });
}

void tpu_bdc_hw_gather(local_addr_t output_addr, local_addr_t param_addr, local_addr_t index_addr,
                       const dim4 *shape, int param_h, int param_w, data_type_t dtype) {
    // No name is passed on, because the helper makes no checks that would report it. Shape and
    // widths go to the encoder as given.
    hw_gather(output_addr, param_addr, index_addr, shape, param_h, param_w, dtype, kNoException);
}

// fill_const and C end up in the same fields as in the one-coordinate exception form, so both
// follow the same low-byte rule.
void tpu_bdc_hw_gather_exception(local_addr_t output_addr, local_addr_t param_addr,
                                 local_addr_t index_addr, scalar_t C, const dim4 *shape,
                                 int param_h, int param_w, data_type_t dtype, int fill_const) {
    hw_gather(output_addr, param_addr, index_addr, shape, param_h, param_w, dtype,
              exception_of(C, fill_const));
}

void tpu_bdc_hw_scatter(local_addr_t output_addr, local_addr_t param_addr,
                        local_addr_t index_addr, const dim4 *shape, int param_h, int param_w,
                        data_type_t dtype) {
    qk::bdc::issue([&](cmd_id_node *ids) {
        // The folding is the reverse of the gather's: here the source is read in order, so param_h
        // = 3 and param_w = 5 go in as 1 and 15, while the output keeps h and w because the
        // coordinates address it.
        atomic_pl_sgd2_gen_cmd(param_addr, index_addr, output_addr, 1, mul32(param_h, param_w), shape->n,
                               shape->c, shape->h, shape->w, 0, 0, 0, prec_of(dtype),
                               PL_scatter_d2coor, ids);
    });
}

// ---- batch-broadcast forms --------------------------------------------------------

void tpu_bdc_batch_bcast_w_gather(local_addr_t output_addr, local_addr_t param_addr,
                                  local_addr_t index_addr, const dim4 *shape, int param_w,
                                  data_type_t dtype, data_type_t index_dtype,
                                  bool is_param_repeated) {
    // With the plain exception value the choice between normal and hazard code still takes place;
    // the two matters are independent.
    bcast_w_gather("tpu_bdc_batch_bcast_w_gather", output_addr, param_addr, index_addr, shape,
                   param_w, dtype, index_dtype, is_param_repeated, kNoException);
}

// Uses the same bank test as the plain form. The fill constant is part of the command, not a
// tensor, so it adds no range to compare.
void tpu_bdc_batch_bcast_w_gather_exception(local_addr_t output_addr, local_addr_t param_addr,
                                            local_addr_t index_addr, scalar_t C,
                                            const dim4 *shape, int param_w, data_type_t dtype,
                                            data_type_t index_dtype, bool is_param_repeated,
                                            int fill_const) {
    bcast_w_gather("tpu_bdc_batch_bcast_w_gather_exception", output_addr, param_addr, index_addr,
                   shape, param_w, dtype, index_dtype, is_param_repeated,
                   exception_of(C, fill_const));
}

void tpu_bdc_batch_bcast_w_scatter(local_addr_t output_addr, local_addr_t param_addr,
                                   local_addr_t index_addr, const dim4 *shape, int param_w,
                                   data_type_t dtype, data_type_t index_dtype,
                                   bool is_param_repeated) {
    const char *fn = "tpu_bdc_batch_bcast_w_scatter";
    // The output width may differ from param_w, but its height must still be 1, as the encoder has
    // no field for it.
    check_h1(fn, shape);
    check_index_dtype(fn, index_dtype);
    const int lane = tpu_npu_index(output_addr);
    // A scatter has one index for each source element, so the index width is param_w, not shape->w
    // as in the gather. With param_w = 4 and an output width of 10 the index row is 4 wide; using
    // 10 could report an overlap that is not there.
    const dim4 index_shape = {shape->n, shape->c, 1, param_w};
    const dim4 param_shape = {1, is_param_repeated ? 1 : shape->c, 1, param_w};
    const range_t ranges[3] = {operand_banks(output_addr, *shape, dtype, lane),
                               operand_banks(index_addr, index_shape, index_dtype, lane),
                               operand_banks(param_addr, param_shape, dtype, lane)};
    // Scatter has its own pair of codes; mixing in a gather code would reverse the data direction,
    // since the encoder is the same.
    const int op = pick_code(ranges, 3, PE_S_scatter_d1coor, PE_S_scatter_hzd);
    qk::bdc::issue([&](cmd_id_node *ids) {
        atomic_pes_sg_d1hzd_gen_cmd(param_addr, index_addr, output_addr, param_w, shape->n, shape->c,
                                    shape->w, is_param_repeated ? 1 : 0, 0, 0, 0,
                                    prec_of(index_dtype), prec_of(dtype), op, ids);
    });
}

// Besides the selected elements this writes a count for each batch and channel, so it has two
// outputs and four operands to keep track of.
void tpu_bdc_batch_bcast_w_mask_select(local_addr_t output_addr, local_addr_t count_addr,
                                       local_addr_t param_addr, local_addr_t mask_addr,
                                       const dim4 *shape, data_type_t dtype,
                                       data_type_t mask_dtype, bool is_param_repeated) {
    const char *fn = "tpu_bdc_batch_bcast_w_mask_select";
    check_h1(fn, shape);
    // Wider than the index check: a 32-bit mask is allowed as well, so check_index_dtype cannot be
    // used here.
    QK_REQ_ASSERT_AT(mask_dtype == DT_UINT8 || mask_dtype == DT_UINT16 || mask_dtype == DT_UINT32,
                     fn, __LINE__,
                     "mask_dtype == DT_UINT8 || mask_dtype == DT_UINT16 || mask_dtype == DT_UINT32");
    const int lane = tpu_npu_index(output_addr);
    // One 16-bit count for each n and c: a shape of {2, 16, 1, 10} gives 32 counts. The type is
    // fixed and does not follow dtype or mask_dtype.
    const dim4 count_shape = {shape->n, shape->c, 1, 1};
    const dim4 param_shape = {1, is_param_repeated ? 1 : shape->c, 1, shape->w};
    // How many elements are selected depends on the mask contents, so the output is measured at
    // its full width, the case where everything is kept. The mask has the full shape too, while
    // the source has a batch of 1.
    const range_t ranges[4] = {operand_banks(output_addr, *shape, dtype, lane),
                               operand_banks(count_addr, count_shape, DT_UINT16, lane),
                               operand_banks(mask_addr, *shape, mask_dtype, lane),
                               operand_banks(param_addr, param_shape, dtype, lane)};
    // The count tensor takes part in the test, so an overlap with it alone is enough to select the
    // hazard code.
    const int op = pick_code(ranges, 4, PE_S_mask_select, PE_S_mask_selhzd);
    qk::bdc::issue([&](cmd_id_node *ids) {
        // The width comes first here, before n and c, and serves source and mask alike, so there
        // is no separate param_w. The fill and limit fields do not exist for this command.
        atomic_pes_mask_sel_gen_cmd(param_addr, mask_addr, output_addr, count_addr, shape->w,
                                    shape->n, shape->c, is_param_repeated ? 1 : 0, prec_of(mask_dtype),
                                    prec_of(dtype), op, ids);
    });
}

void tpu_bdc_batch_bcast_h_gather(local_addr_t output_addr, local_addr_t param_addr,
                                  local_addr_t index_addr, const dim4 *shape, int param_h,
                                  data_type_t dtype, data_type_t index_dtype,
                                  bool is_param_repeated) {
    // PE_S_gather_line is fixed whatever banks the operands lie in; there is no hazard variant to
    // choose in the h forms.
    bcast_h_sg("tpu_bdc_batch_bcast_h_gather", output_addr, param_addr, index_addr, shape,
               param_h, dtype, index_dtype, is_param_repeated, PE_S_gather_line, kNoException);
}

void tpu_bdc_batch_bcast_h_gather_exception(local_addr_t output_addr, local_addr_t param_addr,
                                            local_addr_t index_addr, scalar_t C,
                                            const dim4 *shape, int param_h, data_type_t dtype,
                                            data_type_t index_dtype, bool is_param_repeated,
                                            int fill_const) {
    // Keeps the gather code and differs from the plain form only in the fill and limit fields.
    bcast_h_sg("tpu_bdc_batch_bcast_h_gather_exception", output_addr, param_addr, index_addr,
               shape, param_h, dtype, index_dtype, is_param_repeated, PE_S_gather_line,
               exception_of(C, fill_const));
}

void tpu_bdc_batch_bcast_h_scatter(local_addr_t output_addr, local_addr_t param_addr,
                                   local_addr_t index_addr, const dim4 *shape, int param_h,
                                   data_type_t dtype, data_type_t index_dtype,
                                   bool is_param_repeated) {
    // The scatter goes through the same helper with the exception fields at zero. There is no
    // scatter entry point that sets a limit.
    bcast_h_sg("tpu_bdc_batch_bcast_h_scatter", output_addr, param_addr, index_addr, shape,
               param_h, dtype, index_dtype, is_param_repeated, PE_S_scatter_line, kNoException);
}

// ---- 4-bank form ------------------------------------------------------------------

void tpu_bdc_4bank_w_gather(local_addr_t output_addr, local_addr_t param_addr,
                            local_addr_t index_addr, const dim4 *shape, int param_w,
                            data_type_t dtype, data_type_t index_dtype, bool is_param_repeated) {
    // The caller has to place the tensors in the fixed bank windows beforehand; unlike the
    // batch-broadcast gather, this form does not adapt to other placements.
    bank4_w_gather("tpu_bdc_4bank_w_gather", output_addr, param_addr, index_addr, shape, param_w,
                   dtype, index_dtype, is_param_repeated, kNoException);
}

void tpu_bdc_4bank_w_gather_exception(local_addr_t output_addr, local_addr_t param_addr,
                                      local_addr_t index_addr, scalar_t C, const dim4 *shape,
                                      int param_w, data_type_t dtype, data_type_t index_dtype,
                                      bool is_param_repeated, int fill_const) {
    // The bank windows are the same as for the plain form; filling changes only the command
    // fields.
    bank4_w_gather("tpu_bdc_4bank_w_gather_exception", output_addr, param_addr, index_addr, shape,
                   param_w, dtype, index_dtype, is_param_repeated, exception_of(C, fill_const));
}
