#pragma once

#include <sys/types.h>

#include <QString>
#include <cstdint>

#include "host/descriptor.h"

namespace montaro::host {

// What tells one version of a file from another.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;

    bool operator==(const FileIdentity&) const = default;
};

// A user's file as they named it, opened by us for reading. Only a regular file is taken: a
// FIFO, a device or a folder in its place leaves `file` invalid, and so does a file that is
// missing or cannot be read.
struct SourceFile {
    QString path;
    Descriptor file;
    FileIdentity identity;

    bool valid() const { return file.valid(); }
};

// Never blocks on what stands in the file's place (a FIFO opens without a writer).
SourceFile openSourceFile(const QString& path);

// A close-on-exec descriptor of the same open file (sharing its offset); invalid on failure.
Descriptor duplicate(const Descriptor& file);

}  // namespace montaro::host
