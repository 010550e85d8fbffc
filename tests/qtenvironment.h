// QProcess and Qt's timers want an application object, and gtest_main owns main(): a test
// file that needs one includes this, and the object is made before the first test runs.
#pragma once

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace {

class qtenvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) app_ = new QCoreApplication(argc, argv);
    }

  private:
    QCoreApplication* app_ = nullptr;
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new qtenvironment);

} // namespace
