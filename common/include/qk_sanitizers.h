#ifndef QK_SANITIZERS_H
#define QK_SANITIZERS_H

// Which sanitizer watches this build (1) or not (0), for the few paths that
// take another road under one: exact host buffers where the address
// sanitizer reports overruns, ordinary stores where the sanitizers would not
// see streaming ones. GCC names them by macros, clang by features.

#if defined(__SANITIZE_ADDRESS__)
#define QK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QK_ADDRESS_SANITIZER
#define QK_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define QK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QK_THREAD_SANITIZER 1
#endif
#endif
#ifndef QK_THREAD_SANITIZER
#define QK_THREAD_SANITIZER 0
#endif

#endif
