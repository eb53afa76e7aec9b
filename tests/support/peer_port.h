// Test support: a simulated peer's runner started on the port the controller
// opens, inside the test's sandbox. One place for the set-up the link and
// integration tests repeat: the port's directory, the pty link, the message.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "sandbox_fixture.h"

// Starts runner on a pty linked at the unit path port ("/dev/ttyAMA0") in sb;
// extra arguments go to the runner's start after the error slot. Fails with
// the runner's message.
template <class Runner, class... Args>
::testing::AssertionResult startPeerAt(const Sandbox& sb, Runner& runner, const std::string& port, Args&&... args) {
  mkdir(sb.path(port.substr(0, port.rfind('/'))).c_str(), 0755);
  std::string err;
  if (runner.start(sb.path(port), &err, std::forward<Args>(args)...)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "peer at " << port << ": " << err;
}
