/*
 * Tests BootLoaderPort, the serial line to the printer's boot loader, against a pseudo-terminal.
 * The port opens the slave by name and the test plays the printer on the master. Cases check the
 * 115200 8N1 settings, bytes passing unchanged both ways, and reads that end empty after the
 * timeout or when the master is gone.
 */
#include "dispensers/eltra/BootLoaderPort.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>
#include <vector>

using zelmo::Corvane::Dispensers::EltraSistemi::ELG150191::BootLoaderPort;

namespace {

// A pseudo-terminal: the port opens the slave by name, the test plays the printer on the master.
class Pty {
public:
    Pty() {
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // Raw mode on the slave keeps the line discipline from rewriting bytes such as 0x0A or
        // 0x0D in transit.
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
    }
    // A test may have closed master already and marked it -1.
    ~Pty() {
        if (master >= 0)
            close(master);
        close(slave);
    }
    void send(std::initializer_list<uint8_t> bytes) const {
        const std::vector<uint8_t> data(bytes);
        ASSERT_EQ(write(master, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // A read on the master may return fewer bytes than asked, so it loops; on error or end it
    // stops and returns only what arrived.
    std::vector<uint8_t> received(std::size_t count) const {
        std::vector<uint8_t> data(count);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = read(master, data.data() + got, count - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
        return data;
    }

    int master = -1;
    int slave = -1;
    char name[256] = {};
};

// The boot loader talks at 115200 baud, 8 data bits, 1 stop bit, no parity.
TEST(BootLoaderPort, LineIs115200EightNoneOne) {
    Pty pty;
    BootLoaderPort port(std::chrono::milliseconds(100));
    ASSERT_TRUE(port.open(pty.name));
    termios settings{};
    // The port configured the slave it opened, so the settings are read back from the slave
    // descriptor.
    ASSERT_EQ(tcgetattr(pty.slave, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B115200));
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);
    port.close();
}

TEST(BootLoaderPort, ReadsWhatThePrinterSends) {
    Pty pty;
    BootLoaderPort port(std::chrono::milliseconds(5000));
    ASSERT_TRUE(port.open(pty.name));
    pty.send({0x06, '*', 0xFF});
    EXPECT_EQ(port.read(), std::optional<uint8_t>(0x06));
    EXPECT_EQ(port.read(), std::optional<uint8_t>('*'));
    EXPECT_EQ(port.read(), std::optional<uint8_t>(0xFF));
    port.close();
}

TEST(BootLoaderPort, WritesBytesAndBlocksUnchanged) {
    Pty pty;
    BootLoaderPort port(std::chrono::milliseconds(5000));
    ASSERT_TRUE(port.open(pty.name));
    ASSERT_TRUE(port.write(0x02));
    ASSERT_TRUE(port.write(std::vector<uint8_t>{0x10, 0x01, 0x7F, 0x40, 0x00, 0x0A, 0x0D, 0x00}));
    // The expected bytes include 0x0A, 0x0D and 0x00, which any newline translation or byte
    // stripping would have altered.
    EXPECT_EQ(pty.received(9), (std::vector<uint8_t>{0x02, 0x10, 0x01, 0x7F, 0x40, 0x00, 0x0A, 0x0D, 0x00}));
}

TEST(BootLoaderPort, SilentPrinterEndsTheReadEmpty) {
    Pty pty;
    BootLoaderPort port(std::chrono::milliseconds(300));
    ASSERT_TRUE(port.open(pty.name));
    // No byte arrives within 300 ms, so read gives nullopt while the port stays open.
    EXPECT_EQ(port.read(), std::nullopt);
    // A byte that comes later is still delivered.
    pty.send({0x23});
    EXPECT_EQ(port.read(), std::optional<uint8_t>(0x23));
}

TEST(BootLoaderPort, VanishedDeviceEndsTheReadEmpty) {
    Pty pty;
    BootLoaderPort port(std::chrono::milliseconds(300));
    ASSERT_TRUE(port.open(pty.name));
    // Closing the master hangs up the slave; marking it -1 stops the destructor from closing it
    // twice.
    close(pty.master);
    pty.master = -1;
    EXPECT_EQ(port.read(), std::nullopt);
}

TEST(BootLoaderPort, MissingDeviceDoesNotOpen) {
    BootLoaderPort port(std::chrono::milliseconds(300));
    EXPECT_FALSE(port.open("/nonexistent/tty"));
}

} // namespace
