#ifndef QK_TESTS_SANITIZED_BUILD_H
#define QK_TESTS_SANITIZED_BUILD_H

// Whether the suite runs under AddressSanitizer or ThreadSanitizer: the
// slowest cases (millions of tensor-engine commands) stay out of those runs.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QK_TEST_SANITIZED 1
#endif
#endif

namespace qk_test {

inline bool sanitized_build() {
#ifdef QK_TEST_SANITIZED
    return true;
#else
    return false;
#endif
}

}  // namespace qk_test

#endif
