/*
 * Turns a file path into a text token and finds the file again from that token. makeBookmark
 * resolves symbolic links, records the name and identity of each component from the root down, and
 * packs the chain as JSON in Base64url behind a fixed prefix. resolveBookmark unpacks the chain
 * and walks it in the same order, carrying the path reached so far from step to step, and ends by
 * making a new token for the place it arrived at.
 */
#include "host/bookmarks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace montaro::host {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPrefix = "montaro-bookmark-1.";
// Counted in characters, prefix included, and checked before any decoding is done.
constexpr qsizetype kMaxTokenLength = 64 * 1024;
// A folder scan for a renamed entry gives up after this many entries.
constexpr int kMaxScannedEntries = 100000;

struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Birth time where the file system records it (0 otherwise): tells a new file apart from
    // the old one when the inode number was reused.
    std::int64_t bornSec = 0;
    std::int64_t bornNsec = 0;

    // Birth times decide only when both sides have one. If either is unknown, device and inode
    // alone must match; if both are known, a difference of one nanosecond makes it another file.
    bool sameFile(const Identity& other) const {
        if (device != other.device || inode != other.inode) return false;
        const bool bothKnown = (bornSec | bornNsec) != 0 && (other.bornSec | other.bornNsec) != 0;
        return !bothKnown || (bornSec == other.bornSec && bornNsec == other.bornNsec);
    }
};

// One path component, with the identity of the file or folder it leads to.
struct Step {
    std::string name;
    Identity identity;
};

// Links are not followed, so a symbolic link counts as neither a regular file nor a folder and
// yields none.
std::optional<Identity> identityOf(const std::string& path, bool wantRegular) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &info) != 0) {
        return std::nullopt;
    }
    const bool regular = S_ISREG(info.stx_mode);
    const bool folder = S_ISDIR(info.stx_mode);
    if (wantRegular ? !regular : !folder) return std::nullopt;
    Identity identity;
    // The major number fills the upper 32 bits, so device 8:1 becomes 0x800000001.
    identity.device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    identity.inode = info.stx_ino;
    if (info.stx_mask & STATX_BTIME) {
        identity.bornSec = info.stx_btime.tv_sec;
        identity.bornNsec = info.stx_btime.tv_nsec;
    }
    return identity;
}

std::optional<std::string> canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// Empty parts are dropped: "/a//b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '/') {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Every component but the last must be a folder and the last a regular file; one that fails this
// voids the whole chain.
std::optional<std::vector<Step>> stepsOf(const std::string& canonicalPath) {
    std::vector<Step> steps;
    const auto parts = components(canonicalPath);
    if (parts.empty()) return std::nullopt;
    std::string current = "/";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        current = joined(current, parts[i]);
        const auto identity = identityOf(current, i + 1 == parts.size());
        if (!identity) return std::nullopt;
        steps.push_back({parts[i], *identity});
    }
    return steps;
}

QString encode(const std::string& canonicalPath, const std::vector<Step>& steps) {
    Json chain = Json::array();
    for (const Step& step : steps) {
        chain.push_back(Json::array({step.name, step.identity.device, step.identity.inode,
                                     step.identity.bornSec, step.identity.bornNsec}));
    }
    // decode reads only "chain" back; "path" plays no part in finding the file.
    const Json token = {{"path", canonicalPath}, {"chain", chain}};
    const QByteArray text = QByteArray::fromStdString(token.dump());
    return QString::fromLatin1(kPrefix) +
           QString::fromLatin1(
               text.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<std::vector<Step>> decode(const QString& token) {
    if (token.size() > kMaxTokenLength || !token.startsWith(QLatin1String(kPrefix))) {
        return std::nullopt;
    }
    const auto bytes = QByteArray::fromBase64Encoding(
        token.mid(static_cast<qsizetype>(std::char_traits<char>::length(kPrefix))).toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes) return std::nullopt;
    // With exceptions turned off, text that is not JSON gives a discarded value, which the object
    // check below turns into none.
    const Json document = Json::parse(bytes.decoded.begin(), bytes.decoded.end(), nullptr, false);
    if (!document.is_object() || !document.contains("chain") || !document["chain"].is_array()) {
        return std::nullopt;
    }
    std::vector<Step> steps;
    for (const Json& entry : document["chain"]) {
        // Device and inode must be unsigned, but birth seconds may be negative, for a time before
        // 1970.
        if (!entry.is_array() || entry.size() != 5 || !entry[0].is_string() ||
            !entry[1].is_number_unsigned() || !entry[2].is_number_unsigned() ||
            !entry[3].is_number_integer() || !entry[4].is_number_integer()) {
            return std::nullopt;
        }
        const std::string& name = entry[0].get_ref<const std::string&>();
        // A name must be exactly one component; a slash or ".." would let a step leave the folder
        // it is looked up in.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        steps.push_back({name,
                         {entry[1].get<std::uint64_t>(), entry[2].get<std::uint64_t>(),
                          entry[3].get<std::int64_t>(), entry[4].get<std::int64_t>()}});
    }
    if (steps.empty()) return std::nullopt;
    return steps;
}

// The entry of `folder` that is the same file or folder as `wanted`, under whatever name it
// has now.
std::optional<std::string> findRenamed(const std::string& folder, const Identity& wanted,
                                       bool wantRegular) {
    struct CloseDir {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> listing(opendir(folder.c_str()));
    if (!listing) return std::nullopt;
    int scanned = 0;
    while (const dirent* entry = readdir(listing.get())) {
        if (++scanned > kMaxScannedEntries) break;
        // The listed inode is a cheap first filter, so only a match costs a statx call. That call
        // is still needed to compare type, device and birth time. Among several hard links, the
        // first one listed is taken.
        if (entry->d_ino != wanted.inode) continue;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string candidate = joined(folder, name);
        const auto identity = identityOf(candidate, wantRegular);
        if (identity && identity->sameFile(wanted)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> makeBookmark(const QString& path) {
    const std::string raw = QFile::encodeName(path).toStdString();
    // A relative path is refused, as its meaning would depend on the current directory.
    if (raw.empty() || raw.front() != '/') return std::nullopt;
    // Links have to be resolved first, since stepsOf accepts none along the way.
    const auto canonicalPath = canonical(raw);
    if (!canonicalPath) return std::nullopt;
    const auto steps = stepsOf(*canonicalPath);
    if (!steps) return std::nullopt;
    return encode(*canonicalPath, *steps);
}

std::optional<ResolvedBookmark> resolveBookmark(const QString& token) {
    const auto steps = decode(token);
    if (!steps) return std::nullopt;
    // Walk from the root: each step is taken by its stored name when that is still the same
    // file, else by looking for the same device and inode among the folder's entries.
    std::string current = "/";
    for (std::size_t i = 0; i < steps->size(); ++i) {
        const Step& step = (*steps)[i];
        const bool last = i + 1 == steps->size();
        const std::string byName = joined(current, step.name);
        const auto identity = identityOf(byName, last);
        if (identity && identity->sameFile(step.identity)) {
            current = byName;
            continue;
        }
        // Only the folder reached so far is searched, so a file moved elsewhere is not found. If
        // "/home/a/clip.mp4" now lies under "/home/b", the scan of "/home" finds "b" by its
        // identity, and "clip.mp4" is then taken by name.
        const auto renamed = findRenamed(current, step.identity, last);
        if (!renamed) return std::nullopt;
        current = *renamed;
    }
    const QString path = QFile::decodeName(QByteArray::fromStdString(current));
    // The new token holds the current names, so the next lookup needs no scan unless something is
    // renamed again.
    const auto fresh = makeBookmark(path);
    if (!fresh) return std::nullopt;
    return ResolvedBookmark{path, *fresh};
}

}  // namespace montaro::host
