// SPDX-License-Identifier: MIT
#pragma once
// A stand-in `ssh` for tests of a remote that floods: a directory holding an
// executable `ssh` that ignores its arguments and writes valid status lines
// of `sessions` working sessions as fast as the pipe takes them, two lines
// that differ in turn, so that every line is news. Put path() first on PATH
// of the process that starts ssh.
//
//   mwtest::FloodingSsh ssh;
//   mwtest::FloodingSsh::prepareHome(home);
//   env["PATH"] = ssh.searchPath();
#include "support/TestUtil.h"

#include <string>

namespace mwtest {

class FloodingSsh {
  public:
    explicit FloodingSsh(int sessions = 50);
    // The directory that holds the stand-in.
    const std::string& path() const { return dir_.path(); }
    // That directory, then this process's PATH.
    std::string searchPath() const;
    // The bytes of one round (both lines).
    std::size_t roundBytes() const { return roundBytes_; }
    // Gives the application of `home` the flooding remote ("flood") in its
    // preferences and one local working session, so that its pill shows and
    // its elapsed time moves every second.
    static void prepareHome(const TempHome& home);

  private:
    TempDir dir_;
    std::size_t roundBytes_ = 0;
};

} // namespace mwtest
