/*
 * Runs TestHttpServer through a real QNetworkAccessManager, so that the other tests can rely on
 * it. The cases cover file serving, canned replies and status codes, reply sequences, cut and
 * stalled connections, proxy-form requests, ending connections on destruction, and endless bodies.
 * The fetch helper issues one GET, waits for it to finish and copies out everything a check might
 * need. The fixture gives each test its own server and manager, so request counts start at zero.
 */
#include "testfiles.h"
#include "testhttpserver.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Holds the outcome of one fetch; finished stays false when the wait timed out, and the other
// fields then hold whatever the reply had so far.
struct Fetched
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QByteArray location;
    bool finished = false;
};

// Waits up to timeoutMs for finished, then reads error, status, body and Location even after a
// timeout; the unique_ptr deletes the reply on return.
Fetched fetch(QNetworkAccessManager &manager, const QUrl &url, int timeoutMs = 10000)
{
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    Fetched result;
    result.finished = done.wait(timeoutMs);
    result.error = reply->error();
    // The status is 0 when no HTTP status line arrived, for example after a connection failure.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.location = reply->rawHeader("Location");
    return result;
}

class TestHttpServerSelfTest : public ::testing::Test
{
protected:
    TestHttpServer server;
    QNetworkAccessManager manager;
};

} // namespace

TEST_F(TestHttpServerSelfTest, ServesFilesCannedRepliesAndStatusCodes)
{
    QTemporaryDir root;
    ASSERT_TRUE(writeFile(root.path() + QStringLiteral("/sub/a.bin"), "file content"));
    server.setFileRoot(root.path());
    server.setReply(QStringLiteral("/canned"), TestHttpServer::Reply::ok("canned"));
    server.setReply(QStringLiteral("/missing"), TestHttpServer::Reply::withStatus(404, "nope"));
    server.setReply(QStringLiteral("/moved"), TestHttpServer::Reply::redirect("/sub/a.bin"));

    // The query string must not stop the file lookup, but it stays in the recorded target, as the
    // last check of this test shows.
    Fetched got = fetch(manager, server.url(QStringLiteral("/sub/a.bin?x=1")));
    EXPECT_EQ(got.error, QNetworkReply::NoError);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, QByteArray("file content"));

    got = fetch(manager, server.url(QStringLiteral("/canned")));
    EXPECT_EQ(got.body, QByteArray("canned"));

    got = fetch(manager, server.url(QStringLiteral("/missing")));
    EXPECT_EQ(got.error, QNetworkReply::ContentNotFoundError);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, QByteArray("nope"));

    // A path under the file root with no file behind it and no canned reply gives 404.
    got = fetch(manager, server.url(QStringLiteral("/sub/none")));
    EXPECT_EQ(got.status, 404);

    // The manual redirect policy makes the 302 and its Location header visible instead of being
    // followed, so /sub/a.bin is fetched only once.
    QNetworkRequest manual(server.url(QStringLiteral("/moved")));
    manual.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                        QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(manager.get(manual));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    EXPECT_EQ(reply->rawHeader("Location"), QByteArray("/sub/a.bin"));

    EXPECT_EQ(server.requestCount(QStringLiteral("/sub/a.bin")), 1);
    EXPECT_EQ(server.requestCount(QStringLiteral("/moved")), 1);
    // Five requests: a.bin, canned, missing, none and moved.
    EXPECT_EQ(server.totalRequestCount(), 5);
    EXPECT_EQ(server.requests().at(0).target, QByteArray("/sub/a.bin?x=1"));
}

TEST_F(TestHttpServerSelfTest, ReplySequencesFailuresDelaysAndChunks)
{
    // The first reply cuts the connection after 100 of 5000 bytes. The second waits 20 ms and then
    // sends 1000-byte chunks 5 ms apart, which is five chunks.
    const QByteArray body(5000, 'z');
    TestHttpServer::Reply closed = TestHttpServer::Reply::ok(body);
    closed.behaviour = TestHttpServer::CloseAfter;
    closed.cutAfter = 100;
    TestHttpServer::Reply slow = TestHttpServer::Reply::ok(body);
    slow.delayMs = 20;
    slow.chunkSize = 1000;
    slow.chunkIntervalMs = 5;
    server.setReplies(QStringLiteral("/f"), {closed, slow});

    Fetched got = fetch(manager, server.url(QStringLiteral("/f")));
    EXPECT_NE(got.error, QNetworkReply::NoError);
    EXPECT_LT(got.body.size(), body.size());
    // The third request expects the full body too, so once the sequence runs out, its last reply
    // answers further requests.
    for (int i = 0; i < 2; ++i) {
        got = fetch(manager, server.url(QStringLiteral("/f")));
        EXPECT_EQ(got.error, QNetworkReply::NoError);
        EXPECT_EQ(got.body, body);
    }
    EXPECT_EQ(server.requestCount(QStringLiteral("/f")), 3);
}

TEST_F(TestHttpServerSelfTest, StalledRepliesHoldUntilAborted)
{
    TestHttpServer::Reply stall = TestHttpServer::Reply::ok(QByteArray(1000, 'q'));
    stall.behaviour = TestHttpServer::StallAfter;
    stall.cutAfter = 10;
    server.setReply(QStringLiteral("/s"), stall);
    std::unique_ptr<QNetworkReply> reply(
        manager.get(QNetworkRequest(server.url(QStringLiteral("/s")))));
    QSignalSpy progress(reply.get(), &QNetworkReply::readyRead);
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    // The first 10 bytes arrive, then nothing more: within 200 ms the reply must not finish, and
    // only abortConnections ends it.
    ASSERT_TRUE(progress.wait(10000));
    EXPECT_FALSE(done.wait(200));
    EXPECT_EQ(reply->bytesAvailable(), 10);
    server.abortConnections();
    ASSERT_TRUE(done.wait(10000));
    // Qt does not always flag a reset connection as an error; the short body tells.
    EXPECT_EQ(reply->readAll().size(), 10);
}

TEST_F(TestHttpServerSelfTest, ActsAsAnHttpProxy)
{
    server.setReply(QStringLiteral("/via/proxy"), TestHttpServer::Reply::ok("proxied"));
    // Every request goes to the server as an HTTP proxy, so the host in the URL is never resolved.
    manager.setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), server.port()));
    const Fetched got
        = fetch(manager, QUrl(QStringLiteral("http://images.example.invalid/via/proxy")));
    EXPECT_EQ(got.body, QByteArray("proxied"));
    ASSERT_EQ(server.totalRequestCount(), 1);
    // The request arrived in proxy form, with the absolute URL's host carried in the Host header.
    EXPECT_TRUE(server.requests().at(0).proxyForm);
    EXPECT_EQ(server.requests().at(0).headers.value("host"), QByteArray("images.example.invalid"));
}

TEST(TestHttpServerSelfTestTeardown, DestroyingTheServerEndsOpenConnections)
{
    QNetworkAccessManager manager;
    auto server = std::make_unique<TestHttpServer>();
    // NeverAnswer holds the request open, so only the server's destruction can end the reply.
    TestHttpServer::Reply silent;
    silent.behaviour = TestHttpServer::NeverAnswer;
    server->setDefaultReply(silent);
    std::unique_ptr<QNetworkReply> reply(
        manager.get(QNetworkRequest(server->url(QStringLiteral("/x")))));
    QSignalSpy received(server.get(), &TestHttpServer::requestReceived);
    ASSERT_TRUE(received.wait(10000));
    server.reset();
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    ASSERT_TRUE(done.wait(10000));
    EXPECT_NE(reply->error(), QNetworkReply::NoError);
}

TEST_F(TestHttpServerSelfTest, EndlessBodiesAndAnnouncedLengths)
{
    // The body repeats "abc" up to 200000 bytes, with no Content-Length. 200000 = 3 × 66666 + 2,
    // so the bytes at 199998 and 199999 are "ab".
    TestHttpServer::Reply flood = TestHttpServer::Reply::endless("abc", 200000);
    flood.chunkSize = 7000;
    server.setReply(QStringLiteral("/flood"), flood);
    std::unique_ptr<QNetworkReply> reply(
        manager.get(QNetworkRequest(server.url(QStringLiteral("/flood")))));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    ASSERT_TRUE(done.wait(10000));
    EXPECT_FALSE(reply->header(QNetworkRequest::ContentLengthHeader).isValid());
    const QByteArray body = reply->readAll();
    ASSERT_EQ(body.size(), 200000);
    EXPECT_TRUE(body.startsWith("abcabc"));
    EXPECT_EQ(body.mid(199998), QByteArray("ab"));

    TestHttpServer::Reply huge = TestHttpServer::Reply::ok("short");
    // The announced length is far above the 5 bytes sent before the close; the check only needs
    // the header to be read back exactly as a long long.
    huge.announcedLength = 1000000000000000LL;
    huge.behaviour = TestHttpServer::CloseAfter;
    huge.cutAfter = 5;
    server.setReply(QStringLiteral("/huge"), huge);
    reply.reset(manager.get(QNetworkRequest(server.url(QStringLiteral("/huge")))));
    QSignalSpy hugeDone(reply.get(), &QNetworkReply::finished);
    ASSERT_TRUE(hugeDone.wait(10000));
    EXPECT_EQ(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 1000000000000000LL);
}
