/*
 * Writes the argument bytes of one engine call and reads values back out of a reply. The writers
 * append to one vector, so the order of the calls is the order on the wire. The readers share one
 * position and move it through _take, which checks the remaining size first; a reply that breaks
 * the byte forms throws a protocol error instead of giving a partial value.
 */
#include "infrastructure/bridge/engine_codec.h"

#include <QStringDecoder>
#include <limits>

namespace montaro {

namespace {

EngineClientError malformed(const char* what) {
    return EngineClientError(EngineClientError::Kind::protocol, QString::fromLatin1(what));
}

}  // namespace

void EngineArguments::u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) _bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void EngineArguments::length(std::size_t size) {
    // The wire length is a signed 32-bit number, so a larger size would read back as negative.
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw EngineClientError(EngineClientError::Kind::argument,
                                QStringLiteral("A text is too long for the engine."));
    }
    const auto value = static_cast<std::uint32_t>(size);
    for (int i = 0; i < 4; ++i) _bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void EngineArguments::text(const QString& value) {
    // The length counts UTF-8 bytes, not QString units: "é" is one unit but goes out as length 2
    // and two bytes.
    const QByteArray utf8 = value.toUtf8();
    length(static_cast<std::size_t>(utf8.size()));
    _bytes.insert(_bytes.end(), utf8.begin(), utf8.end());
}

void EngineArguments::optionalText(const std::optional<QString>& value) {
    byte(value ? wire::kPresent : wire::kAbsent);
    if (value) text(*value);
}

const std::uint8_t* EngineReplyReader::_take(std::size_t n) {
    // Subtracting, rather than adding n to _position, keeps a huge n from wrapping round and
    // passing the check.
    if (n > _size - _position) throw malformed("The engine's reply ended early.");
    const std::uint8_t* p = _data + _position;
    _position += n;
    return p;
}

// Byte i lands at bit 8 * i: 2C 01 00 00 gives 44 + 256 = 300.
std::uint64_t EngineReplyReader::_little(std::size_t n) {
    const std::uint8_t* p = _take(n);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

std::size_t EngineReplyReader::_length() {
    const std::int32_t n = i32();
    if (n < 0) throw malformed("The engine's reply has a negative length.");
    return static_cast<std::size_t>(n);
}

QString EngineReplyReader::text() {
    const std::size_t n = _length();
    const auto* p = reinterpret_cast<const char*>(_take(n));
    // Strict: malformed UTF-8 fails instead of becoming replacement characters, and a leading
    // byte-order mark is kept as the character it is.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                       QStringConverter::Flag::ConvertInitialBom);
    QString value = decoder.decode(QByteArrayView(p, static_cast<qsizetype>(n)));
    if (decoder.hasError()) throw malformed("The engine's reply holds a text that is not UTF-8.");
    return value;
}

QByteArray EngineReplyReader::bytes() {
    const std::size_t n = _length();
    return QByteArray(reinterpret_cast<const char*>(_take(n)), static_cast<qsizetype>(n));
}

}  // namespace montaro
