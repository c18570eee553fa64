#ifndef ATOMIC_AUX_COMMON_H
#define ATOMIC_AUX_COMMON_H

// Host arrays of the auxiliary-engine models (GDE, SORT, NMS): one array per
// use, sized in 64 bits, taken in order from the buffers the calling thread
// keeps between commands and given back when the holder goes. An array that cannot
// be allocated ends the process in the unconditional form; it is never
// dereferenced.

#include <stdint.h>
#include <stdlib.h>

#include "model_host_arrays.h"
#include "qk_fatal.h"

namespace qk::model {

template <typename T>
class aux_array {
public:
    // count elements of T; path and func name the model in the refusal.
    aux_array(uint64_t count, const char *path, const char *func) {
        // take gives nullptr for a size past half the address space too.
        unsigned long long bytes = 0;
        if (!__builtin_mul_overflow((unsigned long long)count, (unsigned long long)sizeof(T),
                                    &bytes))
            ptr_ = (T *)buffer_.take(bytes);
        else
            bytes = ~0ull;
        if (!ptr_)
            qk::fatal_assert(path, func, __LINE__, "buffer != NULL", "cannot allocate %llu bytes\n",
                             bytes);
    }
    aux_array(const aux_array &) = delete;
    aux_array &operator=(const aux_array &) = delete;
    T *data() { return ptr_; }
    const T *data() const { return ptr_; }
    T &operator[](uint64_t i) { return ptr_[i]; }
    const T &operator[](uint64_t i) const { return ptr_[i]; }

private:
    kept_buffer buffer_;
    T *ptr_ = nullptr;
};

}  // namespace qk::model

#endif
