// SPDX-License-Identifier: MIT
#pragma once
// Changes to one file of a directory, through inotify: a descriptor to poll,
// and a read that tells whether the file was replaced, written or removed.
#include "platform/posix/Descriptor.h"

#include <string>

namespace mw::Files {

class DirWatch {
  public:
    // Watches `dir` for `name` (a plain name inside it). !ok() when the
    // directory cannot be watched (missing, or no inotify).
    DirWatch(std::string dir, std::string name);
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    bool ok() const { return watch_ >= 0; }
    // Readable when events are pending; -1 when !ok().
    int fd() const { return fd_.get(); }

    // Drains the pending events without blocking. True when one concerned the
    // file, or the directory itself went away (the watch then tries to come
    // back on a directory made again under the same name).
    bool changed();
    // Watches the directory again when it went away; true when watching.
    bool rewatch();

  private:
    std::string dir_, name_;
    UniqueFd fd_;
    int watch_ = -1;
};

} // namespace mw::Files
