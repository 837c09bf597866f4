#pragma once

#include <QString>
#include <optional>

namespace montaro::host {

// Bookmarks are opaque tokens that find a picked file again in a later run: its canonical
// path with the device and inode of the file and of every folder on the way, so the file is
// still found after a folder on its path (or the file itself) was renamed in place, and is
// refused when another file took its place.

// None when `path` is no regular file that can be examined.
std::optional<QString> makeBookmark(const QString& path);

struct ResolvedBookmark {
    QString path;
    QString bookmark;  // a fresh token for the file where it is now
};

// None when the token is malformed or its file is gone or replaced.
std::optional<ResolvedBookmark> resolveBookmark(const QString& token);

}  // namespace montaro::host
