#pragma once
// A file that a helper writes next to its final name: created exclusively, removed on every way
// out unless it was published under that name, its descriptor held for the flush.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "montaro/base/fd.h"
#include "montaro/timeline/durable_file.h"

namespace montaro_media {

class WorkFile {
  public:
    // Creates "<folder>/<prefix><six random letters and digits>" exclusively with mode 0600;
    // nullopt when it cannot be made.
    static std::optional<WorkFile> create(const std::string& folder, std::string_view prefix);

    int fd() const { return temp_.file.fd.get(); }
    const std::string& path() const { return temp_.file.path; }
    // Another close-on-exec handle of the file, opened with `flags`; invalid on failure.
    montaro::Fd reopen(int flags) const;
    // Gives the file the name `destination` without ever replacing a file there; answers 0 or
    // an errno value. A published file is no longer removed.
    int publish(const std::string& destination);

  private:
    explicit WorkFile(montaro_timeline::durable::PendingTemp temp) : temp_(std::move(temp)) {}
    montaro_timeline::durable::PendingTemp temp_;
};

}  // namespace montaro_media
