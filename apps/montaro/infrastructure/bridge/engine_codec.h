#pragma once
// The App's side of the engine's byte forms: little-endian integers, texts and byte lists
// behind a signed 32-bit length, optional values behind a presence byte, and replies that
// start with an action byte.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "infrastructure/bridge/api.h"
#include "infrastructure/bridge/engine_failures.h"
#include "montaro/engine_operations.h"

namespace montaro {

// The arguments of one call, in wire order.
class EngineArguments {
  public:
    void byte(std::uint8_t value) { _bytes.push_back(value); }
    void u64(std::uint64_t value);
    void text(const QString& value);
    void optionalText(const std::optional<QString>& value);
    // A job: its handle id. The extra reference that travels with the call is taken by the
    // caller right before the hand-over, once nothing can fail any more.
    void job(std::uint64_t id) {
        u64(id);
        _jobs.push_back(id);
    }

    const std::vector<std::uint8_t>& bytes() const { return _bytes; }
    const std::vector<std::uint64_t>& jobs() const { return _jobs; }

  private:
    void length(std::size_t size);

    std::vector<std::uint8_t> _bytes;
    std::vector<std::uint64_t> _jobs;
};

// Reads one reply; every read must fit, texts must be well-formed UTF-8.
class EngineReplyReader {
  public:
    EngineReplyReader(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}

    std::uint8_t byte() { return *_take(1); }
    bool boolean() { return byte() != 0; }
    std::uint32_t u32() { return static_cast<std::uint32_t>(_little(4)); }
    std::uint64_t u64() { return _little(8); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    QString text();
    QByteArray bytes();

    template <typename Read>
    auto optional(Read read) -> std::optional<std::invoke_result_t<Read, EngineReplyReader&>> {
        if (byte() == wire::kAbsent) return std::nullopt;
        return read(*this);
    }

  private:
    const std::uint8_t* _take(std::size_t n);
    std::uint64_t _little(std::size_t n);
    std::size_t _length();

    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _position = 0;
};

// Decodes a whole reply: action 0 runs `decode` on the payload; action 1 is the engine's error
// sentence (EngineError) when the operation has one, otherwise a protocol fault; 2 a closed
// stream; 3 an internal fault (EngineFault); anything else a protocol fault.
template <typename Decode>
auto decodeEngineReply(const std::uint8_t* data, std::size_t size, bool hasErrorDecoder,
                       Decode decode) -> std::invoke_result_t<Decode, EngineReplyReader&> {
    EngineReplyReader reader(data, size);
    const std::uint8_t action = reader.byte();
    switch (action) {
        case wire::reply::success:
            return decode(reader);
        case wire::reply::error:
            if (!hasErrorDecoder) {
                throw EngineClientError(EngineClientError::Kind::protocol,
                                        QStringLiteral("The engine answered an error to an "
                                                       "operation that has none."));
            }
            throw EngineError(reader.text());
        case wire::reply::closed:
            throw EngineClientError(EngineClientError::Kind::closedStream,
                                    QStringLiteral("The engine closed the reply stream."));
        case wire::reply::fault:
            throw EngineFault(reader.text());
        default:
            throw EngineClientError(
                EngineClientError::Kind::protocol,
                QStringLiteral("The engine's reply has the unknown action %1.").arg(action));
    }
}

// ---------------------------------------------------------------------------------------------
// Values by form: the App's side of the declaration. A job argument is written by the client,
// which takes the reference that travels with the call.

template <typename R>
void putArgument(EngineArguments& arguments, wire::Record<R>,
                 const api::AppValue<wire::Record<R>>& value);

inline void putArgument(EngineArguments& arguments, wire::Byte, std::uint8_t value) {
    arguments.byte(value);
}
inline void putArgument(EngineArguments& arguments, wire::U64, std::uint64_t value) {
    arguments.u64(value);
}
inline void putArgument(EngineArguments& arguments, wire::Text, const QString& value) {
    arguments.text(value);
}
inline void putArgument(EngineArguments& arguments, wire::Optional<wire::Text>,
                        const std::optional<QString>& value) {
    arguments.optionalText(value);
}
template <typename R>
void putArgument(EngineArguments& arguments, wire::Record<R>,
                 const api::AppValue<wire::Record<R>>& value) {
    visitFields(value, [&arguments](auto form, const auto& field) {
        putArgument(arguments, form, field);
    });
}

template <typename T>
api::AppValue<wire::Optional<T>> takeResult(EngineReplyReader& reader, wire::Optional<T>);
template <typename R>
api::AppValue<wire::Record<R>> takeResult(EngineReplyReader& reader, wire::Record<R>);

inline void takeResult(EngineReplyReader&, wire::None) {}
inline std::uint8_t takeResult(EngineReplyReader& reader, wire::Byte) {
    return reader.byte();
}
inline bool takeResult(EngineReplyReader& reader, wire::Bool) {
    return reader.boolean();
}
inline std::uint32_t takeResult(EngineReplyReader& reader, wire::U32) {
    return reader.u32();
}
inline std::uint64_t takeResult(EngineReplyReader& reader, wire::U64) {
    return reader.u64();
}
inline QString takeResult(EngineReplyReader& reader, wire::Text) {
    return reader.text();
}
inline QByteArray takeResult(EngineReplyReader& reader, wire::Bytes) {
    return reader.bytes();
}
template <typename T>
api::AppValue<wire::Optional<T>> takeResult(EngineReplyReader& reader, wire::Optional<T>) {
    return reader.optional([](EngineReplyReader& r) { return takeResult(r, T{}); });
}
template <typename R>
api::AppValue<wire::Record<R>> takeResult(EngineReplyReader& reader, wire::Record<R>) {
    api::AppValue<wire::Record<R>> value;
    visitFields(value, [&reader](auto form, auto& field) { field = takeResult(reader, form); });
    return value;
}

}  // namespace montaro
