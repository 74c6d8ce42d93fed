#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>

#include "fake_machine.h"
#include "kernel_support.h"
#include "main.h"
#include "serial.h"
#include "uart.h"

namespace {

// The bits of the FIFO and modem settings that the line needs on.
constexpr uint8_t MODEM_OUT2 = 0x08;
constexpr uint8_t FIFO_ENABLE = 0x01;
constexpr uint8_t FIFO_CLEAR_RECEIVED = 0x02;
constexpr size_t RECEIVE_FIFO_SIZE = 16;
// Line status reads before a transmit FIFO with bytes in it is empty again.
constexpr unsigned TRANSMIT_READS = 3;

// A 16550 as far as the driver uses one. The far end's bytes and the
// receive FIFO are one queue: what the UART has not handed over waits.
struct fake_uart {
    std::deque<uint8_t> incoming;
    std::string sent;
    uint8_t line_control, interrupts, fifo_control, modem_control;
    uint16_t divisor;
    unsigned transmit_queued, transmit_reads_left;
    bool overfilled;                 // a byte written into a full transmit FIFO
    // Without FIFOs, the far end sends its next byte only this many status
    // reads after the last was taken.
    unsigned next_byte_after, status_reads_left;
};

fake_uart uart;

bool latch_open() { return uart.line_control & LINE_DIVISOR_LATCH; }

std::string line_settings()
{
    return std::to_string(uart.divisor) + "/" + std::to_string(uart.line_control) + "/" +
           std::to_string(uart.fifo_control & FIFO_ENABLE) + "/" +
           std::to_string(uart.modem_control & MODEM_OUT2);
}

uint8_t uart_inb(uint16_t port)
{
    switch (port) {
    case UART_DATA: {
        if (latch_open() || uart.incoming.empty())
            return 0;
        uint8_t byte = uart.incoming.front();
        uart.incoming.pop_front();
        if (!(uart.fifo_control & FIFO_ENABLE))
            uart.status_reads_left = uart.next_byte_after;
        return byte;
    }
    case UART_LINE_STATUS: {
        if (uart.transmit_queued > 0 && --uart.transmit_reads_left == 0)
            uart.transmit_queued = 0;
        bool arriving = uart.status_reads_left > 0;
        if (arriving)
            uart.status_reads_left--;
        return (uart.incoming.empty() || arriving ? 0 : STATUS_DATA_READY) |
               (uart.transmit_queued == 0 ? STATUS_TRANSMIT_EMPTY : 0);
    }
    default:
        return 0;
    }
}

void uart_outb(uint16_t port, uint8_t value)
{
    switch (port) {
    case UART_DATA:
        if (latch_open()) {
            uart.divisor = (uart.divisor & 0xFF00) | value;
            return;
        }
        uart.overfilled |= uart.transmit_queued == TRANSMIT_FIFO_SIZE;
        if (uart.transmit_queued++ == 0)
            uart.transmit_reads_left = TRANSMIT_READS;
        uart.sent += (char)value;
        return;
    case UART_INTERRUPTS:
        if (latch_open())
            uart.divisor = (uint16_t)((uart.divisor & 0xFF) | value << 8);
        else
            uart.interrupts = value;
        return;
    case UART_FIFO_CONTROL:
        // Emptying the receive side loses what the UART holds: one byte in
        // its holding register, or what its FIFO holds.
        if ((value & FIFO_CLEAR_RECEIVED) && !uart.incoming.empty())
            uart.incoming.erase(uart.incoming.begin(),
                                uart.incoming.begin() +
                                    std::min(uart.incoming.size(),
                                             (uart.fifo_control & FIFO_ENABLE) ? RECEIVE_FIFO_SIZE : 1));
        uart.fifo_control = value;
        return;
    case UART_LINE_CONTROL: uart.line_control = value; return;
    case UART_MODEM_CONTROL: uart.modem_control = value; return;
    }
}

void far_end_sends(const std::string &bytes)
{
    uart.incoming.insert(uart.incoming.end(), bytes.begin(), bytes.end());
}

// What a long stream of distinct-looking bytes looks like: every value.
std::string pattern(size_t length, unsigned seed)
{
    std::string bytes;
    for (size_t i = 0; i < length; i++)
        bytes += (char)((i * 7 + seed) & 0xFF);
    return bytes;
}

// The main chunk keeps the kernel's routines where the tests reach them.
const char *const MAIN_CHUNK = "kernel = ...";

class Serial : public ::testing::Test {
protected:
    void SetUp() override
    {
        uart = fake_uart();
        ASSERT_EQ(boot_system(MAIN_CHUNK), 0);
        fake_machine.on_inb = uart_inb;
        fake_machine.on_outb = uart_outb;
        serial_init();
        uart.sent.clear();
    }
    void TearDown() override
    {
        fake_machine.on_inb = nullptr;
        fake_machine.on_outb = nullptr;
    }
    // Reads through the routine, as the userland does (lua_eval would stop
    // at a NUL byte).
    std::string read_line()
    {
        EXPECT_EQ(run_lua("received = kernel.serial_read()"), "");
        lua_getglobal(main_state, "received");
        size_t length;
        const char *bytes = lua_tolstring(main_state, -1, &length);
        std::string received(bytes, length);
        lua_pop(main_state, 1);
        return received;
    }
};

// Without a UART behind the ports, the fake keeps the last byte written to
// each: the line's settings.
TEST(SerialSetUp, MainOpensTheLine)
{
    ASSERT_EQ(boot_system(MAIN_CHUNK), 0);
    EXPECT_EQ(fake_machine.port_written[UART_LINE_CONTROL], 0x03);
    EXPECT_EQ(fake_machine.port_written[UART_INTERRUPTS], INTERRUPT_RECEIVED_DATA);
    EXPECT_TRUE(fake_machine.port_written[UART_FIFO_CONTROL] & FIFO_ENABLE);
    EXPECT_TRUE(fake_machine.port_written[UART_MODEM_CONTROL] & MODEM_OUT2);
}

TEST_F(Serial, LineIs115200EightNoneOneWithFifoAndInterrupt)
{
    EXPECT_FALSE(latch_open());
    EXPECT_EQ(line_settings(), "1/3/1/8");
    EXPECT_EQ(uart.interrupts, INTERRUPT_RECEIVED_DATA);
}

// What the far end sent while the system booted, before the line was set
// up: the UART holds its first byte, which turning the FIFOs on would lose,
// and the next comes some status reads (each a tick of the fake's) after
// it was taken.
TEST_F(Serial, BytesThatCameBeforeTheLineWasSetUpAreKept)
{
    for (unsigned next_byte_after : {0u, 1u, 15u}) {
        uart = fake_uart();
        uart.next_byte_after = next_byte_after;
        far_end_sends("print(1)\r");
        serial_init();
        serial_interrupt();
        EXPECT_EQ(read_line(), "print(1)\r") << next_byte_after << " status reads";
        EXPECT_EQ(line_settings(), "1/3/1/8");
    }
}

TEST_F(Serial, ReadGivesNothingWhenNothingCame)
{
    EXPECT_EQ(read_line(), "");
    EXPECT_EQ(fake_machine.halts, 0u);
}

TEST_F(Serial, BytesComeOutInOrderAcrossTheRingsEnd)
{
    std::string sent, read;
    // Batches of odd sizes, so that reads and writes cross the ring's end
    // at many places.
    for (unsigned batch = 0; read.size() < 3 * SERIAL_RING_SIZE; batch++) {
        std::string bytes = pattern(1 + batch * 97 % 1500, batch);
        sent += bytes;
        far_end_sends(bytes);
        serial_interrupt();
        read += read_line();
    }
    EXPECT_TRUE(read == sent) << read.size() << " of " << sent.size() << " bytes, or not in order";
}

TEST_F(Serial, AFullRingStopsReceivingUntilTheReaderMakesRoom)
{
    std::string sent = pattern(SERIAL_RING_SIZE + 100, 3);
    far_end_sends(sent);
    serial_interrupt();
    EXPECT_EQ(uart.interrupts, 0) << "the receive interrupt stays on with a full ring";
    EXPECT_EQ(uart.incoming.size(), 100u);
    // An interrupt already pending at the controller finds no room and
    // takes nothing.
    serial_interrupt();
    EXPECT_EQ(uart.incoming.size(), 100u);

    std::string read = read_line();
    EXPECT_EQ(read.size(), SERIAL_RING_SIZE);
    EXPECT_EQ(uart.interrupts, INTERRUPT_RECEIVED_DATA);
    serial_interrupt();
    read += read_line();
    EXPECT_TRUE(read == sent) << read.size() << " of " << sent.size() << " bytes, or not in order";
    EXPECT_EQ(uart.interrupts, INTERRUPT_RECEIVED_DATA);
}

TEST_F(Serial, APartialReadLeavesTheRestWaiting)
{
    far_end_sends("abcdef");
    serial_interrupt();
    char first[4];
    ASSERT_EQ(serial_peek(first, sizeof first), 4u);
    serial_drop(2);
    EXPECT_EQ(serial_waiting(), 4u);
    EXPECT_EQ(read_line(), "cdef");
}

TEST_F(Serial, WriteSendsTheBytesAsGiven)
{
    // Control bytes, DLE, NUL, a lone "\n" and 8-bit bytes pass untouched.
    const std::string bytes("a\nb\r\n\0\x01\x04\x10\x7f\xff", 11);
    ASSERT_EQ(run_lua("kernel.serial_write('a\\nb\\r\\n\\0\\1\\4\\16\\127\\255')"), "");
    EXPECT_EQ(uart.sent, bytes);
    EXPECT_EQ(lua_eval("select('#', kernel.serial_write(''))"), "0");
    EXPECT_EQ(uart.sent, bytes);
}

TEST_F(Serial, WriteWaitsForRoomInTheTransmitter)
{
    std::string bytes = pattern(10 * TRANSMIT_FIFO_SIZE + 5, 1);
    serial_send(bytes.data(), bytes.size());
    EXPECT_EQ(uart.sent, bytes);
    EXPECT_FALSE(uart.overfilled);
}

TEST_F(Serial, WriteRefusesWhatIsNoString)
{
    EXPECT_NE(run_lua("kernel.serial_write({})"), "");
    EXPECT_NE(run_lua("kernel.serial_write()"), "");
    EXPECT_EQ(uart.sent, "");
}

} // namespace
