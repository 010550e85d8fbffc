// Pseudo-terminal pairs that the real QSerialPort can open as a device's port.
#pragma once

#include <string>
#include <vector>

struct ptypair {
    int master = -1;
    int slave = -1; // kept open so the pair does not hang up before the port opens
    std::string path;

    ptypair();
    ~ptypair();
    ptypair(const ptypair&) = delete;
    ptypair& operator=(const ptypair&) = delete;

    // Everything the far side has received so far (non-blocking).
    std::string readall();
    void write(const std::string& bytes);
    void hangup(); // the device goes away
};
