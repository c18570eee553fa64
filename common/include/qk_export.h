#ifndef QK_EXPORT_H
#define QK_EXPORT_H

// The one export rule of the library: everything is hidden by default
// (-fvisibility=hidden); names that hosts, host tools and plug-ins call are
// declared with QK_EXPORT inside an extern "C" block.
#define QK_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define QK_EXTERN_C_BEGIN extern "C" {
#define QK_EXTERN_C_END }
#else
#define QK_EXTERN_C_BEGIN
#define QK_EXTERN_C_END
#endif

#endif
