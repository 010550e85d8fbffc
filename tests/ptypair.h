// Pseudo-terminal pairs that the real QSerialPort can open as a device's port, for tests
// and benchmarks. Both sides are raw; the master side does not block.
#pragma once

#include <string>

struct ptypair {
    int master = -1;
    int slave = -1; // kept open so the pair does not hang up before the port (re)opens
    std::string path;

    ptypair();
    ~ptypair();
    ptypair(const ptypair&) = delete;
    ptypair& operator=(const ptypair&) = delete;

    bool ok() const { return master >= 0; }
    // Everything the far side has received so far.
    std::string readall();
    void drain() { readall(); } // drops it
    void write(const std::string& bytes);
    void hangup(); // the device goes away
};
