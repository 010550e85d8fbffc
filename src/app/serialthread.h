#pragma once

#include <QThread>
#include <condition_variable>
#include <mutex>

// The link's idle background thread: it sleeps a second at a time and touches no state.
// stop() wakes it at once, so closing the window never waits out a sleep.
class serial02thread : public QThread {
    Q_OBJECT
  public:
    explicit serial02thread(QObject* parent = nullptr) : QThread(parent) {}
    ~serial02thread() override { stop(); }
    void stop();

  protected:
    void run() override;

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};
