// Three-stage loops: the order of the stages, the parallel sections of the
// pipeline (marked in the profile stream), the address sets, the visited
// indices against plain nested loops, and the refusals.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "common/shared_library.h"
#include "loop_3stage.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace firmware_core_misc_function_loop_3stage_test {

namespace {

// Runs the plain and the pipelined three-stage drivers with callbacks that record what they are
// handed, then compares the record with hand-written or nested-loop expectations. The callbacks
// on_load, on_compute and on_store all end in note, which appends an Event to the test's Log and,
// while a profile stream is attached, prints a line there too. Stage lines and section marks thus
// share one text, which shows which calls ran in the same parallel section. Refusals are checked
// in child processes by exit code and message.
constexpr const char *kPath = "firmware_core/src/misc_function/loop_3stage";

// What the callbacks saw, one entry per call.
struct Event {
    std::string stage;             // "load", "compute", "store"
    std::vector<int32_t> index;    // rank entries
    std::vector<local_addr_t> addrs;
    // The pointer as passed, kept only to compare identity. The values are copied into addrs
    // during the call, so later checks do not depend on the driver's array.
    const local_addr_t *addrs_ptr;
    int64_t extra;
};

struct Log {
    std::vector<Event> events;
    // How many addresses note reads from each call. It must not exceed the count in the buffers
    // given to the driver, and stays 0 when those are null, so that addrs is never dereferenced.
    int buffers = 0;
    FILE *marks = nullptr;  // the profile stream, where each call leaves a line
};

std::string index_text(const std::vector<int32_t> &index) {
    std::string s;
    for (size_t d = 0; d < index.size(); d++) s += (d ? "," : "") + std::to_string(index[d]);
    return s;
}

void note(Log *log, const char *stage, const local_addr_t *addrs, const int32_t *index,
          const swpl_loop_t *loop, int64_t extra) {
    // Copies rank entries of index at once, as the pointer is only relied on during the call.
    Event e{stage, std::vector<int32_t>(index, index + loop->rank), {}, addrs, extra};
    for (int b = 0; b < log->buffers; b++) e.addrs.push_back(addrs[b]);
    if (log->marks) fprintf(log->marks, "%s %s\n", stage, index_text(e.index).c_str());
    log->events.push_back(e);
}

void on_load(void *ctx, const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
             void *param) {
    // Load and store get both pointers while compute gets only param, so tests pass the same log
    // as both. The comparison shows that the driver hands each one through.
    EXPECT_EQ(ctx, param);
    note((Log *)ctx, "load", addrs, index, loop, 0);
}

void on_compute(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                void *param, int64_t extra) {
    note((Log *)param, "compute", addrs, index, loop, extra);
}

void on_store(void *ctx, const local_addr_t *addrs, const int32_t *index,
              const swpl_loop_t *loop, void *param) {
    EXPECT_EQ(ctx, param);
    note((Log *)ctx, "store", addrs, index, loop, 0);
}

// slice needs at least as many entries as shape. Dimensions past the rank stay zero.
swpl_loop_t make_loop(std::vector<int32_t> shape, std::vector<int32_t> slice) {
    swpl_loop_t loop{};
    loop.rank = (int32_t)shape.size();
    for (size_t d = 0; d < shape.size(); d++) {
        loop.shape[d] = shape[d];
        loop.slice[d] = slice[d];
    }
    return loop;
}

// The slices of a space in visiting order, by plain nested loops (up to 3-d).
std::vector<std::vector<int32_t>> reference_slices(const std::vector<int32_t> &shape,
                                                   const std::vector<int32_t> &slice) {
    std::vector<std::vector<int32_t>> out;
    std::vector<int32_t> sh = shape, sl = slice;
    // Padding with extent 1 and step 1 makes each missing dimension run once, and the resize below
    // drops it again. Steps must be positive or the loops would not end. Entries are start
    // offsets, not ordinals: shape {7} with slice {3} gives 0, 3, 6.
    while (sh.size() < 3) {
        sh.push_back(1);
        sl.push_back(1);
    }
    for (int32_t a = 0; a < sh[0]; a += sl[0])
        for (int32_t b = 0; b < sh[1]; b += sl[1])
            for (int32_t c = 0; c < sh[2]; c += sl[2]) {
                std::vector<int32_t> i = {a, b, c};
                i.resize(shape.size());
                out.push_back(i);
            }
    return out;
}

// Opens a kernel node around each test. Death tests built on this fixture rely on it and do not
// open a node in the child, unlike the one declared with plain TEST.
class Loop3StageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(1 << 20), 0);
    }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        tpu_initialize();
        cmodel_deinit(0);
    }

    // Runs the pipelined driver with the profile stream on; returns the stream.
    static std::string run_pipeline(Log &log, const swpl_buffers_t *buffers,
                                    const swpl_loop_t &loop, int64_t extra = 0) {
        qk_test::SwitchGuard guard;
        qk_test::MemStream profile;
        enable_profile(true, profile.fp);
        // The same stream takes the library's section marks and the callbacks' lines, so their
        // order in the text is the order of execution.
        log.marks = profile.fp;
        software_pipeline_3stage(on_load, on_compute, on_store, &log, buffers, &loop, &log,
                                 extra);
        // The log belongs to the caller and outlives the local stream, so the pointer is cleared,
        // and profiling stopped, before the stream goes away.
        log.marks = nullptr;
        enable_profile(false, nullptr);
        return profile.text();
    }
};

// The text expected for one parallel section: section({"compute 0", "load 1"}) is those two lines
// between a start and an end mark.
std::string section(const std::vector<std::string> &calls) {
    std::string s = "[qeprofile] start parallel.\n";
    for (const std::string &c : calls) s += c + "\n";
    return s + "[qeprofile] end parallel.\n";
}

TEST_F(Loop3StageTest, PipelineOfThreeSlicesRunsFiveSections) {
    Log log;
    const swpl_loop_t loop = make_loop({3}, {1});
    const std::string text = run_pipeline(log, nullptr, loop);
    // Step i stores slice i - 2, computes slice i - 1 and loads slice i, leaving out those outside
    // 0 to 2. Step 2 is the one with all three stages, and the last two steps only drain the
    // pipeline, hence 3 + 2 sections.
    EXPECT_EQ(text, section({"load 0"}) + section({"compute 0", "load 1"}) +
                        section({"store 0", "compute 1", "load 2"}) +
                        section({"store 1", "compute 2"}) + section({"store 2"}));
    EXPECT_EQ(tpu_is_parallel_state(), 0);
}

TEST_F(Loop3StageTest, CallersOrderOfIssue) {
    struct order_case {
        int order[3];
        std::vector<std::string> full;  // the middle section, in that order
    };
    // The three rotations of one cycle, none of which is the default order of store, compute,
    // load. With three slices only the middle section holds all three stages, so it alone shows
    // the complete order.
    const order_case cases[] = {
        {{SWPL_STAGE_STORE, SWPL_STAGE_LOAD, SWPL_STAGE_COMPUTE}, {"store 0", "load 2", "compute 1"}},
        {{SWPL_STAGE_LOAD, SWPL_STAGE_COMPUTE, SWPL_STAGE_STORE}, {"load 2", "compute 1", "store 0"}},
        {{SWPL_STAGE_COMPUTE, SWPL_STAGE_STORE, SWPL_STAGE_LOAD}, {"compute 1", "store 0", "load 2"}},
    };
    for (const order_case &c : cases) {
        qk_test::SwitchGuard guard;
        qk_test::MemStream profile;
        enable_profile(true, profile.fp);
        Log log;
        log.marks = profile.fp;
        const swpl_loop_t loop = make_loop({3}, {1});
        software_pipeline_3stage_ordered(c.order, on_load, on_compute, on_store, &log, nullptr,
                                         &loop, &log, 0);
        enable_profile(false, nullptr);
        const std::string text = profile.text();
        const size_t at = text.find(section(c.full));
        EXPECT_NE(at, std::string::npos) << text;
        // Five sections whatever the order.
        size_t sections = 0;
        // The increment moves past the match just found; without it find would return the same
        // position for ever.
        for (size_t p = 0; (p = text.find("start parallel.", p)) != std::string::npos; p++)
            sections++;
        EXPECT_EQ(sections, 5u);
    }
}

TEST(Loop3StageDeathTest, OrderMustNameEachStageOnce) {
    // Load is named twice and compute not at all. The callbacks are null, which the drivers treat
    // as skipped stages, so they play no part in the exit.
    const int order[3] = {SWPL_STAGE_LOAD, SWPL_STAGE_LOAD, SWPL_STAGE_STORE};
    const swpl_loop_t loop = make_loop({3}, {1});
    EXPECT_EXIT(QK_DEATH({
                    qk_test::open_kernel_node(1 << 20);
                    software_pipeline_3stage_ordered(order, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, &loop, nullptr, 0);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "software_pipeline_3stage", "[0-9]+",
                                   "order is a permutation", "none.")
                    .substr(1));
}

// Slice k is loaded in step k, computed in step k + 1 and stored in step k + 2, each time with set
// k % 2, so its data stays in one set. The store of slice k and the load of slice k + 2 therefore
// name the same set within one step.
TEST_F(Loop3StageTest, PipelineUsesOneAddressSetPerStepForLoadAndStoreAndTheOtherForCompute) {
    local_addr_t addrs[3] = {0x100, 0x2000, 0x40};
    int32_t offsets[3] = {0x800, 0, -5};
    const swpl_buffers_t buffers = {addrs, offsets, 3};
    const std::vector<local_addr_t> set0 = {0x100, 0x2000, 0x40};
    const std::vector<local_addr_t> set1 = {0x900, 0x2000, 0x40};  // offset 0 or less: same
    Log log;
    log.buffers = 3;
    const swpl_loop_t loop = make_loop({3}, {1});
    // The extra value needs more than 32 bits, so a driver that narrowed it on the way to compute
    // would be caught.
    run_pipeline(log, &buffers, loop, 0x123456789ll);
    struct Want {
        const char *stage;
        int32_t index;
        const std::vector<local_addr_t> *set;
    };
    // Step i: store (set i % 2), compute (set (i - 1) % 2), load (set i % 2).
    const Want want[] = {
        {"load", 0, &set0},                                           // step 0
        {"compute", 0, &set0}, {"load", 1, &set1},                    // step 1
        {"store", 0, &set0},   {"compute", 1, &set1}, {"load", 2, &set0},  // step 2
        {"store", 1, &set1},   {"compute", 2, &set0},                 // step 3
        {"store", 2, &set0},                                          // step 4
    };
    // Stops the test on a mismatch, since the loop below indexes events by the length of want.
    ASSERT_EQ(log.events.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.events[i].stage, want[i].stage);
        EXPECT_EQ(log.events[i].index, std::vector<int32_t>{want[i].index});
        EXPECT_EQ(log.events[i].addrs, *want[i].set);
        if (log.events[i].stage == "compute") {
            EXPECT_EQ(log.events[i].extra, 0x123456789ll);
        }
    }
}

TEST_F(Loop3StageTest, PlainLoopVisitsTwoDimensionsInOrderWithTheBufferAddresses) {
    local_addr_t addrs[2] = {0x40, 0x80};
    // The offsets are nonzero on purpose: they describe a second address set, which the plain loop
    // must not use.
    int32_t offsets[2] = {0x100, 0x100};
    const swpl_buffers_t buffers = {addrs, offsets, 2};
    Log log;
    log.buffers = 2;
    qk_test::SwitchGuard guard;
    qk_test::MemStream profile;
    // log.marks stays null here, so anything in the stream would come from the library itself.
    enable_profile(true, profile.fp);
    const swpl_loop_t loop = make_loop({2, 3}, {1, 2});
    plain_loop_3stage(on_load, on_compute, on_store, &log, &buffers, &loop, &log, -7);
    enable_profile(false, nullptr);
    EXPECT_EQ(profile.text(), "");  // no parallel section
    // The second dimension has extent 3 and step 2, so it starts at 0 and 2, and the slice at 2 is
    // a short one.
    const std::vector<std::vector<int32_t>> visits = {{0, 0}, {0, 2}, {1, 0}, {1, 2}};
    // Four visits with three calls each give 12 events: i / 3 picks the visit and i % 3 the stage.
    ASSERT_EQ(log.events.size(), 3 * visits.size());
    const char *stages[3] = {"load", "compute", "store"};
    for (size_t i = 0; i < log.events.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.events[i].stage, stages[i % 3]);
        EXPECT_EQ(log.events[i].index, visits[i / 3]);
        EXPECT_EQ(log.events[i].addrs_ptr, addrs);  // the record's own array
        if (i % 3 == 1) {
            EXPECT_EQ(log.events[i].extra, -7);
        }
    }
}

struct SpaceCase {
    std::vector<int32_t> shape, slice;
};

TEST_F(Loop3StageTest, BothDriversVisitEverySliceOnceInOdometerOrder) {
    // Covers uneven ends, a slice larger than its extent ({5, 1} by {2, 4} has 3 x 1 slices) and
    // three dimensions ({2, 5, 3} by {1, 2, 2} has 2 x 3 x 2 = 12, so 14 sections).
    const SpaceCase cases[] = {
        {{3}, {1}},         {{7}, {3}},          {{2, 3}, {1, 2}},   {{5, 1}, {2, 4}},
        {{2, 5, 3}, {1, 2, 2}}, {{1, 1, 1}, {1, 1, 1}}, {{4, 4, 9}, {4, 3, 4}},
    };
    for (const SpaceCase &c : cases) {
        SCOPED_TRACE(index_text(c.shape));
        const std::vector<std::vector<int32_t>> ref = reference_slices(c.shape, c.slice);
        const swpl_loop_t loop = make_loop(c.shape, c.slice);

        Log plain;
        plain_loop_3stage(on_load, on_compute, on_store, &plain, nullptr, &loop, &plain, 0);
        ASSERT_EQ(plain.events.size(), 3 * ref.size());
        for (size_t i = 0; i < plain.events.size(); i++)
            EXPECT_EQ(plain.events[i].index, ref[i / 3]);

        Log piped;
        const std::string text = run_pipeline(piped, nullptr, loop);
        // The pipeline interleaves stages of different slices, so the calls are split by stage;
        // each sequence by itself must follow the reference order.
        std::vector<std::vector<int32_t>> by_stage[3];
        for (const Event &e : piped.events)
            by_stage[e.stage == "load" ? 0 : e.stage == "compute" ? 1 : 2].push_back(e.index);
        for (auto &seq : by_stage) EXPECT_EQ(seq, ref);
        // s slices take s + 2 steps, one section each.
        size_t sections = 0;
        for (size_t at = 0; (at = text.find("[qeprofile] start parallel.", at)) != std::string::npos;
             at++)
            sections++;
        EXPECT_EQ(sections, ref.size() + 2);
    }
}

TEST_F(Loop3StageTest, EmptySpaceRunsNothing) {
    // A zero slice is not looked at when the space is empty.
    const swpl_loop_t loops[] = {make_loop({0}, {1}), make_loop({0, 4}, {1, 2}),
                                 make_loop({0, 4}, {0, 0})};
    for (const swpl_loop_t &loop : loops) {
        Log log;
        plain_loop_3stage(on_load, on_compute, on_store, &log, nullptr, &loop, &log, 0);
        // The text must be empty too: an empty space opens no parallel section at all.
        EXPECT_EQ(run_pipeline(log, nullptr, loop), "");
        EXPECT_TRUE(log.events.empty());
    }
}

TEST_F(Loop3StageTest, DoNothingAndNullStagesAreSkippedStages) {
    Log log;
    const swpl_loop_t loop = make_loop({2}, {1});
    // Load is the do-nothing function and store is null, so compute alone leaves events; the plain
    // loop after it leaves only stores. Skipping a stage must not keep the others from running.
    software_pipeline_3stage(swpl_do_nothing, on_compute, nullptr, &log, nullptr, &loop, &log, 0);
    plain_loop_3stage(nullptr, nullptr, on_store, &log, nullptr, &loop, &log, 0);
    std::vector<std::string> seen;
    for (const Event &e : log.events) seen.push_back(e.stage + " " + index_text(e.index));
    EXPECT_EQ(seen, (std::vector<std::string>{"compute 0", "compute 1", "store 0", "store 1"}));
}

TEST(Loop3Stage, NeuronPlaneSizeRoundsToSixteenFp32Elements) {
    // The product h x w is rounded up to a multiple of 16 and multiplied by 4 bytes: 3 x 5 = 15
    // becomes 16, or 64 bytes, and 10 x 10 = 100 becomes 112, or 448 bytes. Zero stays zero.
    const struct {
        int h, w, bytes;
    } cases[] = {{3, 5, 64}, {1, 16, 64}, {1, 17, 128}, {0, 0, 0}, {10, 10, 448}, {1, 1, 64}};
    for (const auto &c : cases)
        EXPECT_EQ(get_neuron_csize_local(c.h, c.w), c.bytes) << c.h << "x" << c.w;
}

TEST(Loop3Stage, DoNothingIsExported) {
    const std::string lib = qk_test::shared_library_path();
    ASSERT_FALSE(lib.empty());
    void *h = dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // The lookup uses the plain name, so the function must be exported with C linkage.
    EXPECT_NE(dlsym(h, "swpl_do_nothing"), nullptr);
    // Left open: unloading would run the library's exit handlers twice over.
}

// ---- refusals ---------------------------------------------------------------------

std::string request_re(const std::string &func, const std::string &expr) {
    // Pattern for the check that the assert switch controls: path, line, function and expression,
    // then a stack trace of 1 to 10 frames. It goes with exit code 233, while the refusals that
    // ignore the switch exit with 255.
    return "^" + qk_test::re_escape("[ERR] " + std::string(kPath) + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

using Driver = void (*)(swpl_stage_fn, swpl_compute_fn, swpl_stage_fn, void *,
                        const swpl_buffers_t *, const swpl_loop_t *, void *, int64_t);

struct DriverCase {
    const char *name;
    Driver run;
};

// Both drivers share one signature, so each refusal is run through both. The name is also the
// function name expected in the message.
const DriverCase kDrivers[] = {{"plain_loop_3stage", plain_loop_3stage},
                               {"software_pipeline_3stage", software_pipeline_3stage}};

TEST_F(Loop3StageTest, RankZeroFailsTheGatedCheck) {
    // With the switch on, rank 0 stops at the gated check. With it off, the same loop reaches the
    // range check and exits with 255, as the refusal table below expects.
    for (const DriverCase &d : kDrivers) {
        const swpl_loop_t loop = make_loop({}, {});
        EXPECT_EXIT(QK_DEATH(d.run(on_load, on_compute, on_store, nullptr, nullptr, &loop,
                                   nullptr, 0)),
                    testing::ExitedWithCode(233), request_re(d.name, "rank > 0"))
            << d.name;
    }
}

struct RefusalCase {
    const char *what;
    swpl_loop_t loop;
    int32_t count;
    // False turns the assert switch off in the child before the driver runs. The outcome must not
    // change, which rank 9 shows by appearing both ways.
    bool checks_on;
    std::string expr, info;
};

TEST_F(Loop3StageTest, RanksOutsideOneToEightZeroSlicesAndTooManyBuffersAreRefused) {
    swpl_loop_t rank9 = make_loop({2, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1});
    // Only the rank is raised by hand; shape and slice keep the eight entries that make_loop
    // filled.
    rank9.rank = 9;
    const RefusalCase cases[] = {
        {"rank 9", rank9, 0, true, "rank >= 1 && rank <= 8", "rank = 9"},
        {"rank 9, checks off", rank9, 0, false, "rank >= 1 && rank <= 8", "rank = 9"},
        {"rank 0, checks off", make_loop({}, {}), 0, false, "rank >= 1 && rank <= 8", "rank = 0"},
        {"zero slice", make_loop({4, 3}, {1, 0}), 0, true, "slice[d] > 0", "slice[1] = 0"},
        {"negative slice", make_loop({4}, {-2}), 0, false, "slice[d] > 0", "slice[0] = -2"},
    };
    for (const DriverCase &d : kDrivers) {
        for (const RefusalCase &c : cases) {
            SCOPED_TRACE(std::string(d.name) + ": " + c.what);
            // The switch is changed inside the child process, so the parent and the following
            // cases keep their setting.
            EXPECT_EXIT(QK_DEATH({
                            if (!c.checks_on) forbid_atomic_cmodel_assert();
                            d.run(on_load, on_compute, on_store, nullptr, nullptr, &c.loop,
                                  nullptr, 0);
                        }),
                        testing::ExitedWithCode(255),
                        qk_test::assert_re(kPath, d.name, "[0-9]+", c.expr, c.info));
        }
    }
    // One more than the limit of 64. The arrays really hold 65 entries and the loop is valid, so
    // the count is the only thing to refuse.
    local_addr_t addrs[65] = {};
    int32_t offsets[65] = {};
    const swpl_buffers_t many = {addrs, offsets, 65};
    const swpl_loop_t loop = make_loop({1}, {1});
    EXPECT_EXIT(QK_DEATH(software_pipeline_3stage(on_load, on_compute, on_store, nullptr, &many,
                                                  &loop, nullptr, 0)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "software_pipeline_3stage", "[0-9]+",
                                   "count >= 0 && count <= 64", "count = 65"));
}

}  // namespace

}  // namespace firmware_core_misc_function_loop_3stage_test
