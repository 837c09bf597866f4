#pragma once

#include <QException>
#include <QString>
#include <nlohmann/json.hpp>
#include <string>

#include <QCoro/QCoroTask>

namespace montaro {

inline constexpr const char* kWorkspaceChannelName = "vn.larnik.montaro/workspace";

// The host answered the call with a failure of its own (it could not do what was asked).
class ChannelPlatformFailure : public QException {
  public:
    ChannelPlatformFailure(QString code, QString message = {})
        : _code(std::move(code)), _message(std::move(message)), _what(_code.toStdString()) {}

    const QString& code() const { return _code; }
    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }
    void raise() const override { throw *this; }
    ChannelPlatformFailure* clone() const override { return new ChannelPlatformFailure(*this); }

  private:
    QString _code;
    QString _message;
    std::string _what;
};

// The host does not implement the method at all.
class ChannelNotImplemented : public QException {
  public:
    explicit ChannelNotImplemented(QString method)
        : _method(std::move(method)), _what(_method.toStdString()) {}

    const QString& method() const { return _method; }
    const char* what() const noexcept override { return _what.c_str(); }
    void raise() const override { throw *this; }
    ChannelNotImplemented* clone() const override { return new ChannelNotImplemented(*this); }

  private:
    QString _method;
    std::string _what;
};

// The named method channel to the host. Arguments and answers are plain values (null, bool,
// numbers, text, lists, maps); null is the answer "none".
class WorkspaceChannel {
  public:
    virtual ~WorkspaceChannel() = default;
    virtual QCoro::Task<nlohmann::ordered_json> invoke(QString method,
                                                       nlohmann::ordered_json arguments) = 0;
};

}  // namespace montaro
