// The app's one link to the uploader: follows its event stream, keeps the
// last status document and posts commands signed with the control token.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkReply;

namespace quillmere {

class Vellik : public QObject {
    Q_OBJECT
public:
    Vellik(const QString& address, const QString& stateFolder, QObject* parent = nullptr);

    // Opens the event stream; called once.
    void start();

    // The last status document; empty while the uploader is not reached.
    const QJsonObject& status() const { return status_; }

    // POSTs body to "/v1/" + name; the reply is deleted later by Vellik.
    QNetworkReply* command(const QString& name, const QJsonObject& body = {});

signals:
    // status() was replaced or emptied.
    void changed();
    // The uploader refused a command (400 or more, except 409 "busy").
    void failed();

private:
    void listen();
    void read();
    void lost();
    QByteArray token() const;

    QNetworkAccessManager network_;
    QUrl base_;
    QString stateFolder_;
    QPointer<QNetworkReply> stream_;
    QByteArray buffer_;
    QJsonObject status_;
    QTimer retry_;
};

}  // namespace quillmere
