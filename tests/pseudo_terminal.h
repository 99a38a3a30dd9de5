// A pseudo-terminal standing in for a device on a serial port: the library
// opens name() as the port, the test reads what arrived from master().
// Header only: the programs that use it link libutil for openpty.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <string>
#include <unistd.h>

namespace keyloom::test {

class PseudoTerminal {
public:
    PseudoTerminal() { EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
    ~PseudoTerminal()
    {
        ::close(slave_);
        ::close(master_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int master() const noexcept { return master_; }
    // A read of master() then returns at once when nothing has arrived.
    void read_without_waiting() { ::fcntl(master_, F_SETFL, O_NONBLOCK); }
    // The device's end, for a port to link to.
    std::string name() const
    {
        const char* name = ::ttyname(slave_);
        return name ? name : "";
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

} // namespace keyloom::test
