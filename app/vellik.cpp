#include "vellik.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <memory>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "listener.h"

namespace quillmere {

Vellik::Vellik(const QString& address, const QString& stateFolder, QObject* parent)
    : QObject(parent), network_(this), address_(address), base_("http://" + address, QUrl::TolerantMode), stateFolder_(stateFolder) {
    // The uploader is on this computer; a proxy from the environment must not
    // stand between the two.
    network_.setProxy(QNetworkProxy::NoProxy);
    retry_.setSingleShot(true);
    retry_.setInterval(2000);
    connect(&retry_, &QTimer::timeout, this, &Vellik::listen);
}

void Vellik::start() {
    listen();
}

bool Vellik::ownListener() {
    bool other = listenerHolder(address_) == Holder::other;
    if (other != heldByOther_) {
        heldByOther_ = other;
        if (other) status_ = QJsonObject();
        emit changed();
    }
    return !other;
}

void Vellik::listen() {
    if (!ownListener()) {
        retry_.start();
        return;
    }
    QNetworkRequest request(base_.resolved(QUrl("/v1/events")));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // With the token the stream counts as the app's own, even while others
    // hold every stream the uploader allows without one.
    if (QByteArray t = token(); !t.isEmpty()) request.setRawHeader("X-Vellik-Control", t);
    events_.clear();
    QNetworkReply* reply = network_.get(request);
    stream_ = reply;
    connect(reply, &QNetworkReply::readyRead, this, &Vellik::read);
    connect(reply, &QNetworkReply::finished, this, &Vellik::lost);
}

void Vellik::read() {
    if (!stream_) return;
    for (const QJsonObject& document : events_.feed(stream_->readAll())) {
        status_ = document;
        emit changed();
    }
    // An event that never ends is not the uploader's: drop the stream and start over.
    if (events_.overflowed()) stream_->abort();
}

void Vellik::lost() {
    if (auto* reply = qobject_cast<QNetworkReply*>(sender())) reply->deleteLater();
    if (!status_.isEmpty()) {
        status_ = QJsonObject();
        emit changed();
    }
    retry_.start();
}

QByteArray Vellik::token() const {
    // The uploader's state file: never read through a link, and a FIFO in
    // its place must not hold the window waiting for a writer.
    const QByteArray path = QFile::encodeName(QDir(stateFolder_).filePath("control-token"));
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    QFile file;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    return file.read(4096).trimmed();
}

QNetworkReply* Vellik::command(const QString& name, const QJsonObject& body) {
    if (!ownListener()) return nullptr;
    QNetworkRequest request(base_.resolved(QUrl("/v1/" + name)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("X-Vellik-Control", token());
    QNetworkReply* reply = network_.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // The answer's body is not used: it is read away, and one too large ends the reply.
    auto received = std::make_shared<AnswerBound>();
    connect(reply, &QNetworkReply::readyRead, this, [reply, received] {
        if (!received->add(reply->skip(reply->bytesAvailable()))) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (code >= 400 && code != 409) emit failed();
    });
    return reply;
}

}  // namespace quillmere
