// The SORT engine's model: top-k sort with or without indices, unique, k-th
// value and mode over 32-bit keys in any of the node's memories.
//
// Before anything is copied the model refuses a length below 1, a sort top-k
// or a k-th value k outside 1..len, and any region (the keys, the indices it
// reads, the words it writes) outside the node's memories. Keys are copied
// into host arrays first, so outputs may overlap inputs. When the outputs are
// written the model raises the done flag and counts the command finished.
//
// FP32 keys compare as the engine compares them: denormals read as zero, a
// comparison with a NaN is false.
//
// The sort with indices is an exchange sort followed by the tie rule (runs of
// bitwise-identical keys that start below top-k get ascending indices). For
// keys without NaN its result is the keys in order with identical keys in
// ascending index order, which a partial sort by (key, bits, index) yields in
// n log k; keys that compare equal without being identical (zeros of both
// signs, denormals) are ordered by their bits. When top-k is a small part of
// the length the same entries are picked in one pass over the keys, with a
// heap of the best so far. Keys with a NaN keep the exchange sort, in which
// a NaN never moves.
#include "atomic_sort.h"

#include <string.h>

#include <algorithm>

#include "atomic_aux_common.h"
#include "atomic_models.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "model_host_arrays.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_sort";

namespace {

using qk::model::aux_array;

enum { KEY_FP32 = 0, KEY_INT32 = 1, KEY_UINT32 = 2, KEY_NONE = 3 };

// words words at addr in the node's memories; outside them, nullptr, or with
// refuse the end of the process naming the field.
uint8_t *region(int node, const char *func, const char *field, uint64_t addr, uint64_t words,
                bool refuse = true) {
    uint8_t *p = qk::device_range_ptr(node, addr, words * 4);
    if (!refuse) return p;
    QK_ASSERT_AT(p != nullptr, func, __LINE__, "region inside the node's memories",
                 "%s 0x%llx, 0x%llx bytes: outside the node's memories", field,
                 (unsigned long long)addr, (unsigned long long)(words * 4));
    return p;
}

// The regions of a sort command, taken in the model's order: the keys, then
// the outputs, or with indices the given indices (unless counted from 0),
// the outputs and the output indices. False when one lies outside the node's
// memories and refuse is not set.
struct sort_regions {
    const uint8_t *src = nullptr, *src_idx = nullptr;
    uint8_t *dst = nullptr, *dst_idx = nullptr;
};

bool take_regions(int node, const char *fn, const SORT_PARAM *p, bool refuse, sort_regions *r) {
    const uint64_t n = (uint32_t)p->len, k = (uint32_t)p->topk;
    r->src = region(node, fn, "src_data_addr", p->src_data_addr, n, refuse);
    if (r->src == nullptr) return false;
    if (p->idx_enable && !p->idx_auto) {
        r->src_idx = region(node, fn, "src_idx_addr", p->src_idx_addr, n, refuse);
        if (r->src_idx == nullptr) return false;
    }
    r->dst = region(node, fn, "dst_data_addr", p->dst_data_addr, k, refuse);
    if (r->dst == nullptr) return false;
    if (!p->idx_enable) return true;
    r->dst_idx = region(node, fn, "dst_idx_addr", p->dst_idx_addr, k, refuse);
    return r->dst_idx != nullptr;
}

float canon_f32(uint32_t bits) {
    if ((bits & 0x7f800000u) == 0) bits &= 0x80000000u;  // denormals read as zero
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

bool is_nan(uint32_t bits) { return (bits & 0x7fffffffu) > 0x7f800000u; }

// a < b and a <= b in the key type; data type 3 compares nothing (false).
bool key_lt(uint32_t t, uint32_t a, uint32_t b) {
    switch (t) {
    case KEY_FP32: return canon_f32(a) < canon_f32(b);
    case KEY_INT32: return (int32_t)a < (int32_t)b;
    case KEY_UINT32: return a < b;
    default: return false;
    }
}

bool key_le(uint32_t t, uint32_t a, uint32_t b) {
    switch (t) {
    case KEY_FP32: return canon_f32(a) <= canon_f32(b);
    case KEY_INT32: return (int32_t)a <= (int32_t)b;
    case KEY_UINT32: return a <= b;
    default: return false;
    }
}

// The key list of a command: len words copied out of device memory.
void copy_words(uint32_t *dst, const uint8_t *src, uint64_t n) { memcpy(dst, src, n * 4); }

void store_words(uint8_t *dst, const uint32_t *src, uint64_t n) { memcpy(dst, src, n * 4); }

// ---------------------------------------------------------------------------
// Sort with indices.

struct keyed {
    uint32_t key;
    uint32_t idx;
};

// Exchange sort of the whole list, pairs exchanged on >= (ascending) or <=
// (descending), equal keys included.
void exchange_sort(keyed *v, uint64_t n, uint32_t t, bool descend) {
    if (t == KEY_NONE) return;
    for (uint64_t p = 0; p < n; p++)
        for (uint64_t q = p + 1; q < n; q++) {
            const bool swap = descend ? key_le(t, v[p].key, v[q].key)
                                      : key_le(t, v[q].key, v[p].key);
            if (swap) std::swap(v[p], v[q]);
        }
}

// Runs of bitwise-identical keys that start below topk get ascending indices.
void tie_rule(keyed *v, uint64_t n, uint64_t topk) {
    uint64_t i = 0;
    while (i < topk && i < n) {
        uint64_t j = i + 1;
        while (j < n && v[j].key == v[i].key) j++;
        if (j - i >= 2)
            std::sort(v + i, v + j, [](const keyed &a, const keyed &b) { return a.idx < b.idx; });
        i = j;
    }
}

// A 32-bit rank that orders keys of type t (FP32 without NaN, INT32,
// UINT32, or a type that compares nothing) as key_lt does: equal ranks
// exactly where neither key is below the other (both zeros and the
// denormals share one rank).
uint32_t key_rank(uint32_t t, uint32_t bits) {
    switch (t) {
    case KEY_FP32: {
        // Negative keys inverted, positive ones above them; zeros and
        // denormals all 0x80000000. Without branches, so that a block of
        // keys is ranked side by side.
        const uint32_t neg = (uint32_t)((int32_t)bits >> 31);
        const uint32_t tiny = 0u - (uint32_t)((bits & 0x7f800000u) == 0);
        return ((bits ^ (neg | 0x80000000u)) & ~tiny) | (0x80000000u & tiny);
    }
    case KEY_INT32: return bits ^ 0x80000000u;
    case KEY_UINT32: return bits;
    default: return 0;  // a type that compares nothing: every key ties
    }
}

// One key of the fast sort: the rank (inverted when descending) above the
// key's bits, then the index; a strict order of plain integers.
struct ranked {
    uint64_t order;
    uint32_t idx;
};

// The entry of key position i: its rank (inverted when descending) above the
// key's bits, then its index.
ranked rank_entry(uint32_t t, uint32_t flip, uint32_t key, uint32_t idx) {
    return {(uint64_t)(key_rank(t, key) ^ flip) << 32 | key, idx};
}

// The same result for keys without NaN: order by key, then bits, then index;
// the first min(topk, n) entries of r, in order, into v.
void fast_sort(ranked *r, uint64_t n, uint64_t topk, keyed *v) {
    auto before = [](const ranked &a, const ranked &b) {
        return a.order != b.order ? a.order < b.order : a.idx < b.idx;
    };
    const uint64_t k = std::min(topk, n);
    if (k < n)
        std::partial_sort(r, r + k, r + n, before);
    else
        std::sort(r, r + n, before);
    for (uint64_t i = 0; i < k; i++) v[i] = {(uint32_t)r[i].order, r[i].idx};
}

// Index of key position pos: the position itself, or the given index word.
uint32_t index_of(const SORT_PARAM *p, const uint8_t *src_idx, uint64_t pos) {
    if (p->idx_auto) return (uint32_t)pos;
    uint32_t v;
    memcpy(&v, src_idx + 4 * pos, 4);
    return v;
}

// The same entries as fast_sort, picked in one pass over the keys at src: a
// heap of the best topk entries so far, which a further key joins only when
// it goes before the heap's last. A block of keys none of which can (their
// ranks all above the last's) costs a few compares, made side by side for
// the key type kType (not KEY_NONE). Entries that neither goes before are
// the same key and index, so the pick is fast_sort's whatever the order of
// the keys. False, with v untouched, on a key with a NaN.
template <uint32_t kType>
bool stream_sort(const uint8_t *src, const SORT_PARAM *p, const uint8_t *src_idx, uint32_t flip,
                 uint64_t n, uint64_t topk, ranked *heap, keyed *v) {
    auto before = [](const ranked &a, const ranked &b) {
        return a.order != b.order ? a.order < b.order : a.idx < b.idx;
    };
    auto key_at = [src](uint64_t i) {
        uint32_t key;
        memcpy(&key, src + 4 * i, 4);
        return key;
    };
    constexpr bool kFp = kType == KEY_FP32;
    uint64_t i = 0;
    for (; i < topk; i++) {
        const uint32_t key = key_at(i);
        if (kFp && is_nan(key)) return false;
        heap[i] = rank_entry(kType, flip, key, index_of(p, src_idx, i));
    }
    std::make_heap(heap, heap + topk, before);
    uint32_t last = (uint32_t)(heap[0].order >> 32);
    // Every key of the block at j whose rank is at most the last's, one by
    // one into the heap.
    auto take = [&](uint64_t j, uint64_t end) {
        for (; j < end; j++) {
            const ranked e = rank_entry(kType, flip, key_at(j), index_of(p, src_idx, j));
            if (!before(e, heap[0])) continue;
            std::pop_heap(heap, heap + topk, before);
            heap[topk - 1] = e;
            std::push_heap(heap, heap + topk, before);
            last = (uint32_t)(heap[0].order >> 32);
        }
    };
    constexpr uint64_t kBlock = 16;
    for (; i + kBlock <= n; i += kBlock) {
        uint32_t keys[kBlock];
        memcpy(keys, src + 4 * i, sizeof(keys));
        uint32_t nan = 0, near = 0;
        for (uint64_t j = 0; j < kBlock; j++) {
            if (kFp) nan |= is_nan(keys[j]);
            near |= (key_rank(kType, keys[j]) ^ flip) <= last;
        }
        if (nan) return false;
        if (near) take(i, i + kBlock);
    }
    for (uint64_t j = i; j < n; j++)
        if (kFp && is_nan(key_at(j))) return false;
    take(i, n);
    std::sort_heap(heap, heap + topk, before);
    for (uint64_t j = 0; j < topk; j++) v[j] = {(uint32_t)heap[j].order, heap[j].idx};
    return true;
}

// ---------------------------------------------------------------------------
// Heaps of the sort without indices and of the k-th value.

// Sifts v[i] down a heap of n keys in which parent(i) is never "after" its
// children: after(a, b) true when a must lie further from the root than b.
template <typename After>
void sift_down(uint32_t *v, uint64_t n, uint64_t i, After after) {
    for (;;) {
        const uint64_t l = 2 * i + 1, r = l + 1;
        uint64_t top = i;
        if (l < n && after(v[top], v[l])) top = l;
        if (r < n && after(v[top], v[r])) top = r;
        if (top == i) return;
        std::swap(v[i], v[top]);
        i = top;
    }
}

// Keeps in v[0..k) the k keys that a heap with root rule after() selects from
// the n keys of v (a further key replaces the root when replace(key, root)),
// then sorts them root-last: the root order reversed.
template <typename After, typename Replace>
void heap_select(uint32_t *v, uint64_t n, uint64_t k, After after, Replace replace) {
    for (uint64_t i = k / 2; i-- > 0;) sift_down(v, k, i, after);
    for (uint64_t i = k; i < n; i++) {
        if (!replace(v[i], v[0])) continue;
        v[0] = v[i];
        sift_down(v, k, 0, after);
    }
}

template <typename After>
void heap_sort(uint32_t *v, uint64_t k, After after) {
    for (uint64_t end = k; end > 1; end--) {
        std::swap(v[0], v[end - 1]);
        sift_down(v, end - 1, 0, after);
    }
}

// ---------------------------------------------------------------------------
// Command checks shared by the operations.

void check_len(const char *fn, const SORT_PARAM *p) {
    QK_ASSERT_AT(p->len > 0, fn, __LINE__, "len > 0", "len = %d", p->len);
}

// The k sorted entries of v: their indices to dst_idx, their keys to dst.
void store_sorted(uint8_t *dst, uint8_t *dst_idx, const keyed *v, uint64_t k,
                  qk::model::command_arrays &arrays) {
    uint32_t *out = (uint32_t *)arrays.get(2, 2 * k, 4);
    for (uint64_t i = 0; i < k; i++) {
        out[i] = v[i].idx;
        out[k + i] = v[i].key;
    }
    store_words(dst_idx, out, k);
    store_words(dst, out + k, k);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

void read_sort_reg(const uint32_t *cmd, SORT_PARAM *p) {
    memset(p, 0, sizeof(*p));
    p->src_data_addr = get_reg_id_val(cmd, SORT_SRC_ADDR_H8) << 32 |
                       get_reg_id_val(cmd, SORT_SRC_ADDR_L32);
    p->src_idx_addr = get_reg_id_val(cmd, SORT_SRC_IDX_ADDR_H8) << 32 |
                      get_reg_id_val(cmd, SORT_SRC_IDX_ADDR_L32);
    p->dst_data_addr = get_reg_id_val(cmd, SORT_DST_ADDR_H8) << 32 |
                       get_reg_id_val(cmd, SORT_DST_ADDR_L32);
    p->dst_idx_addr = get_reg_id_val(cmd, SORT_DST_IDX_ADDR_H8) << 32 |
                      get_reg_id_val(cmd, SORT_DST_IDX_ADDR_L32);
    p->cnt_addr = get_reg_id_val(cmd, SORT_CNT_ADDR_H8) << 32 | get_reg_id_val(cmd, SORT_CNT_ADDR_L32);
    p->topk = (int32_t)get_reg_id_val(cmd, SORT_TOPK);
    p->len = (int32_t)get_reg_id_val(cmd, SORT_LEN);
    p->data_type = (uint32_t)get_reg_id_val(cmd, SORT_DTYPE);
    p->sorted = get_reg_id_val(cmd, SORT_FLAG_SORTED) != 0;
    p->unique_enable = get_reg_id_val(cmd, SORT_FLAG_UNIQUE) != 0;
    p->kthvalue_enable = get_reg_id_val(cmd, SORT_FLAG_KTH) != 0;
    p->mode_enable = get_reg_id_val(cmd, SORT_FLAG_MODE) != 0;
    p->is_descend = get_reg_id_val(cmd, SORT_FLAG_DESCEND) != 0;
    p->idx_enable = get_reg_id_val(cmd, SORT_FLAG_IDX_EN) != 0;
    p->idx_auto = get_reg_id_val(cmd, SORT_FLAG_IDX_AUTO) != 0;
}

void cmodel_sort(int node_idx, const SORT_PARAM *p) {
    const char *fn = "cmodel_sort";
    check_len(fn, p);
    QK_ASSERT_AT(p->topk <= p->len && p->topk > 0, fn, __LINE__, "topk <= len && topk > 0",
                 "topk = %d, len = %d", p->topk, p->len);
    const uint64_t n = (uint32_t)p->len, k = (uint32_t)p->topk;
    const uint32_t t = p->data_type;
    sort_regions at;
    take_regions(node_idx, fn, p, true, &at);
    const uint8_t *src = at.src;
    if (!p->idx_enable) {
        uint8_t *dst = at.dst;
        aux_array<uint32_t> keys(n, QK_SRC_PATH, fn);
        copy_words(keys.data(), src, n);
        if (t != KEY_NONE) {
            // Descending keeps the k largest: the root is the smallest of them.
            auto after = [t, d = p->is_descend](uint32_t a, uint32_t b) {
                return d ? key_lt(t, b, a) : key_lt(t, a, b);
            };
            auto replace = [t, d = p->is_descend](uint32_t x, uint32_t root) {
                return d ? key_le(t, root, x) : key_le(t, x, root);
            };
            heap_select(keys.data(), n, k, after, replace);
            heap_sort(keys.data(), k, after);
        }
        store_words(dst, keys.data(), k);
        return;
    }
    const uint8_t *src_idx = at.src_idx;
    uint8_t *dst = at.dst;
    uint8_t *dst_idx = at.dst_idx;
    // Work arrays of the engine thread, reused from command to command. The
    // keys are ranked as they are read; keys with a NaN (or of no type) take
    // the exchange sort instead.
    qk::model::command_arrays arrays(QK_SRC_PATH, fn);
    const uint32_t flip = p->is_descend ? 0xffffffffu : 0u;
    // A few kept out of many: one pass with a heap of the kept, unless a key
    // is a NaN.
    if (t != KEY_NONE && k <= n / 8) {
        ranked *heap = (ranked *)arrays.get(1, k, sizeof(ranked));
        keyed *v = (keyed *)arrays.get(0, k, sizeof(keyed));
        bool done = false;
        switch (t) {
        case KEY_FP32: done = stream_sort<KEY_FP32>(src, p, src_idx, flip, n, k, heap, v); break;
        case KEY_INT32: done = stream_sort<KEY_INT32>(src, p, src_idx, flip, n, k, heap, v); break;
        default: done = stream_sort<KEY_UINT32>(src, p, src_idx, flip, n, k, heap, v); break;
        }
        if (done) {
            store_sorted(dst, dst_idx, v, k, arrays);
            return;
        }
    }
    ranked *r = (ranked *)arrays.get(1, n, sizeof(ranked));
    bool nan = false;
    for (uint64_t i = 0; i < n; i++) {
        uint32_t key;
        memcpy(&key, src + 4 * i, 4);
        nan |= t == KEY_FP32 && is_nan(key);
        r[i] = rank_entry(t, flip, key, index_of(p, src_idx, i));
    }
    const bool exchange = t == KEY_NONE || nan;
    keyed *v = (keyed *)arrays.get(0, exchange ? n : k, sizeof(keyed));
    if (exchange) {
        for (uint64_t i = 0; i < n; i++) v[i] = {(uint32_t)r[i].order, r[i].idx};
        exchange_sort(v, n, t, p->is_descend);
        tie_rule(v, n, k);
    } else {
        fast_sort(r, n, k, v);
    }
    store_sorted(dst, dst_idx, v, k, arrays);
}

uint32_t unique_core(uint32_t data_type, const uint32_t *keys, uint32_t *out_keys,
                     int32_t *out_cnts, uint32_t len, int sorted) {
    const char *fn = "unique_core";
    if (len == 0) return 0;
    const uint32_t t = data_type;
    // Total order of the groups: numbers by value, then NaN patterns by bits.
    auto group_lt = [t](uint32_t a, uint32_t b) {
        if (t == KEY_FP32) {
            const bool na = is_nan(a), nb = is_nan(b);
            if (na || nb) return na && nb ? a < b : nb;
            return canon_f32(a) < canon_f32(b);
        }
        return key_lt(t, a, b);
    };
    aux_array<uint32_t> pos(len, QK_SRC_PATH, fn);
    for (uint32_t i = 0; i < len; i++) pos[i] = i;
    std::sort(pos.data(), pos.data() + len, [&](uint32_t a, uint32_t b) {
        if (group_lt(keys[a], keys[b])) return true;
        if (group_lt(keys[b], keys[a])) return false;
        return a < b;
    });
    // Groups in key order: first position (the key kept) and size.
    aux_array<uint32_t> first(len, QK_SRC_PATH, fn);
    aux_array<int32_t> count(len, QK_SRC_PATH, fn);
    uint32_t groups = 0;
    for (uint32_t i = 0; i < len; i++) {
        if (i > 0 && !group_lt(keys[pos[i - 1]], keys[pos[i]])) {
            count[groups - 1]++;
            continue;
        }
        first[groups] = pos[i];
        count[groups] = 1;
        groups++;
    }
    aux_array<uint32_t> order(groups, QK_SRC_PATH, fn);
    for (uint32_t g = 0; g < groups; g++) order[g] = g;
    if (!sorted)
        std::sort(order.data(), order.data() + groups,
                  [&](uint32_t a, uint32_t b) { return first[a] < first[b]; });
    for (uint32_t g = 0; g < groups; g++) {
        out_keys[g] = keys[first[order[g]]];
        out_cnts[g] = count[order[g]];
    }
    return groups;
}

int cmodel_sort_regions_inside(int node_idx, const SORT_PARAM *p, int refuse) {
    sort_regions at;
    return take_regions(node_idx, "cmodel_sort", p, refuse != 0, &at) ? 1 : 0;
}

void cmodel_unique(int node_idx, const SORT_PARAM *p) {
    const char *fn = "cmodel_unique";
    QK_ASSERT_AT(p->data_type != KEY_NONE, fn, __LINE__, "0", "none.");
    check_len(fn, p);
    const uint64_t n = (uint32_t)p->len;
    const uint8_t *src = region(node_idx, fn, "src_data_addr", p->src_data_addr, n);
    aux_array<uint32_t> keys(n, QK_SRC_PATH, fn), out_keys(n, QK_SRC_PATH, fn);
    aux_array<int32_t> out_cnts(n, QK_SRC_PATH, fn);
    copy_words(keys.data(), src, n);
    const uint32_t d = unique_core(p->data_type, keys.data(), out_keys.data(), out_cnts.data(),
                                   (uint32_t)n, p->sorted);
    uint8_t *dst = region(node_idx, fn, "dst_data_addr", p->dst_data_addr, d);
    uint8_t *cnt = region(node_idx, fn, "cnt_addr", p->cnt_addr, d);
    store_words(dst, out_keys.data(), d);
    memcpy(cnt, out_cnts.data(), (size_t)d * 4);
}

void cmodel_kthvalue(int node_idx, const SORT_PARAM *p) {
    const char *fn = "cmodel_kthvalue";
    QK_ASSERT_AT(p->len > 0 && p->topk <= p->len && p->topk > 0, fn, __LINE__,
                 "len > 0 && kth <= len && kth > 0", "kth = %d, len = %d", p->topk, p->len);
    const uint64_t n = (uint32_t)p->len, k = (uint32_t)p->topk;
    const uint32_t t = p->data_type;
    const uint8_t *src = region(node_idx, fn, "src_data_addr", p->src_data_addr, n);
    const uint8_t *src_idx = p->idx_enable && !p->idx_auto
                                 ? region(node_idx, fn, "src_idx_addr", p->src_idx_addr, n)
                                 : nullptr;
    uint8_t *dst = region(node_idx, fn, "dst_data_addr", p->dst_data_addr, 1);
    uint8_t *dst_idx =
        p->idx_enable ? region(node_idx, fn, "dst_idx_addr", p->dst_idx_addr, 1) : nullptr;
    aux_array<uint32_t> keys(n, QK_SRC_PATH, fn), work(n, QK_SRC_PATH, fn);
    copy_words(keys.data(), src, n);
    copy_words(work.data(), src, n);
    uint32_t value = work[k - 1];
    if (t != KEY_NONE) {
        // The k smallest under a strict comparison; their largest is the root.
        auto after = [t](uint32_t a, uint32_t b) { return key_lt(t, a, b); };
        auto replace = [t](uint32_t x, uint32_t root) { return key_lt(t, x, root); };
        heap_select(work.data(), n, k, after, replace);
        value = work[0];
    }
    uint32_t idx = 0;
    if (p->idx_enable) {
        uint64_t at = 0;
        while (at < n && keys[at] != value) at++;
        idx = index_of(p, src_idx, at < n ? at : 0);
    }
    store_words(dst, &value, 1);
    if (dst_idx) store_words(dst_idx, &idx, 1);
}

void cmodel_mode(int node_idx, const SORT_PARAM *p) {
    const char *fn = "cmodel_mode";
    check_len(fn, p);
    const uint64_t n = (uint32_t)p->len;
    const uint8_t *src = region(node_idx, fn, "src_data_addr", p->src_data_addr, n);
    const uint8_t *src_idx = p->idx_enable && !p->idx_auto
                                 ? region(node_idx, fn, "src_idx_addr", p->src_idx_addr, n)
                                 : nullptr;
    aux_array<uint32_t> keys(n, QK_SRC_PATH, fn), pos(n, QK_SRC_PATH, fn);
    copy_words(keys.data(), src, n);
    for (uint64_t i = 0; i < n; i++) pos[i] = (uint32_t)i;
    std::sort(pos.data(), pos.data() + n, [&](uint32_t a, uint32_t b) {
        return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
    });
    // Largest count first, then the patterns that reach it, ascending.
    uint64_t best = 0;
    for (uint64_t i = 0; i < n;) {
        uint64_t j = i + 1;
        while (j < n && keys[pos[j]] == keys[pos[i]]) j++;
        best = std::max(best, j - i);
        i = j;
    }
    aux_array<uint32_t> out(2 * n, QK_SRC_PATH, fn);
    uint64_t m = 0;
    for (uint64_t i = 0; i < n;) {
        uint64_t j = i + 1;
        while (j < n && keys[pos[j]] == keys[pos[i]]) j++;
        if (j - i == best) {
            out[m] = keys[pos[i]];
            out[n + m] = p->idx_enable ? index_of(p, src_idx, pos[i]) : 0;
            m++;
        }
        i = j;
    }
    uint8_t *dst = region(node_idx, fn, "dst_data_addr", p->dst_data_addr, m);
    uint8_t *dst_idx =
        p->idx_enable ? region(node_idx, fn, "dst_idx_addr", p->dst_idx_addr, m) : nullptr;
    store_words(dst, out.data(), m);
    if (dst_idx) store_words(dst_idx, out.data() + n, m);
}

void atomic_sort(int node_idx, const uint32_t *cmd) {
    SORT_PARAM param;
    read_sort_reg(cmd, &param);
    if (param.mode_enable)
        cmodel_mode(node_idx, &param);
    else if (param.unique_enable)
        cmodel_unique(node_idx, &param);
    else if (param.kthvalue_enable)
        cmodel_kthvalue(node_idx, &param);
    else
        cmodel_sort(node_idx, &param);
    qk::aux_done_flag_store(&g_sort_engine_done, 1);
    qk::aux_mark_finished(node_idx, ENGINE_SORT);
}
