// The app's one link to the uploader: follows its event stream, keeps the
// last status document and posts commands signed with the control token.
// The token goes only to a listener of this same user, and what comes back
// is bounded, so whoever else holds the port learns and costs nothing.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "events.h"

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

    // Another user of this computer listens on the uploader's address: the
    // app sends nothing there.
    bool heldByOther() const { return heldByOther_; }

    // POSTs body to "/v1/" + name; the reply is deleted later by Vellik.
    // Null when the address is held by another user and nothing was sent.
    QNetworkReply* command(const QString& name, const QJsonObject& body = {});

signals:
    // status() or heldByOther() changed.
    void changed();
    // The uploader refused a command (400 or more, except 409 "busy").
    void failed();

private:
    void listen();
    void read();
    void lost();
    QByteArray token() const;
    // False, with the state shown, when another user holds the address.
    bool ownListener();

    QNetworkAccessManager network_;
    QString address_;
    QUrl base_;
    QString stateFolder_;
    QPointer<QNetworkReply> stream_;
    EventReader events_;
    QJsonObject status_;
    QTimer retry_;
    bool heldByOther_ = false;
};

}  // namespace quillmere
