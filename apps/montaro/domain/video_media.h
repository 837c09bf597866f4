#pragma once

#include <QException>
#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace montaro {

// A document that breaks the shape the engine always writes (a required key missing or of
// another JSON type). This is a programming error, never something to show the user.
class TimelineDocumentError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// A picked or recorded media file. The bookmark is an opaque token from the host that lets
// the file be found again in a later run.
struct MediaSource {
    QString path;
    QString name;
    std::optional<QString> bookmark;

    bool operator==(const MediaSource&) const = default;
};

// The map form used in edits and in the document: exactly "path", "name", "bookmark" (null
// when there is none), in that order.
nlohmann::ordered_json sourceFields(const MediaSource& source);
MediaSource sourceFromFields(const nlohmann::ordered_json& fields);

// The App's one user-facing failure: the message is a localisation key or an already
// localised text.
class MediaFailure : public QException {
  public:
    explicit MediaFailure(QString message);

    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _utf8.c_str(); }

    bool hasNoPreviewFrame() const;
    bool mediaWorkerBusy() const;
    bool canKeepPreviewFrame() const;

    void raise() const override { throw *this; }
    MediaFailure* clone() const override { return new MediaFailure(*this); }

  private:
    QString _message;
    std::string _utf8;
};

struct VideoMetadata {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t lengthMs = 0;
    bool proxyRequired = false;

    bool operator==(const VideoMetadata&) const = default;
};

struct ExportReceipt {
    QString path;

    bool operator==(const ExportReceipt&) const = default;
};

struct AudioOverview {
    std::int64_t durationMs = 0;
    std::vector<double> peaks;

    bool operator==(const AudioOverview&) const = default;
};

}  // namespace montaro
