#pragma once

#include <QException>
#include <QString>
#include <string>

namespace montaro {

// An internal fault inside the engine (a bug on its side, not a user error). It is never a
// MediaFailure: the screens show their own generic sentence for it.
class EngineFault : public QException {
  public:
    explicit EngineFault(QString message)
        : _message(std::move(message)), _utf8(_message.toStdString()) {}

    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _utf8.c_str(); }
    void raise() const override { throw *this; }
    EngineFault* clone() const override { return new EngineFault(*this); }

  private:
    QString _message;
    std::string _utf8;
};

// An operation's own error: one of the engine's fixed sentences. The facade turns it into a
// MediaFailure carrying the same text.
class EngineError : public QException {
  public:
    explicit EngineError(QString text) : _text(std::move(text)), _utf8(_text.toStdString()) {}

    const QString& text() const { return _text; }
    const char* what() const noexcept override { return _utf8.c_str(); }
    void raise() const override { throw *this; }
    EngineError* clone() const override { return new EngineError(*this); }

  private:
    QString _text;
    std::string _utf8;
};

// The client's own failures: used out of order, a library that lacks an entry point, or a
// reply it cannot read. None of their texts is shown to the user.
class EngineClientError : public QException {
  public:
    enum class Kind {
        state,         // not initialised, initialised twice, interface value differs
        argument,      // an entry point is missing from the library
        closedStream,  // the reply said the stream was closed
        protocol,      // a reply that breaks the byte forms
    };

    EngineClientError(Kind kind, QString message)
        : _kind(kind), _message(std::move(message)), _utf8(_message.toStdString()) {}

    Kind kind() const { return _kind; }
    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _utf8.c_str(); }
    void raise() const override { throw *this; }
    EngineClientError* clone() const override { return new EngineClientError(*this); }

  private:
    Kind _kind;
    QString _message;
    std::string _utf8;
};

}  // namespace montaro
