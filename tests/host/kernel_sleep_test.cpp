// The sleeps that musl's nanosleep, usleep and sleep ask for: halts until
// their ticks have passed, counted on a fake clock that each halt moves by
// one tick, and cut short by a Ctrl+C that the keyboard interrupt noted.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <sys/syscall.h>

#include "fake_machine.h"
#include "syscall_dispatch.h"

namespace {

struct sleep_time {
    int64_t seconds, nanoseconds;
};

// 1193 periods of the timer's 1.193182 MHz clock, rounded down.
constexpr int64_t TICK_NANOSECONDS = 999847;

// Ctrl+C is noted at this halt, when a test asks for it.
unsigned interrupt_at_halt;

void tick(void)
{
    tick_count = tick_count + 1;
    if (fake_machine.halts == interrupt_at_halt)
        interrupt_noted = 1;
}

long nanosleep_call(const sleep_time *asked, sleep_time *left)
{
    return syscall_dispatch(SYS_nanosleep, (long)asked, (long)left, 0, 0, 0, 0);
}

class Sleep : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_machine_reset();
        fake_machine.on_halt = tick;
        interrupt_at_halt = 0;
        tick_count = 5000;
    }
};

struct sleep_case {
    sleep_time asked;
    uint64_t ticks;     // whole ticks of the time, and one for the tick under way
};

const sleep_case sleep_cases[] = {
    {{0, 0}, 1},
    {{0, 1}, 2},
    {{0, TICK_NANOSECONDS}, 2},
    {{0, TICK_NANOSECONDS + 1}, 3},
    {{0, 1000000}, 3},              // usleep(1000): a millisecond is a little more than a tick
    {{1, 0}, 1002},                 // sleep(1): 1000.15 ticks
    {{0, 999999999}, 1002},
};

TEST_F(Sleep, WaitsOutItsTicks)
{
    for (const sleep_case &c : sleep_cases) {
        SetUp();
        uint64_t start = tick_count;
        sleep_time left = {-1, -1};
        EXPECT_EQ(nanosleep_call(&c.asked, &left), 0) << c.asked.seconds << " s " << c.asked.nanoseconds;
        EXPECT_EQ(tick_count - start, c.ticks) << c.asked.seconds << " s " << c.asked.nanoseconds;
        EXPECT_EQ(fake_machine.halts, c.ticks);
        EXPECT_EQ(left.seconds, -1) << "nothing is left to say";
        EXPECT_TRUE(fake_machine.interrupts_enabled);
    }
}

TEST_F(Sleep, RefusesWhatIsNoTime)
{
    const sleep_time refused[] = {{-1, 0}, {0, -1}, {0, 1000000000}, {INT64_MIN, 0}};
    for (const sleep_time &asked : refused) {
        EXPECT_EQ(nanosleep_call(&asked, nullptr), -EINVAL) << asked.seconds << " s " << asked.nanoseconds;
        EXPECT_EQ(fake_machine.halts, 0u);
    }
    EXPECT_EQ(nanosleep_call(nullptr, nullptr), -EFAULT);
    EXPECT_EQ(fake_machine.halts, 0u);
}

TEST_F(Sleep, CtrlCCutsItShortAndIsLeftForTheUserland)
{
    interrupt_at_halt = 5;
    const sleep_time asked = {1, 0};
    sleep_time left = {};
    EXPECT_EQ(nanosleep_call(&asked, &left), -EINTR);
    EXPECT_EQ(fake_machine.halts, 5u);
    int64_t expected = (1002 - 5) * TICK_NANOSECONDS;
    EXPECT_EQ(left.seconds * 1000000000 + left.nanoseconds, expected);
    EXPECT_LT(left.nanoseconds, 1000000000);
    EXPECT_NE(interrupt_noted, 0u);
    // Noted already: the next sleep does not start.
    EXPECT_EQ(nanosleep_call(&asked, nullptr), -EINTR);
    EXPECT_EQ(fake_machine.halts, 5u);
}

// The longest sleeps are cut to 2^32 seconds, which is never reached.
TEST_F(Sleep, LongestSleepIsCut)
{
    interrupt_at_halt = 3;
    const sleep_time asked = {INT64_MAX, 999999999};
    sleep_time left = {};
    EXPECT_EQ(nanosleep_call(&asked, &left), -EINTR);
    EXPECT_GE(left.seconds, (int64_t(1) << 32) - 1);
    EXPECT_LE(left.seconds, int64_t(1) << 32);
}

}
