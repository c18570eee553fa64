// Engine threads of a node: byte queues, dependency waits, finished ids.
#include "cmodel_runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "qk_fatal.h"
#include "qk_wait.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/cmodel_runtime";

const int32_t g_cmd_fifo_size[ENGINE_NUM] = {32768, 32768, 640, 576, 528};

uint8_t g_gde_engine_done = 1;
uint8_t g_sort_engine_done = 1;
uint8_t g_nms_engine_done = 1;

namespace {

std::atomic<qk::node_firmware_stop_t> g_firmware_stop{nullptr};  // set_node_firmware_stop
constexpr int kMaxFifoBytes = 32768;
// BD and GDMA keep room for one long command whatever the command's length.
constexpr int32_t kLongReserve = 128;
// How far past its write offset a sender asks for the ring's lines.
constexpr int32_t kSenderPrefetchBytes = 256;

// The ring passes commands from the sending thread to the engine thread with
// no lock and no locked instruction on either side: a sender writes bytes past
// the queued ones and then publishes them through written; the engine thread
// reads queued bytes and then frees them through taken.
//
// A line of the ring that the engine has read is in the engine's cache when
// the sender comes round to it again; a store to it waits for the line to
// come back, and the sender's later stores wait in order behind that one. So
// after each command the sender asks for the next free lines (a hint that
// changes nothing the ring holds), and they come over while it encodes the
// next command.
//
// Any thread may send. The thread that sent last owns the write side and
// sends again at the cost of two plain stores to its own sending flag;
// another thread first takes the ownership over under handover_mutex and
// waits until the previous owner has left the send it may be in. The owner's
// check of the ownership pairs with the taker's process-wide barrier
// (qk::heavy_fence), so it needs only a light fence.
//
// Commands are taken by the engine thread only; qk::fifo_take from another
// thread is for tests whose engine thread is parked or stopped.
// A thread that sends commands: its flag is up while it appends to a ring as
// the owner of the write side.
struct sender {
    std::atomic<int32_t> sending{0};
    sender *next = nullptr;
};

// The state of an engine's command loop, owned by whoever holds the
// engine's run: the written count last read, the commands held to be
// computed lane after lane and the id of the last of them (computed, and
// their id published, before the run waits for anything or is left, and
// before any other command runs), and a command taken but not yet run.
struct engine_run {
    uint64_t seen = 0;
    qk::held_commands held;
    uint32_t held_id = 0;
    bool pending = false;
    alignas(16) uint8_t buf[MAX_CMD_BYTES];
};

// The fields are grouped by the thread that writes them, each group on cache
// lines of its own: a sender's store does not take the engine's lines away
// from it in the middle of a command, nor the other way round.
struct engine_ctx {
    std::mutex handover_mutex;
    std::atomic<sender *> owner{nullptr};
    // Written by the sender that owns the write side. taken_seen is the taken
    // count it read last: never above taken, so the room it shows is never too
    // much; taken is read again only when it shows too little.
    alignas(64) std::atomic<int32_t> wpt{0};
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> taken_seen{0};
    std::atomic<uint32_t> last_queued{0};
    std::atomic<uint64_t> aux_issued{0};
    // Written by the engine thread. Bytes ever queued (written) and ever
    // taken: their difference is the queued count.
    alignas(64) std::atomic<int32_t> rpt{0};
    std::atomic<uint64_t> taken{0};
    // Finished ids and counts, written by the engine thread, read by waiters.
    alignas(64) std::atomic<uint32_t> sync_id{0};
    std::atomic<uint64_t> aux_finished{0};
    // Rung when a command enters this queue (and at termination): a light
    // doorbell, as it is rung for every command.
    alignas(64) qk::doorbell queue_bell{true};
    // Rung when the engine drains the queue to its refill level, which a
    // sender that found the queue full waits for.
    alignas(64) qk::doorbell room_bell;
    // Whoever runs the engine's commands holds its run (claimed): the engine
    // thread, or a thread that waits for the engine's finished ids and lends
    // itself while the engine thread is not running. blocked_on is the
    // dependency id of a command taken and not yet run (0: none).
    alignas(64) std::atomic<bool> claimed{false};
    std::atomic<uint32_t> blocked_on{0};
    // Commands run by a waiter, and by the other engine's thread, since the
    // node started.
    std::atomic<uint64_t> lent{0};
    std::atomic<uint64_t> crossed{0};
    engine_run run;
    // A plain handle: a process may exit (a fatal check) with threads running.
    alignas(64) pthread_t thread{};
    bool running = false;
    alignas(64) uint8_t ring[kMaxFifoBytes];
};

// The finished-id request of one engine, on a line of its own: the engine
// looks at it after every command.
struct finished_want {
    alignas(64) std::atomic<uint32_t> id{UINT32_MAX};
};

struct node_runtime {
    // Read by the engine threads for every command, written only at start and
    // termination.
    alignas(64) std::atomic<bool> terminated{false};
    // Rung when a finished id of the BD or GDMA engine reaches the lowest id
    // a waiter asked for (want; all ones: none asked), and at
    // termination. A waiter for a later id is not woken by every command.
    alignas(64) qk::doorbell finished_bell;
    finished_want want[2];
    engine_ctx eng[ENGINE_NUM];
};

node_runtime g_rt[MAX_NODECHIP_NUM];

// The one lookup of a node's engine context. Node and engine ids come from
// callers of the exported entries, so both are checked before any queue,
// counter or id of the context is touched.
engine_ctx &ctx(int node_idx, int eng_id, const char *func) {
    QK_ASSERT_AT(node_idx >= 0 && node_idx < MAX_NODECHIP_NUM, func, __LINE__,
                 "node_idx < MAX_NODECHIP_NUM", "node_idx = %d", node_idx);
    QK_ASSERT_AT(eng_id >= 0 && eng_id < ENGINE_NUM, func, __LINE__, "0", "NO SUCH ENGINE ID!");
    return g_rt[node_idx].eng[eng_id];
}

bool is_aux(int eng_id) { return eng_id >= ENGINE_GDE; }

uint64_t field(const void *cmd, uint32_t id) { return qk::cmd_field((const uint32_t *)cmd, id); }

// Copies len bytes into the ring at off, wrapping at the end; returns the new offset.
int32_t ring_write(uint8_t *ring, int32_t size, int32_t off, const uint8_t *src, int32_t len) {
    if (off + len > size) {
        int32_t first = size - off;
        memcpy(ring + off, src, first);
        memcpy(ring, src + first, len - first);
        return len - first;
    }
    memcpy(ring + off, src, len);
    return off + len;
}

int32_t ring_read(const uint8_t *ring, int32_t size, int32_t off, uint8_t *dst, int32_t len) {
    if (off + len > size) {
        int32_t first = size - off;
        memcpy(dst, ring + off, first);
        memcpy(dst + first, ring, len - first);
        return len - first;
    }
    memcpy(dst, ring + off, len);
    return off + len;
}

// Asks for the lines of bytes of the ring from off on, to be written by this
// core (PREFETCHW; a no-operation on processors without it).
void ring_prefetch_for_write(uint8_t *ring, int32_t size, int32_t off, int32_t bytes) {
    off &= ~63;
    for (int32_t done = 0; done < bytes; done += 64) {
        asm volatile("prefetchw %0" : : "m"(ring[off]));
        off += 64;
        if (off >= size) off = 0;
    }
}

// A sender that found the queue full waits until the engine has drained it to
// this level, so that it wakes once for many commands rather than once for
// each. The small auxiliary queues hold a few long commands: their senders
// wait for room for the one command.
int32_t refill_level(int eng_id, int32_t len) {
    const int32_t size = g_cmd_fifo_size[eng_id];
    return is_aux(eng_id) ? size - len : std::min(size / 2, size - kLongReserve);
}

// Queued bytes, read without a lock: taken first, so the count never goes
// below what was queued at the first read.
int32_t queued_bytes(const engine_ctx &e) {
    const uint64_t t = e.taken.load(std::memory_order_acquire);
    return (int32_t)(e.written.load(std::memory_order_acquire) - t);
}

// Length of the command at the ring's read offset. Its 16-byte header never
// straddles the ring end, so the size fields can be read in place.
int32_t queued_cmd_len(engine_ctx &e, int eng_id) {
    return (int32_t)get_cmd_bytesize(e.ring + e.rpt.load(std::memory_order_relaxed), eng_id);
}

}  // namespace

namespace {

// Takes one command out of the queue whose written count was read as w; the
// bytes left queued then by that count, or -1 when it shows none.
int32_t take_command(engine_ctx &e, int eng_id, uint8_t *buf, uint64_t w) {
    const int32_t size = g_cmd_fifo_size[eng_id];
    const uint64_t t = e.taken.load(std::memory_order_acquire);
    int32_t cnt = (int32_t)(w - t);
    if (cnt <= 0) return -1;
    int32_t len = queued_cmd_len(e, eng_id);
    int32_t rpt = ring_read(e.ring, size, e.rpt.load(std::memory_order_relaxed), buf, len);
    QK_ASSERT_AT(rpt <= size, "get_command_from_fifo", __LINE__,
                 "g_pfifo_rpt[nodechip_idx][eng_id] <= g_cmd_fifo_size[eng_id]", "none.");
    if (rpt == size) rpt = 0;
    e.rpt.store(rpt, std::memory_order_relaxed);
    cnt -= len;
    QK_ASSERT_AT(cnt >= 0, "get_command_from_fifo", __LINE__,
                 "g_pfifo_cnt[nodechip_idx][eng_id] >= 0", "none.");
    e.taken.store(t + (uint64_t)len, std::memory_order_release);
    return cnt;
}

}  // namespace

// Takes one command out of the queue; false when the queue is empty.
bool qk::fifo_take(int node_idx, int eng_id, uint8_t *buf) {
    engine_ctx &e = ctx(node_idx, eng_id, "get_command_from_fifo");
    return take_command(e, eng_id, buf, e.written.load(std::memory_order_acquire)) >= 0;
}

void qk::fifo_state(int node_idx, int eng_id, int32_t *wpt, int32_t *rpt, int32_t *cnt) {
    engine_ctx &e = ctx(node_idx, eng_id, "fifo_state");
    *wpt = e.wpt.load(std::memory_order_relaxed);
    *rpt = e.rpt.load(std::memory_order_relaxed);
    *cnt = queued_bytes(e);
}

namespace {

bool terminated(int node_idx) { return g_rt[node_idx].terminated.load(std::memory_order_acquire); }

// Asks for the finished bell once the BD (0) or GDMA (1) finished id reaches
// id. Called by a counted waiter of the bell before each test. Always a
// read-modify-write, as is the publisher's look at want: either the
// publisher sees the request, or the waiter's test sees the new id. The
// request sits on a line of its own, so the publisher's look stays on its
// core.
void want_finished(node_runtime &rt, int eng_id, uint32_t id) {
    std::atomic<uint32_t> &want = rt.want[eng_id].id;
    uint32_t cur = want.load(std::memory_order_relaxed);
    while (!want.compare_exchange_weak(cur, std::min(cur, id), std::memory_order_seq_cst)) {
    }
}

// Rings the finished bell when the new finished id reaches what a sleeper
// asked for; the sleepers woken ask again for what they still wait for.
void ring_finished(node_runtime &rt, int eng_id, uint32_t id) {
    std::atomic<uint32_t> &want = rt.want[eng_id].id;
    if (id < want.fetch_add(0, std::memory_order_seq_cst)) return;
    want.exchange(UINT32_MAX, std::memory_order_seq_cst);
    rt.finished_bell.ring();
}

// Waits until the BD finished id reaches bd_id and the GDMA one gdma_id (0:
// no wait), or until stop() returns true; it returns at no other time. The
// ids are written for every command, so the waiter looks at them only while
// every engine it waits for is at most one command short: the store that
// ends the wait is then the only one its looks take from the engine, and the
// hand-off costs no ring. Further off, it asks for the finished bell one
// command short and looks at the bell alone until then; once its spin has
// run out it asks for the ids themselves and sleeps on the bell until they
// are reached. Before each look it calls lend(), which may run commands of
// the engines on the waiting thread and says whether it did: the wait then
// leaves the bell and spins afresh, as the ids it waits for may be close now.
// stop() is looked at after the ids, so that it sees whatever the thread that
// published the ids seen had done before.
template <typename Stop, typename Lend>
void wait_finished_ids(int node_idx, uint32_t bd_id, uint32_t gdma_id, Stop stop, Lend lend) {
    node_runtime &rt = g_rt[node_idx];
    // Commands still to finish before the engine reaches id: 0, 1, or 2 for
    // two or more.
    const auto short_of = [&](int eng, uint32_t id) -> uint32_t {
        const uint32_t f = rt.eng[eng].sync_id.load(std::memory_order_acquire);
        return f >= id ? 0 : id - f == 1 ? 1 : 2;
    };
    const auto reached = [&] {
        return short_of(ENGINE_BD, bd_id) == 0 && short_of(ENGINE_GDMA, gdma_id) == 0;
    };
    qk::wait_backoff b;
    for (;;) {
        for (;;) {
            const uint32_t bd = short_of(ENGINE_BD, bd_id), gdma = short_of(ENGINE_GDMA, gdma_id);
            if (bd == 0 && gdma == 0) return;
            if (stop()) return;
            // Commands run here start the spin again.
            if (lend()) {
                b = qk::wait_backoff();
                continue;
            }
            if (bd == 2 || gdma == 2 || !b.step()) break;
        }
        // The bell's wait ends when the ids are near (while the spin lasts)
        // or reached (after it), at a stop, or when commands ran here; this
        // wait ends only once the ids are reached, or at a stop.
        bool lent = false;
        qk::wait_until_rung(
            rt.finished_bell,
            [&] {
                if (lend()) {
                    lent = true;
                    return true;
                }
                if (b.spinning() ? short_of(ENGINE_BD, bd_id) < 2 && short_of(ENGINE_GDMA, gdma_id) < 2
                                 : reached())
                    return true;
                return stop();
            },
            [&] {
                // One short while the spin lasts, the id itself after.
                const uint32_t early = b.spinning() ? 1 : 0;
                if (short_of(ENGINE_BD, bd_id) != 0) want_finished(rt, ENGINE_BD, bd_id - early);
                if (short_of(ENGINE_GDMA, gdma_id) != 0)
                    want_finished(rt, ENGINE_GDMA, gdma_id - early);
            },
            b);
        if (reached() || stop()) return;
        if (lent) b = qk::wait_backoff();
    }
}

struct thread_param {
    int node_idx;
    int eng_id;
};
thread_param g_thread_param[MAX_NODECHIP_NUM][ENGINE_NUM];

// Whether the engine has a command taken and blocked on a dependency, or
// commands queued.
bool has_work(const engine_ctx &e) {
    return e.blocked_on.load(std::memory_order_relaxed) != 0 ||
           e.written.load(std::memory_order_acquire) != e.taken.load(std::memory_order_relaxed);
}

// Whether the engine's next command can run now: a blocked one whose
// dependency the other engine has reached, or else a queued one.
bool can_run(int node_idx, int eng_id, const engine_ctx &e) {
    const uint32_t dep = e.blocked_on.load(std::memory_order_relaxed);
    if (dep != 0) return get_sync_id(node_idx, eng_id == ENGINE_BD ? ENGINE_GDMA : ENGINE_BD) >= dep;
    return e.written.load(std::memory_order_acquire) != e.taken.load(std::memory_order_relaxed);
}

bool try_claim(engine_ctx &e) {
    return !e.claimed.load(std::memory_order_relaxed) &&
           !e.claimed.exchange(true, std::memory_order_acquire);
}

void release(engine_ctx &e) { e.claimed.store(false, std::memory_order_release); }

// Leaves the run of an engine that another thread than its own ran. The
// engine thread may have found the run taken and gone to sleep with
// commands left for it, or, once the node is terminated, to wait for the
// run on the process doorbell: both are rung.
void hand_back(int node_idx, engine_ctx &e) {
    release(e);
    if (has_work(e)) e.queue_bell.ring();
    if (terminated(node_idx)) qk::doorbell_ring();
}

// Counts a command run on an engine's behalf; written by the run's holder
// alone.
void count_one(std::atomic<uint64_t> &n) {
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

enum class step { ran, idle, blocked };

int other_engine(int eng_id) { return eng_id == ENGINE_BD ? ENGINE_GDMA : ENGINE_BD; }

// The other engine's run as an engine thread of BD or GDMA sees it: the
// thread takes it over when it has nothing of its own to run and the other
// engine has a command it can run, and runs that command itself (run_other).
struct cross_run {
    int other;
    engine_ctx *ctx;
    bool held = false;
};

// Computes the held commands and publishes the id of the last of them.
void run_held(int node_idx, int eng_id, engine_run &r) {
    if (r.held.count == 0) return;
    qk::run_held(node_idx, r.held);
    set_sync_id(node_idx, eng_id, r.held_id);
}

// Whether the other engine's taken command waits for id (or an earlier one)
// while its run is not held here.
bool other_waits_for(const cross_run *x, uint32_t id) {
    if (x == nullptr || x->held) return false;
    const uint32_t dep = x->ctx->blocked_on.load(std::memory_order_relaxed);
    return dep != 0 && dep <= id;
}

// Called by an engine thread about to publish id when its own engine has
// nothing it can run next: when the other engine's taken command waits for
// this id, the thread takes the other's run before the id is out. The other
// engine's thread, which looks at the id itself while one command short,
// would otherwise see it first and take the command over to its own core,
// away from the data this thread just wrote; now it finds the run taken.
void take_other_before_publish(cross_run *x, uint32_t id) {
    if (other_waits_for(x, id)) x->held = try_claim(*x->ctx);
}

// Takes the engine's next command out of its queue into the run, unless one
// is taken already; false when none is queued. The caller holds the run.
bool take_next(int eng_id, engine_ctx &e, engine_run &r) {
    if (r.pending) return true;
    // The written count is read again only once the commands it showed
    // are taken, so that the sender's line is not pulled over for each.
    if ((int64_t)(r.seen - e.taken.load(std::memory_order_relaxed)) <= 0) {
        r.seen = e.written.load(std::memory_order_acquire);
        if (r.seen == e.taken.load(std::memory_order_relaxed)) return false;
    }
    int32_t left = take_command(e, eng_id, r.buf, r.seen);
    if (left < 0) return false;
    // left, from the count seen, is never above what is queued. The exact
    // figure matters only to a sender asleep until the queue drains to
    // its refill level (on the room bell) or leaves full (a stream
    // sender, on the process doorbell): only then is it read again.
    // While left shows more than the refill level, the queue holds more
    // too and no sender on the room bell is to be woken yet: its count,
    // a locked read of a line such a sender looks at, is left alone.
    const int32_t level = refill_level(eng_id, 0);
    const bool room_waiter = left <= level && e.room_bell.has_sleepers();
    const bool stream_waiter = qk::process_doorbell().has_sleepers();
    if (room_waiter || stream_waiter) {
        r.seen = e.written.load(std::memory_order_acquire);
        left = (int32_t)(r.seen - e.taken.load(std::memory_order_relaxed));
    }
    if (stream_waiter && left + 2 * MAX_CMD_BYTES > g_cmd_fifo_size[eng_id])
        qk::doorbell_ring();
    // The queue just reached the level a blocked sender waits for.
    if (is_aux(eng_id) ||
        (room_waiter && left <= level && left + (int32_t)get_cmd_bytesize(r.buf, eng_id) > level))
        e.room_bell.ring();
    r.pending = true;
    return true;
}

// Whether the taken command can run: a BD or GDMA command runs once the
// other engine's finished id has reached its dependency id.
bool dependency_reached(int node_idx, int eng_id, const engine_run &r) {
    const uint32_t dep = qk::cmd_dependency_id(r.buf, eng_id);
    return dep == 0 || get_sync_id(node_idx, other_engine(eng_id)) >= dep;
}

// Runs the engine's next command, or says why it cannot: none is queued
// (idle) or the next one waits for an id of the other engine not yet reached
// (blocked; it stays taken, to run first). Either way the held commands are
// computed and their id published before it returns without running one.
// The caller holds the engine's run; x is given by the engine's own thread
// (BD or GDMA), which may take the other engine's run before it publishes an
// id with nothing of its own to run next (take_other_before_publish).
step run_next(int node_idx, int eng_id, engine_ctx &e, engine_run &r, cross_run *x = nullptr) {
    if (!take_next(eng_id, e, r)) {
        if (r.held.count != 0) take_other_before_publish(x, r.held_id);
        run_held(node_idx, eng_id, r);
        return step::idle;
    }
    if (!dependency_reached(node_idx, eng_id, r)) {
        if (r.held.count != 0) take_other_before_publish(x, r.held_id);
        run_held(node_idx, eng_id, r);
        const uint32_t dep = qk::cmd_dependency_id(r.buf, eng_id);
        if (e.blocked_on.load(std::memory_order_relaxed) != dep)
            e.blocked_on.store(dep, std::memory_order_relaxed);
        return step::blocked;
    }
    r.pending = false;
    if (e.blocked_on.load(std::memory_order_relaxed) != 0)
        e.blocked_on.store(0, std::memory_order_relaxed);
    // The long form serves the hold and the command's own run alike.
    alignas(16) uint32_t long_buf[MAX_CMD_BYTES / 4];
    const uint32_t *long_cmd = cmd_mapping(node_idx, r.buf, eng_id, long_buf);
    const bool bd = eng_id == ENGINE_BD;
    if (bd && qk::hold_command(node_idx, r.buf, long_cmd, r.held)) {
        r.held_id = get_cur_atomic_id(r.buf, eng_id);
        if (r.held.count == qk::held_commands::kCapacity) run_held(node_idx, eng_id, r);
        return step::ran;
    }
    run_held(node_idx, eng_id, r);
    qk::execute_long_command(node_idx, r.buf, long_cmd, eng_id);
    const uint32_t id = get_cur_atomic_id(r.buf, eng_id);
    // When the id lets the other engine's taken command run, the next
    // command of this engine is taken now, before the id is out: with none
    // that can run, the other engine's run is taken first.
    if (other_waits_for(x, id) &&
        !(take_next(eng_id, e, r) && dependency_reached(node_idx, eng_id, r)))
        x->held = try_claim(*x->ctx);
    set_sync_id(node_idx, eng_id, id);
    return step::ran;
}

// Leaves the other engine's run that an engine thread holds, its held
// commands computed (hand_back).
void give_other_back(int node_idx, cross_run &x) {
    run_held(node_idx, x.other, x.ctx->run);
    hand_back(node_idx, *x.ctx);
    x.held = false;
}

// The engine thread of eng_id, holding its own run and the other engine's
// (x), runs the other engine's commands in their order until its own engine
// has a command it can run, the other has none it can run, or the node is
// terminated; then it gives the other's run back. The data a command of one
// engine wrote into local memory stays in this core's cache for the command
// of the other engine that reads it, and no hand-off to another thread (which
// may have lost its core) is waited for.
void run_other(int node_idx, int eng_id, engine_ctx &e, cross_run &x) {
    engine_ctx &o = *x.ctx;
    while (!terminated(node_idx)) {
        if (run_next(node_idx, x.other, o, o.run) != step::ran) break;
        count_one(o.crossed);
        if (can_run(node_idx, eng_id, e)) break;
    }
    give_other_back(node_idx, x);
}

// The engine thread: it takes the engine's run whenever commands are queued
// and no waiter runs them (lend_thread), runs them until the queue is empty or
// the next command waits for the other engine, and then leaves the run. A BD
// or GDMA thread with nothing of its own to run first runs the commands of
// the other engine that can run while nobody runs them (run_other): where
// each command of a request waits for the other engine's last one, a single
// thread runs the chain. Where the engines' commands overlap, its own next
// command can run and each thread keeps to its engine.
void engine_thread(int node_idx, int eng_id) {
    set_cur_nodechip_idx(node_idx);
    engine_ctx &e = ctx(node_idx, eng_id, "engine_thread");
    engine_run &r = e.run;
    const bool paired = eng_id == ENGINE_BD || eng_id == ENGINE_GDMA;
    cross_run x{other_engine(eng_id), &g_rt[node_idx].eng[other_engine(eng_id)]};
    cross_run *const xp = paired ? &x : nullptr;
    for (;;) {
        bool mine = false;
        qk::wait_until(e.queue_bell, [&] {
            if (terminated(node_idx)) return true;
            mine = has_work(e) && try_claim(e);
            return mine;
        });
        step s = step::idle;
        for (;;) {
            if (terminated(node_idx)) {
                if (x.held) give_other_back(node_idx, x);
                // The run is taken here, and no waiter lends its thread once
                // the node is terminated.
                while (!mine && !(mine = try_claim(e)))
                    qk::wait_until([&] { return !e.claimed.load(std::memory_order_acquire); });
                run_held(node_idx, eng_id, r);
                release(e);
                return;
            }
            const bool held_before = x.held;
            s = run_next(node_idx, eng_id, e, r, xp);
            if (s == step::ran) {
                // The other engine's run, taken before the last id went out
                // as no command of this engine could run next, is given back
                // if one could after all.
                if (held_before) give_other_back(node_idx, x);
                continue;
            }
            if (!paired) break;
            if (!x.held) x.held = can_run(node_idx, x.other, *x.ctx) && try_claim(*x.ctx);
            if (!x.held) break;
            run_other(node_idx, eng_id, e, x);
            if (!can_run(node_idx, eng_id, e)) break;
        }
        const uint32_t dep = e.blocked_on.load(std::memory_order_relaxed);
        release(e);
        if (s != step::blocked) continue;
        // Waits for the dependency, or until a waiter or the other engine's
        // thread has run the blocked command (lend_thread, run_other): the
        // engine is then past it, and the id it waited for may never come, as
        // the ids restart from 0 once every queued command is done. The
        // thread that ran it clears blocked_on before the command publishes
        // its id, and the stop is looked at after the ids.
        const bool bd = eng_id == ENGINE_BD;
        wait_finished_ids(
            node_idx, bd ? 0 : dep, bd ? dep : 0,
            [&] {
                return terminated(node_idx) || e.blocked_on.load(std::memory_order_relaxed) != dep;
            },
            [] { return false; });
    }
}

// Lends the calling thread to the BD and GDMA engines while it waits for
// their finished ids: an engine whose thread is not running it (asleep, or
// off its core on a loaded machine) has its queued commands run here, in
// their order and with their dependencies, until it has none it can run. A
// request then needs no wake-up of the engine threads. True when a command
// ran.
bool lend_thread(int node_idx) {
    if (terminated(node_idx)) return false;
    node_runtime &rt = g_rt[node_idx];
    bool any = false;
    for (bool progress = true; progress;) {
        progress = false;
        for (const int eng : {ENGINE_GDMA, ENGINE_BD}) {
            engine_ctx &e = rt.eng[eng];
            if (e.claimed.load(std::memory_order_relaxed) || !can_run(node_idx, eng, e) ||
                !try_claim(e))
                continue;
            const int node = get_cur_nodechip_idx();
            set_cur_nodechip_idx(node_idx);
            while (!terminated(node_idx) && run_next(node_idx, eng, e, e.run) == step::ran) {
                progress = any = true;
                count_one(e.lent);
            }
            set_cur_nodechip_idx(node);
            hand_back(node_idx, e);
        }
    }
    return any;
}

void *engine_thread_entry(void *arg) {
    const thread_param *p = (const thread_param *)arg;
    engine_thread(p->node_idx, p->eng_id);
    return nullptr;
}

}  // namespace

namespace qk {

uint32_t cmd_dependency_id(const void *cmd, int eng_id) {
    if (eng_id == ENGINE_BD) {
        if (field(cmd, BD_FUNC_F) == BD_SYS && field(cmd, BD_EU_TYPE) != SYS_ID) return 0;
        return field(cmd, BD_DEP_EN) != 0 ? (uint32_t)field(cmd, BD_DEP_GDMA_ID) : 0;
    }
    if (eng_id == ENGINE_GDMA) {
        if (field(cmd, GDMA_FUNC_F) == GDMA_SYS) return 0;
        return field(cmd, GDMA_DEP_EN) != 0 ? (uint32_t)field(cmd, GDMA_DEP_BD_ID) : 0;
    }
    return 0;
}

bool is_end_command(const void *cmd, int eng_id) {
    if (eng_id == ENGINE_BD) return field(cmd, BD_FUNC_F) == BD_SYS && field(cmd, BD_EU_TYPE) == SYS_END;
    return field(cmd, GDMA_FUNC_F) == GDMA_SYS && field(cmd, GDMA_SPECIAL_FUNC) == 0;
}

uint32_t last_queued_id(int node_idx, int eng_id) {
    return ctx(node_idx, eng_id, "last_queued_id").last_queued.load(std::memory_order_acquire);
}

void wait_finished(int node_idx, uint32_t bd_id, uint32_t gdma_id) {
    ctx(node_idx, ENGINE_BD, "get_sync_id");
    wait_finished_ids(node_idx, bd_id, gdma_id, [] { return false; },
                      [node_idx] { return lend_thread(node_idx); });
}

uint64_t lent_commands(int node_idx, int eng_id) {
    return ctx(node_idx, eng_id, "lent_commands").lent.load(std::memory_order_relaxed);
}

uint64_t crossed_commands(int node_idx, int eng_id) {
    return ctx(node_idx, eng_id, "crossed_commands").crossed.load(std::memory_order_relaxed);
}

uint64_t aux_issued_count(int node_idx, int eng_id) {
    return ctx(node_idx, eng_id, "aux_issued_count").aux_issued.load(std::memory_order_acquire);
}

uint64_t aux_finished_count(int node_idx, int eng_id) {
    engine_ctx &e = ctx(node_idx, eng_id, "aux_finished_count");
    return e.aux_finished.load(std::memory_order_acquire);
}

void aux_mark_finished(int node_idx, int eng_id) {
    ctx(node_idx, eng_id, "aux_mark_finished").aux_finished.fetch_add(1, std::memory_order_release);
    doorbell_ring();
}

void aux_done_flag_store(uint8_t *flag, uint8_t v) {
    std::atomic_ref<uint8_t>(*flag).store(v, std::memory_order_release);
    doorbell_ring();
}

uint8_t aux_done_flag_load(uint8_t *flag) {
    return std::atomic_ref<uint8_t>(*flag).load(std::memory_order_acquire);
}

}  // namespace qk

void cmodel_multi_thread_cxt_init(int node_idx) {
    puts("mult engine c_model init");
    qk::dispatch_node_start(node_idx);
    node_runtime &rt = g_rt[node_idx];
    rt.terminated.store(false, std::memory_order_release);
    for (int eng = 0; eng < ENGINE_NUM; eng++) {
        engine_ctx &e = rt.eng[eng];
        e.wpt.store(0, std::memory_order_relaxed);
        e.rpt.store(0, std::memory_order_relaxed);
        e.written.store(0, std::memory_order_relaxed);
        e.taken.store(0, std::memory_order_relaxed);
        e.taken_seen.store(0, std::memory_order_relaxed);
        e.sync_id.store(0, std::memory_order_relaxed);
        e.last_queued.store(0, std::memory_order_relaxed);
        e.aux_issued.store(0, std::memory_order_relaxed);
        e.aux_finished.store(0, std::memory_order_relaxed);
        e.claimed.store(false, std::memory_order_relaxed);
        e.blocked_on.store(0, std::memory_order_relaxed);
        e.lent.store(0, std::memory_order_relaxed);
        e.crossed.store(0, std::memory_order_relaxed);
        e.run.seen = 0;
        e.run.held.count = 0;
        e.run.held_id = 0;
        e.run.pending = false;
    }
    for (int eng = 0; eng < ENGINE_NUM; eng++) {
        g_thread_param[node_idx][eng] = {node_idx, eng};
        engine_ctx &e = rt.eng[eng];
        e.running = pthread_create(&e.thread, nullptr, engine_thread_entry,
                                   &g_thread_param[node_idx][eng]) == 0;
        QK_ASSERT_AT(e.running, "cmodel_multi_thread_cxt_init", __LINE__, "ret == 0",
                     "cannot start engine thread %d", eng);
    }
}

void cmodel_multi_thread_cxt_deinit(int node_idx) {
    // The firmware thread reads the ring and drives the engines: it ends first.
    if (const auto stop = g_firmware_stop.load(std::memory_order_acquire)) stop(node_idx);
    node_runtime &rt = g_rt[node_idx];
    rt.terminated.store(true, std::memory_order_release);
    qk::doorbell_ring();
    rt.finished_bell.ring();
    for (int eng = 0; eng < ENGINE_NUM; eng++) {
        rt.eng[eng].queue_bell.ring();
        rt.eng[eng].room_bell.ring();
    }
    for (int eng = 0; eng < ENGINE_NUM; eng++) {
        engine_ctx &e = rt.eng[eng];
        if (e.running) pthread_join(e.thread, nullptr);
        e.running = false;
    }
}

namespace {

// The calling thread's sender record. Records are never freed, so that a
// thread taking the write side over may still look at the flag of an owner
// that has ended; they stay listed from here.
std::atomic<sender *> g_senders{nullptr};
// Constant-initialised: read with no initialisation guard.
thread_local sender *t_sender = nullptr;

sender *this_sender() {
    if (t_sender != nullptr) return t_sender;
    sender *s = new sender;
    s->next = g_senders.load(std::memory_order_relaxed);
    while (!g_senders.compare_exchange_weak(s->next, s, std::memory_order_release)) {
    }
    t_sender = s;
    return s;
}

// Appends the command when it fits; the caller owns the write side.
bool ring_append(engine_ctx &e, const void *cmd, int eng_id) {
    int32_t len = (int32_t)get_cmd_bytesize(cmd, eng_id);
    const int32_t size = g_cmd_fifo_size[eng_id];
    const int32_t reserve = is_aux(eng_id) ? len : kLongReserve;
    const uint64_t w = e.written.load(std::memory_order_relaxed);
    if ((int32_t)(w - e.taken_seen.load(std::memory_order_relaxed)) > size - reserve) {
        const uint64_t t = e.taken.load(std::memory_order_acquire);
        e.taken_seen.store(t, std::memory_order_relaxed);
        if ((int32_t)(w - t) > size - reserve) return false;
    }
    int32_t wpt = ring_write(e.ring, size, e.wpt.load(std::memory_order_relaxed),
                             (const uint8_t *)cmd, len);
    QK_ASSERT_AT(wpt <= size, "send_command_to_fifo", __LINE__,
                 "g_pfifo_wpt[nodechip_idx][eng_id] <= g_cmd_fifo_size[eng_id]", "none.");
    if (wpt == size) wpt = 0;
    e.wpt.store(wpt, std::memory_order_relaxed);
    e.written.store(w + (uint64_t)len, std::memory_order_release);
    // The free lines after the one this command ends in.
    const int32_t free_bytes =
        size - (int32_t)(w + (uint64_t)len - e.taken_seen.load(std::memory_order_relaxed));
    ring_prefetch_for_write(e.ring, size, wpt + 64,
                            std::min(free_bytes - 64, kSenderPrefetchBytes));
    return true;
}

}  // namespace

void send_command_to_fifo(int node_idx, const void *cmd, int eng_id, bool *accepted) {
    engine_ctx &e = ctx(node_idx, eng_id, "send_command_to_fifo");
    sender *me = this_sender();
    if (e.owner.load(std::memory_order_relaxed) == me) {
        me->sending.store(1, std::memory_order_relaxed);
        qk::light_fence();
        const bool still = e.owner.load(std::memory_order_relaxed) == me;
        // Still the owner once the flag is up: no other sender gets in now.
        if (still) *accepted = ring_append(e, cmd, eng_id);
        me->sending.store(0, std::memory_order_release);
        if (still) return;
    }
    // Take the write side over, once the previous owner has left its send.
    std::lock_guard<std::mutex> lock(e.handover_mutex);
    sender *prev = e.owner.load(std::memory_order_relaxed);
    e.owner.store(me, std::memory_order_seq_cst);
    qk::heavy_fence();
    // The previous owner leaves within a few stores unless its thread is
    // descheduled there; its leaving rings nothing, so a blocked wait sees
    // it when its first short sleep runs out.
    if (prev != nullptr)
        qk::wait_until([&] { return prev->sending.load(std::memory_order_seq_cst) == 0; });
    *accepted = ring_append(e, cmd, eng_id);
}

void cmodel_call_atomic(int node_idx, const void *cmd, int eng_id) {
    QK_ASSERT_AT(get_nodechip_status(node_idx) == 1, "cmodel_call_atomic", __LINE__,
                 "get_nodechip_status(node_idx) == 1", "none.");
    engine_ctx &e = ctx(node_idx, eng_id, "cmodel_call_atomic");
    if (is_aux(eng_id)) e.aux_issued.fetch_add(1, std::memory_order_acq_rel);
    bool accepted = false;
    send_command_to_fifo(node_idx, cmd, eng_id, &accepted);
    if (!accepted) {
        // The taken count moves with every command: between rings of the
        // room bell the sender looks at the bell alone.
        const int32_t level = refill_level(eng_id, (int32_t)get_cmd_bytesize(cmd, eng_id));
        qk::wait_until_rung(
            e.room_bell,
            [&] {
                if (queued_bytes(e) > level) return false;
                send_command_to_fifo(node_idx, cmd, eng_id, &accepted);
                return accepted;
            },
            [] {});
    }
    if (!is_aux(eng_id)) e.last_queued.store(get_cur_atomic_id(cmd, eng_id), std::memory_order_release);
    e.queue_bell.ring();
}

uint32_t get_sync_id(int node_idx, int eng_id) {
    return ctx(node_idx, eng_id, "get_sync_id").sync_id.load(std::memory_order_acquire);
}

void set_sync_id(int node_idx, int eng_id, uint32_t id) {
    ctx(node_idx, eng_id, "set_sync_id").sync_id.store(id, std::memory_order_release);
    if (eng_id == ENGINE_BD || eng_id == ENGINE_GDMA) ring_finished(g_rt[node_idx], eng_id, id);
    qk::doorbell_ring();
}

bool check_all_engine_done(int node_idx, const cmd_id_node *id_node) {
    if (get_sync_id(node_idx, ENGINE_BD) < id_node->bd_cmd_id) return false;
    return get_sync_id(node_idx, ENGINE_GDMA) >= id_node->gdma_cmd_id;
}

void reset_all_engine_cmd_id(int node_idx) {
    for (int eng = 0; eng < ENGINE_NUM; eng++) {
        engine_ctx &e = ctx(node_idx, eng, "reset_all_engine_cmd_id");
        e.last_queued.store(0, std::memory_order_release);
        set_sync_id(node_idx, eng, 0);
    }
}

void show_sync_id(int node_idx, const void *cmd, int eng_id, bool is_read) {
    const char *label = is_read ? "read cmd " : "write cmd ";
    if (eng_id == ENGINE_BD) {
        uint32_t bid = (uint32_t)field(cmd, BD_CMD_ID);
        if (bid % 100 == 0)
            printf("%s bdc nodechip idx %d bid %d gid %d \n", label, node_idx, (int)bid,
                   (int)field(cmd, BD_DEP_GDMA_ID));
    } else if (eng_id == ENGINE_GDMA) {
        uint32_t gid = (uint32_t)field(cmd, GDMA_CMD_ID);
        if (gid % 100 == 0)
            printf("%s gdma nodechip idx %d bid %d gid %d \n", label, node_idx,
                   (int)field(cmd, GDMA_DEP_BD_ID), (int)gid);
    }
}

int cmodel_multi_engine(uint64_t bd_addr, uint64_t gdma_addr, bool bd_enable, bool gdma_enable,
                        int node_idx) {
    const int node = get_cur_nodechip_idx();
    (void)node_idx;  // the streams are read from the calling thread's node
    const int engines[2] = {ENGINE_BD, ENGINE_GDMA};
    uint64_t addr[2] = {bd_addr, gdma_addr};
    bool done[2] = {!bd_enable, !gdma_enable};
    for (;;) {
        bool active = false;
        for (int k = 0; k < 2; k++) {
            if (done[k]) continue;
            active = true;
            const int eng = engines[k];
            // The whole command must lie in global memory: header first, then its length.
            const uint8_t *cmd = qk::device_range_ptr(node, addr[k], 16, MEM_TYPE_GLOBAL);
            QK_ASSERT_AT(cmd != nullptr, "cmodel_multi_engine", __LINE__, "cmd in global memory",
                         "stream command at 0x%llx is outside global memory",
                         (unsigned long long)addr[k]);
            const uint32_t len = get_cmd_bytesize(cmd, eng);
            QK_ASSERT_AT(qk::device_range_ptr(node, addr[k], len, MEM_TYPE_GLOBAL) != nullptr,
                         "cmodel_multi_engine", __LINE__, "cmd in global memory",
                         "stream command at 0x%llx of %u bytes runs past global memory",
                         (unsigned long long)addr[k], len);
            engine_ctx &e = ctx(node, eng, "cmodel_multi_engine");
            if (queued_bytes(e) >= g_cmd_fifo_size[eng] - 127) continue;
            cmodel_call_atomic(node, cmd, eng);
            if (qk::is_end_command(cmd, eng)) done[k] = true;
            addr[k] += len;
        }
        if (!active) break;
        if (!done[0] || !done[1]) {
            // Both queues full: let the engines drain before the next pass.
            bool full = true;
            for (int k = 0; k < 2 && full; k++) {
                if (done[k]) continue;
                engine_ctx &e = ctx(node, engines[k], "cmodel_multi_engine");
                full = queued_bytes(e) >= g_cmd_fifo_size[engines[k]] - 127;
            }
            if (full) {
                qk::wait_until([&] {
                    for (int k = 0; k < 2; k++) {
                        if (done[k]) continue;
                        engine_ctx &e = ctx(node, engines[k], "cmodel_multi_engine");
                        if (queued_bytes(e) < g_cmd_fifo_size[engines[k]] - 127)
                            return true;
                    }
                    return false;
                });
            }
        }
    }
    return 0;
}

void qk::set_node_firmware_stop(node_firmware_stop_t stop) {
    g_firmware_stop.store(stop, std::memory_order_release);
}
