#ifndef QK_TLS_H
#define QK_TLS_H

// Thread-locals read on every command (the current node index, the engine
// thread's host arrays, the encoder's record pointers). In a shared library
// a thread-local costs a call into the dynamic linker on each access; the
// initial-exec model makes it one load relative to the thread pointer. The
// library is linked by what uses it, so its static TLS block exists from the
// start; the variables so marked stay small (about two hundred bytes in all)
// so that a library loaded later still finds room for them.
#define QK_HOT_TLS __attribute__((tls_model("initial-exec")))

#endif
