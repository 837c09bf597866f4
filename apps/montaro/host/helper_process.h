#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "host/descriptor.h"

namespace montaro::host {

// A helper program started by this process. Dropping one that was not waited for kills it and
// reaps it, so no path that gives up on a helper leaves it running or unreaped.
class HelperProcess {
  public:
    // Where the first handed-over file lands in the helper: right after its standard streams.
    static constexpr int kFirstFileFd = 3;

    // Starts `program` with an argument list (never a shell line): standard input from the null
    // device, output on a pipe, messages on a pipe when `keepMessages` (else the null device),
    // and each of `files` as descriptor 3, 4, … in order. No other descriptor of ours reaches it,
    // and it starts with default signal handling whatever the calling thread has set.
    static std::optional<HelperProcess> start(const QString& program, const QStringList& arguments,
                                              const std::vector<int>& files, bool keepMessages);

    HelperProcess(HelperProcess&& other) noexcept;
    HelperProcess& operator=(HelperProcess&& other) noexcept;
    ~HelperProcess();

    int output() const { return _output.get(); }
    // -1 when its messages go to the null device.
    int messages() const { return _messages.get(); }
    // Waits for it to end and answers its wait status (-1 when it was already waited for).
    int wait();
    // Ends it at once.
    void kill();

  private:
    HelperProcess(pid_t pid, Descriptor output, Descriptor messages);

    pid_t _pid = -1;
    Descriptor _output;
    Descriptor _messages;
};

}  // namespace montaro::host
