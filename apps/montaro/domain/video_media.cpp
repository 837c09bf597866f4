/*
 * Turns media sources into JSON maps and back, and sorts user-facing failures by their message.
 * Reading is strict about shape: a missing or non-string path or name throws
 * TimelineDocumentError, as does a bookmark that is neither null nor a string, while other keys
 * pass unnoticed. The failure checks have no error code to go by; they compare the whole text with
 * three constants, so rewording one changes which failures match.
 */
#include "domain/video_media.h"

namespace montaro {

namespace {

QString requiredString(const nlohmann::ordered_json& fields, const char* key) {
    const auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) {
        throw TimelineDocumentError(std::string("media source needs the string \"") + key + "\"");
    }
    return QString::fromStdString(it->get_ref<const std::string&>());
}

}  // namespace

nlohmann::ordered_json sourceFields(const MediaSource& source) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["path"] = source.path.toStdString();
    fields["name"] = source.name.toStdString();
    // Without a bookmark the key is still written, as null; sourceFromFields reads null and an
    // absent key alike as none.
    fields["bookmark"] = source.bookmark ? nlohmann::ordered_json(source.bookmark->toStdString())
                                         : nlohmann::ordered_json(nullptr);
    return fields;
}

MediaSource sourceFromFields(const nlohmann::ordered_json& fields) {
    if (!fields.is_object()) throw TimelineDocumentError("media source must be an object");
    MediaSource source{requiredString(fields, "path"), requiredString(fields, "name"),
                       std::nullopt};
    const auto it = fields.find("bookmark");
    if (it != fields.end() && !it->is_null()) {
        if (!it->is_string()) throw TimelineDocumentError("media bookmark must be a string");
        source.bookmark = QString::fromStdString(it->get_ref<const std::string&>());
    }
    return source;
}

namespace {
const QString kNoPreviewFrame = QStringLiteral("No video frame exists at or after this timestamp.");
const QString kWorkerBusy = QStringLiteral("Another media operation is running.");
const QString kOutsideVideo = QStringLiteral("Choose a timestamp inside the video.");
}  // namespace

// _message is declared before _utf8 and so is set first; the conversion reads the member because
// the parameter has been moved from by then.
MediaFailure::MediaFailure(QString message)
    : _message(std::move(message)), _utf8(_message.toStdString()) {}

bool MediaFailure::hasNoPreviewFrame() const {
    return _message == kNoPreviewFrame;
}

bool MediaFailure::mediaWorkerBusy() const {
    return _message == kWorkerBusy;
}

bool MediaFailure::canKeepPreviewFrame() const {
    return hasNoPreviewFrame() || mediaWorkerBusy() || _message == kOutsideVideo;
}

}  // namespace montaro
