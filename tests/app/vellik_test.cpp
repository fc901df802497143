// The uploader connection against a small real HTTP server on 127.0.0.1:
// event-stream parsing, the lost stream, and commands with the token.
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

#include "foreign_listener.h"
#include "stream_server.h"
#include "vellik.h"

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// QJsonDocument::object() gives an empty object for input that is not a JSON object, so an empty
// result here compares equal to an empty status.
QJsonObject object(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

}  // namespace

// Each slot builds its own server or listener and its own Vellik, so no connection or retry timer
// carries over from one test into the next.
class VellikTest : public QObject {
    Q_OBJECT

private slots:
    void status_arrives() {
        Server server;
        Vellik vellik(server.address(), "");
        QSignalSpy changed(&vellik, &Vellik::changed);
        QVERIFY(vellik.status().isEmpty());
        vellik.start();
        // Waiting until the server holds the stream connection keeps the event from being sent
        // before there is a connection to carry it.
        QTRY_VERIFY(server.stream);
        QCOMPARE(server.requests.first().method, "GET");
        // The stream request must go out without an origin header, and here without a control
        // header, because no token folder was given.
        QVERIFY(!server.requests.first().headers.contains("origin"));
        QVERIFY(!server.requests.first().headers.contains("x-vellik-control"));
        QCOMPARE(server.requests.first().headers.value("host"), server.address().toUtf8());

        server.send("event: status\ndata: {\"version\":\"1.7.7\",\"key\":null}\n\n");
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(vellik.status(), object(R"({"version":"1.7.7","key":null})"));
    }

    // Whole stream contents and the status documents they deliver, in order.
    void stream_blocks_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("documents");
        // Each data line in a block is parsed as its own document, so one block with two lines
        // yields two changes, in order.
        QTest::newRow("two data lines in one block")
            << QByteArray("event: status\ndata: {\"n\":1}\ndata: {\"n\":2}\n\n") << QStringList{"1", "2"};
        QTest::newRow("two blocks at once")
            << QByteArray("data: {\"n\":1}\n\ndata: {\"n\":2}\n\n") << QStringList{"1", "2"};
        // Only "data: " with its space is read, so this line yields nothing.
        QTest::newRow("data without a space") << QByteArray("data:{\"n\":1}\n\n") << QStringList{};
        // Only two bare newlines end a block, so with "\r\n\r\n" the block stays open and nothing
        // is delivered.
        QTest::newRow("carriage returns never end a block")
            << QByteArray("data: {\"n\":1}\r\n\r\n") << QStringList{};
        // Only a non-empty JSON object becomes the status: the array, the empty object and the
        // unfinished object change nothing, which leaves just 3.
        QTest::newRow("array, empty object, broken json ignored")
            << QByteArray("data: [1]\ndata: {}\ndata: {\"n\":\ndata: {\"n\":3}\n\n") << QStringList{"3"};
        // Without the blank line the block is held back rather than delivered early.
        QTest::newRow("block not yet ended") << QByteArray("data: {\"n\":1}\n") << QStringList{};
        QTest::newRow("other lines ignored")
            << QByteArray(": comment\nid: 4\ndata: {\"n\":4}\nretry: 10\n\n") << QStringList{"4"};
    }
    void stream_blocks() {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, documents);
        Server server;
        Vellik vellik(server.address(), "");
        QStringList seen;
        // Each changed signal appends the current n, so seen lists the delivered documents in
        // arrival order; a status without n would show as 0.
        connect(&vellik, &Vellik::changed, this,
                [&] { seen << QString::number(vellik.status().value("n").toInt()); });
        vellik.start();
        QTRY_VERIFY(server.stream);
        server.send(bytes);
        // When nothing may arrive there is no count to wait for, so a fixed 200 ms gives a wrong
        // delivery time to show; otherwise, 50 ms past the expected count catches any extra
        // document.
        if (documents.isEmpty()) {
            QTest::qWait(200);
        } else {
            QTRY_COMPARE(seen.size(), documents.size());
            QTest::qWait(50);
        }
        QCOMPARE(seen, documents);
    }

    void split_reads() {
        Server server;
        Vellik vellik(server.address(), "");
        QSignalSpy changed(&vellik, &Vellik::changed);
        vellik.start();
        QTRY_VERIFY(server.stream);
        // The pieces split a key in the middle and then give the first newline alone; no change
        // may show after any of them, so partial lines and a half-ended block must be buffered
        // across reads.
        for (const char* piece : {"data: {\"ver", "sion\":\"1.7.7\"}", "\n"}) {
            server.send(piece);
            QTest::qWait(50);
            QCOMPARE(changed.count(), 0);
        }
        // Only this second newline closes the block.
        server.send("\n");
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(vellik.status().value("version").toString(), "1.7.7");
    }

    // The status empties as soon as the stream ends; the next attempt
    // follows two seconds later.
    void lost_stream_empties_then_retries() {
        Server server;
        Vellik vellik(server.address(), "");
        QSignalSpy changed(&vellik, &Vellik::changed);
        vellik.start();
        QTRY_VERIFY(server.stream);
        server.send("data: {\"n\":1}\n\n");
        QTRY_COMPARE(changed.count(), 1);

        // The clock starts before the stream ends, so both bounds measure from the loss: the empty
        // status must come within 1500 ms, and the next request no sooner than 1900 ms, which is
        // the two-second retry less 100 ms of slack.
        QElapsedTimer clock;
        clock.start();
        server.endStream();
        QTRY_COMPARE(changed.count(), 2);
        QVERIFY(vellik.status().isEmpty());
        QVERIFY(clock.elapsed() < 1500);
        // Still one request here, so the reconnect is not immediate.
        QCOMPARE(server.requests.size(), 1);

        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 2, 5000);
        QVERIFY(clock.elapsed() >= 1900);
        // The second stream delivers documents just as the first did.
        server.send("data: {\"n\":2}\n\n");
        QTRY_COMPARE(changed.count(), 3);
        QCOMPARE(vellik.status().value("n").toInt(), 2);
    }

    void no_uploader_keeps_trying() {
        // Listening and then closing yields a local port with nobody on it, so the connection is
        // refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        QString address = QString("127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        Vellik vellik(address, "");
        QSignalSpy changed(&vellik, &Vellik::changed);
        vellik.start();
        QTest::qWait(300);
        // Nothing to empty: no change is reported.
        QCOMPARE(changed.count(), 0);
        QVERIFY(vellik.status().isEmpty());
    }

    // Another user listening on the uploader's address hears nothing: no
    // stream, no command, no token. Once the port is this user's again the
    // stream follows, with the token.
    void another_users_listener_hears_nothing() {
        if (!canRunAsOther()) QSKIP("needs root, setpriv and python3");
        ForeignListener other(0);
        QVERIFY(other.port() > 0);
        QString address = QString("127.0.0.1:%1").arg(other.port());
        QTemporaryDir state;
        QFile token(state.filePath("control-token"));
        QVERIFY(token.open(QIODevice::WriteOnly));
        // Sixty-four 'a' characters and a newline; the header check below expects exactly the 64
        // characters, so the newline must be dropped when the token is read.
        token.write(QByteArray(64, 'a') + "\n");
        token.close();

        Vellik vellik(address, state.path());
        QSignalSpy changed(&vellik, &Vellik::changed);
        QSignalSpy failures(&vellik, &Vellik::failed);
        vellik.start();
        // No wait comes before these checks, so start itself finds the address held by another
        // user and reports that with one change.
        QVERIFY(vellik.heldByOther());
        QCOMPARE(changed.count(), 1);
        // Both commands return no reply at all, so nothing reaches the other user's listener.
        QCOMPARE(vellik.command("send"), nullptr);
        QCOMPARE(vellik.command("settings", object(R"({"paused":true})")), nullptr);
        QTest::qWait(2500);  // past one retry of the stream
        QVERIFY(vellik.heldByOther());
        // An empty receipt means not even the stream request reached the other listener.
        QCOMPARE(other.received(), QByteArray());
        // A port held by another user is not reported as a failure.
        QCOMPARE(failures.count(), 0);

        other.stop();
        QTcpServer own;
        QVERIFY(own.listen(QHostAddress::LocalHost, static_cast<quint16>(address.section(':', 1).toInt())));
        QTRY_VERIFY_WITH_TIMEOUT(own.hasPendingConnections(), 5000);
        QVERIFY(!vellik.heldByOther());
        QTcpSocket* socket = own.nextPendingConnection();
        // This waits until the whole request head, ended by a blank line, has arrived.
        QTRY_VERIFY(socket->bytesAvailable() > 0 && socket->peek(4096).contains("\r\n\r\n"));
        // Lowercasing lets the header name match whatever its case; the all-'a' token is unchanged
        // by it.
        QByteArray head = socket->readAll().toLower();
        QVERIFY(head.startsWith("get /v1/events "));
        QVERIFY(head.contains("x-vellik-control: " + QByteArray(64, 'a')));
    }

    // An event or a command's answer that grows without end is cut off at
    // the bound, and the memory it took is given back.
    void endless_messages_are_cut_off() {
        Server server;
        Vellik vellik(server.address(), "");
        vellik.start();
        QTRY_VERIFY(server.stream);
        // The QPointer nulls itself if the socket object is destroyed, so the loop and the wait
        // below never touch a deleted socket.
        QPointer<QTcpSocket> first = server.stream;
        QByteArray chunk(64 * 1024, 'x');
        // This opens a string value that is never closed, so the block can never end and only the
        // bound can stop it.
        server.send("data: {\"n\":\"");
        // At most 40 chunks of 64 KiB, 2.5 MiB in all, stopping early once the connection drops;
        // the 5 ms pause lets the event loop move the bytes.
        for (int i = 0; i < 40 && first && first->state() == QAbstractSocket::ConnectedState; ++i) {
            first->write(chunk);
            first->flush();
            QTest::qWait(5);
        }
        // The app closed that stream and, two seconds on, opens the next.
        QTRY_VERIFY_WITH_TIMEOUT(!first || first->state() != QAbstractSocket::ConnectedState, 5000);
        // A different socket here means a new connection, not the old one kept open.
        QTRY_VERIFY_WITH_TIMEOUT(server.stream && server.stream != first, 5000);
        server.send("data: {\"n\":5}\n\n");
        // An n of 5 from the new stream shows it is parsed from a fresh start, not behind the
        // cut-off bytes.
        QTRY_COMPARE(vellik.status().value("n").toInt(), 5);
    }

    void command_carries_the_token() {
        Server server;
        QTemporaryDir state;
        QFile token(state.filePath("control-token"));
        QVERIFY(token.open(QIODevice::WriteOnly));
        token.write(QByteArray(64, 'a') + "\n");
        token.close();

        // There is no start call: a command goes out without the event stream running, which is
        // why exactly one request is seen below.
        Vellik vellik(server.address(), state.path());
        // The body is written with a space but must arrive compact, so the object is serialised
        // again rather than passed on as text.
        QNetworkReply* reply = vellik.command("settings", object(R"({"paused": true})"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(server.requests.size(), 1);
        const Request& request = server.requests.first();
        QCOMPARE(request.method, "POST");
        QCOMPARE(request.path, "/v1/settings");
        QCOMPARE(request.body, R"({"paused":true})");
        QCOMPARE(request.headers.value("content-type"), "application/json");
        // The header carries the token without its trailing newline.
        QCOMPARE(request.headers.value("x-vellik-control"), QByteArray(64, 'a'));
        QCOMPARE(request.headers.value("host"), server.address().toUtf8());
        QVERIFY(!request.headers.contains("origin"));

        // A restarted uploader's new token is used by the very next command.
        QVERIFY(token.open(QIODevice::WriteOnly | QIODevice::Truncate));
        token.write(QByteArray(64, 'b') + "\n");
        token.close();
        // A command given no object sends "{}" as its body.
        QSignalSpy second(vellik.command("send"), &QNetworkReply::finished);
        QVERIFY(second.wait(5000));
        QCOMPARE(server.requests.last().headers.value("x-vellik-control"), QByteArray(64, 'b'));
        QCOMPARE(server.requests.last().body, "{}");

        // What is not a plain file in the token's place is not read: a link
        // (to a token of someone else's choosing), or a FIFO, which must not
        // hold the window waiting for a writer.
        QFile other(state.filePath("elsewhere"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write(QByteArray(64, 'c') + "\n");
        other.close();
        QVERIFY(QFile::remove(token.fileName()));
        // The token's path is now a link to a plain file of 'c' characters; the header must go out
        // empty, not with those characters.
        QVERIFY(QFile::link(other.fileName(), token.fileName()));
        QSignalSpy linked(vellik.command("send"), &QNetworkReply::finished);
        QVERIFY(linked.wait(5000));
        QVERIFY(server.requests.last().headers.value("x-vellik-control").isEmpty());

        QVERIFY(QFile::remove(token.fileName()));
        // The FIFO has no writer; the reply finishing within five seconds shows that reading the
        // token does not block on it.
        QVERIFY(::mkfifo(QFile::encodeName(token.fileName()).constData(), 0600) == 0);
        QSignalSpy fifo(vellik.command("send"), &QNetworkReply::finished);
        QVERIFY(fifo.wait(5000));
        QVERIFY(server.requests.last().headers.value("x-vellik-control").isEmpty());
    }

    void refusals_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("failed");
        // The 2xx answers and 409 are not failures; every other code here raises failed exactly
        // once.
        QTest::newRow("accepted") << 202 << false;
        QTest::newRow("ok") << 200 << false;
        QTest::newRow("busy") << 409 << false;
        QTest::newRow("malformed") << 400 << true;
        QTest::newRow("wrong token") << 403 << true;
        QTest::newRow("unknown") << 404 << true;
        QTest::newRow("internal") << 500 << true;
    }
    void refusals() {
        QFETCH(int, code);
        QFETCH(bool, failed);
        Server server;
        server.answer = code;
        // A state folder that does not exist means there is no token file to read.
        Vellik vellik(server.address(), "/nonexistent");
        QSignalSpy failures(&vellik, &Vellik::failed);
        QSignalSpy finished(vellik.command("addon"), &QNetworkReply::finished);
        QVERIFY(finished.wait(5000));
        // Without a token file the header goes out without a usable value.
        QVERIFY(server.requests.first().headers.value("x-vellik-control").isEmpty());
        // The 10 ms wait lets a failed signal that comes after finished be delivered before the
        // count is taken.
        QTest::qWait(10);
        QCOMPARE(failures.count(), failed ? 1 : 0);
    }

    void command_without_uploader_is_not_a_refusal() {
        // The same closed-port step as above: the refused connection still finishes the reply, but
        // it is no refusal by an uploader, so failed stays silent.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        QString address = QString("127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        Vellik vellik(address, "");
        QSignalSpy failures(&vellik, &Vellik::failed);
        QSignalSpy finished(vellik.command("send"), &QNetworkReply::finished);
        QVERIFY(finished.wait(5000));
        QTest::qWait(10);
        QCOMPARE(failures.count(), 0);
    }
};

// A QCoreApplication is enough, since no widgets are built.
QTEST_GUILESS_MAIN(VellikTest)
#include "vellik_test.moc"
