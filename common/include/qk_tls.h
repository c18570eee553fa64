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

namespace qk {

// Larger per-thread state lives on the heap behind such a pointer. The owner,
// an ordinary thread-local touched only when the state is made, frees it when
// the thread ends and clears the pointer.
template <typename T>
class thread_owned {
public:
    thread_owned() = default;
    thread_owned(const thread_owned &) = delete;
    thread_owned &operator=(const thread_owned &) = delete;
    ~thread_owned() {
        delete object_;
        if (hot_) *hot_ = nullptr;
    }

    // Takes object and sets *hot to it; returns object.
    T *adopt(T *object, T **hot) {
        object_ = object;
        hot_ = hot;
        return *hot = object;
    }

private:
    T *object_ = nullptr;
    T **hot_ = nullptr;
};

}  // namespace qk

#endif
