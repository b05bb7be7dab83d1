// The "proxy" line of update.ini as the user writes it, read by the updater itself: the test
// server stands in for the proxy, and the servers' names resolve nowhere, so only a request sent
// through the proxy is answered.
#include "configuration.h"
#include "mainwindow.h"
#include "modalboxcloser.h"
#include "test_updateengine_support.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "updatechecker.h"
#include "updateengine.h"
#include "updatertestenv.h"
#include "updateserverclient.h"
#include "updateversions.h"
#include "versionreplytestdata.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>

#include <memory>

namespace {

const QString kQueryPath = QStringLiteral("/qvx-client-2");

class UpdateIniProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearPendingQuit();
        registerUpdateVersionsMetaType();
        ASSERT_TRUE(proxy.isListening());
        m_savedUrl = g_updateServerUrl;
        g_updateServerUrl = "http://versions.example.invalid/qvx-client-2";
        proxy.setReply(kQueryPath,
                       TestHttpServer::Reply::ok(versionReply({{"stable", 700, "7.0.0"}})));
        proxy.setReply(QStringLiteral("/file"), TestHttpServer::Reply::ok("payload"));
    }

    void TearDown() override { g_updateServerUrl = m_savedUrl; }

    // update.ini of the shared-support folder with "proxy=" and value as the user wrote it;
    // %1 in value stands for the proxy's port.
    QByteArray writeProxyLine(const char *value)
    {
        const QByteArray written
            = QByteArray(value).replace("%1", QByteArray::number(proxy.port()));
        EXPECT_TRUE(writeFile(env.sharedSupport() + QStringLiteral("/update.ini"),
                              "[update]\nproxy=" + written + "\n"));
        return written;
    }

    void expectEveryRequestThroughTheProxy(const char *value);

    UpdaterTestEnv env;
    TestHttpServer proxy;
    FakeRootFactory factory;

private:
    std::string m_savedUrl;
};

} // namespace

// The version query and the update's own downloads, with value as the "proxy" line, both reach
// the test server as a proxy, and nothing else does.
void UpdateIniProxyTest::expectEveryRequestThroughTheProxy(const char *value)
{
    const QByteArray written = writeProxyLine(value);
    Configuration config;
    UpdateEngine engine(&config, nullptr);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    EXPECT_EQ(config.proxy, QString::fromUtf8(written));

    // The version query.
    ModalBoxCloser closer;
    QSignalSpy ready(&config, &Configuration::ready);
    ASSERT_TRUE(config.parseCommandLineOptions({QStringLiteral("update")}));
    ASSERT_TRUE(ready.wait(10000));
    EXPECT_EQ(config.versionNr, 700);
    EXPECT_TRUE(closer.boxes().isEmpty());

    // The update's own downloads.
    QNetworkAccessManager *manager = engine.findChild<QNetworkAccessManager *>();
    ASSERT_TRUE(manager);
    std::unique_ptr<QNetworkReply> reply(
        manager->get(QNetworkRequest(QUrl(QStringLiteral("http://images.example.invalid/file")))));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(reply->readAll(), QByteArray("payload"));
    EXPECT_EQ(fatal.count(), 0);

    const QList<TestHttpServer::Request> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.at(0).target, QByteArray("http://versions.example.invalid/qvx-client-2"));
    EXPECT_EQ(requests.at(1).target, QByteArray("http://images.example.invalid/file"));
    for (const TestHttpServer::Request &request : requests) {
        SCOPED_TRACE(request.target.toStdString());
        EXPECT_TRUE(request.proxyForm);
        // User name and password are not used.
        EXPECT_FALSE(request.headers.contains("proxy-authorization"));
    }
}

// A comma in the password makes QSettings read a list, whose text was once empty: every request
// then went past the proxy.
TEST_F(UpdateIniProxyTest, PasswordWithACommaStillGoesThroughTheProxy)
{
    expectEveryRequestThroughTheProxy("http://u:pa,ss@127.0.0.1:%1");
}

// A line that names the proxy with https means an HTTP proxy on that host and port.
TEST_F(UpdateIniProxyTest, HttpsSchemeIsAnHttpProxyOnItsHostAndPort)
{
    expectEveryRequestThroughTheProxy("https://127.0.0.1:%1");
}

// Each of these once reached the test server as a plain HTTP proxy, or went past it: now the
// run ends on the window's error box with code 2 and asks nobody.
TEST_F(UpdateIniProxyTest, RefusedValuesEndTheRunWithTwoAndAskNoServer)
{
    struct Case
    {
        const char *written; // %1: the proxy's port
        const char *shown; // null: as written
    } cases[] = {
        {"127.0.0.1:%1, 127.0.0.1:%1", "127.0.0.1:%1,127.0.0.1:%1"},
        {"http://127.0.0.1:%1,http://127.0.0.1:%1", nullptr},
        {"socks5://127.0.0.1:%1", nullptr},
        {"http://127.0.0.1:0", nullptr},
        {"http://u:pa,ss@127.0.0.1:0", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        const QByteArray written = writeProxyLine(c.written);
        const QString shown = c.shown
            ? QString::fromUtf8(QByteArray(c.shown).replace("%1", QByteArray::number(proxy.port())))
            : QString::fromUtf8(written);
        ModalBoxCloser closer;
        auto config = std::make_unique<Configuration>();
        auto window = std::make_unique<MainWindow>(config.get());
        ASSERT_TRUE(config->parseCommandLineOptions({QStringLiteral("update")}));
        EXPECT_FALSE(config->initialised);
        EXPECT_EQ(config->findChild<UpdateChecker *>(), nullptr);
        window->show();
        EXPECT_EQ(exitCodeOf([]() {}), 2);
        ASSERT_EQ(closer.boxes().size(), 1);
        EXPECT_EQ(closer.boxes().at(0).text,
                  QStringLiteral("'%1' is an invalid proxy specification").arg(shown));
        EXPECT_EQ(proxy.totalRequestCount(), 0);
        EXPECT_EQ(factory.created, 0);
    }
}
