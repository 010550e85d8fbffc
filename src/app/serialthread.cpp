#include "app/serialthread.h"

#include <chrono>

void serial02thread::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) wake_.wait_for(lock, std::chrono::milliseconds(1000));
}

void serial02thread::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true; // also holds when the thread has not begun to run yet
    }
    wake_.notify_all();
    wait();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false; // ready to be started again
}
