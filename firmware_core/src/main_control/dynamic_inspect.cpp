// Debug printers of the dynamic runtime: tensor descriptions and their first
// values on standard output.
#include "dynamic_inspect.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_node.h"

namespace {

// Prints a tensor's metadata and its leading values to standard output for debugging.
// show_tensor_basic_info writes the description, then takes values from the record's host copy if
// there is one, else from global memory through print_global_tensor. Both routes end in
// print_values, which turns the run-time type code into a typed print_memory call. elem_bytes acts
// as the gate before that switch: its negative result marks codes the switch has no case for.
constexpr const char *QK_SRC_PATH = "firmware_core/src/main_control/dynamic_inspect";
// A tensor of 20 values shows 16 and then "..."; one of exactly 16 shows no dots.
constexpr int32_t kShownValues = 16;

// Writes one value into the stream; byte-wide values go out as integers.
template <typename T>
void put_value(std::ostream &os, T v) {
    os << v << ' ';
}
template <>
void put_value<float>(std::ostream &os, float v) {
    os << (double)v << ' ';
}
template <>
void put_value<signed char>(std::ostream &os, signed char v) {
    // Without the cast the stream would write the byte as a character, so 65 would appear as A.
    os << (int)v << ' ';
}
template <>
void put_value<unsigned char>(std::ostream &os, unsigned char v) {
    os << (unsigned)v << ' ';
}

template <typename T>
T value_at(const void *data, size_t i) {
    T v;
    // Copying the bytes lets data sit at an address that is not aligned for T.
    memcpy(&v, (const char *)data + i * sizeof(T), sizeof(T));
    return v;
}

// Bytes of one element of a printable type code, 0 for the half-precision
// codes (printed as a message), -1 for a code that has no printer.
int elem_bytes(uint32_t dtype) {
    switch (dtype) {
    case QK_DTYPE_FP32:
    case QK_DTYPE_INT32:
    case QK_DTYPE_UINT32: return 4;
    case QK_DTYPE_INT16:
    case QK_DTYPE_UINT16: return 2;
    case QK_DTYPE_INT8:
    case QK_DTYPE_UINT8: return 1;
    case QK_DTYPE_FP16:
    case QK_DTYPE_BFP16: return 0;
    }
    return -1;
}

}  // namespace

template <typename T>
void print_memory(const void *data, size_t n) {
    std::ostringstream ss;
    // The run is built in memory first and leaves through a single printf.
    for (size_t i = 0; i < n; i++) put_value<T>(ss, value_at<T>(data, i));
    printf("%s", ss.str().c_str());
}

// The byte-wide instances write straight to the standard output stream.
template <>
void print_memory<signed char>(const void *data, size_t n) {
    for (size_t i = 0; i < n; i++) put_value<signed char>(std::cout, value_at<signed char>(data, i));
    // Pushes the values out before the caller goes on with printf.
    std::cout.flush();
}
template <>
void print_memory<unsigned char>(const void *data, size_t n) {
    for (size_t i = 0; i < n; i++)
        put_value<unsigned char>(std::cout, value_at<unsigned char>(data, i));
    std::cout.flush();
}

// The template body lives in this source, so other units can link just the instances named here.
// The byte-wide versions are full specialisations and need no such line.
template QK_EXPORT void print_memory<float>(const void *, size_t);
template QK_EXPORT void print_memory<short>(const void *, size_t);
template QK_EXPORT void print_memory<unsigned short>(const void *, size_t);
template QK_EXPORT void print_memory<int>(const void *, size_t);
template QK_EXPORT void print_memory<unsigned int>(const void *, size_t);

namespace {

// The value run of one type code; the code is known to be printable.
void print_values(const void *data, size_t n, uint32_t dtype) {
    switch (dtype) {
    case QK_DTYPE_FP32: print_memory<float>(data, n); break;
    case QK_DTYPE_INT8: print_memory<signed char>(data, n); break;
    case QK_DTYPE_UINT8: print_memory<unsigned char>(data, n); break;
    case QK_DTYPE_INT16: print_memory<short>(data, n); break;
    case QK_DTYPE_UINT16: print_memory<unsigned short>(data, n); break;
    case QK_DTYPE_INT32: print_memory<int>(data, n); break;
    case QK_DTYPE_UINT32: print_memory<unsigned int>(data, n); break;
    // Half-precision codes reach this message whatever n is, since elem_bytes returns 0 for them
    // and the callers refuse negative results.
    case QK_DTYPE_FP16: printf("%s is not supported for dtype = FP16\n", "print_memory"); break;
    case QK_DTYPE_BFP16: printf("%s is not supported for dtype = BFP16\n", "print_memory"); break;
    }
}

}  // namespace

extern "C" {

void print_global_tensor(global_addr_t addr, int32_t count, int32_t limit, uint32_t dtype) {
    const int32_t n = count < limit ? count : limit;
    const void *host = tpu_global_mem_addr(addr);
    printf(" < ");
    const int bytes = elem_bytes(dtype);
    QK_ASSERT_AT(bytes >= 0, "print_global_tensor", 22, "0", "none.");
    // With nothing to read, or a code that prints a message, there is no range to check. The
    // 64-bit product keeps 2^30 values of 4 bytes at 2^32 instead of wrapping to 0.
    if (n > 0 && bytes > 0) {
        const uint64_t len = (uint64_t)n * (uint64_t)bytes;
        QK_ASSERT_AT(qk::global_mem_range(addr, len) !=
                         nullptr,
                     "print_global_tensor", __LINE__, "addr + n * size <= global memory end",
                     "%d values of %d bytes at 0x%llx pass the end of global memory", n, bytes,
                     (unsigned long long)addr);
    }
    // A negative count becomes 0 here; converted directly to size_t it would be huge.
    print_values(host, n > 0 ? (size_t)n : 0, dtype);
    if (limit < count) printf("...");
    printf(">");
}

void show_tensor_basic_info(const dynamic_tensor_info_t *info, const char *name, int32_t flag) {
    printf("%s: tensor_id=%d\n\t\taddr=0x%llx, dtype=%d, dims=%d, elem_num=%d, shape={ ", name,
           info->tensor_id, (unsigned long long)info->addr, info->dtype, info->dims,
           info->elem_num);
    int64_t values = 1;
    for (int32_t i = 0; i < info->dims; i++) {
        printf("%d ", info->shape[i]);
        values *= info->shape[i];
        // Clamping after each factor keeps the 64-bit product from overflowing: shape {65536,
        // 65536} gives 2^32, held at 2147483647. A tensor without dims counts as one value.
        if (values > INT32_MAX) values = INT32_MAX;
        if (values < INT32_MIN) values = INT32_MIN;
    }
    printf("}");
    if (info->host_data) {
        printf(" < ");
        QK_ASSERT_AT(elem_bytes((uint32_t)info->dtype) >= 0, "show_tensor_basic_info", 48, "0",
                     "none.");
        const int64_t n = values < kShownValues ? values : kShownValues;
        print_values(info->host_data, n > 0 ? (size_t)n : 0, (uint32_t)info->dtype);
        if (values > kShownValues) printf("...");
        printf(">");
    } else if (flag && info->addr != 0) {
        // Global memory is read just when flag is set and the address is non-zero; host data above
        // prints regardless of flag.
        print_global_tensor(info->addr, (int32_t)values, kShownValues, (uint32_t)info->dtype);
    }
    printf("\n");
}

}  // extern "C"
