#include "proxysetting.h"
#include "testfiles.h"

#include <QNetworkProxy>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The "proxy" value of an update.ini whose [update] group holds the line "proxy=<written>".
QString readAsUpdateIni(const QByteArray &written)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update.ini"));
    if (!writeFile(path, "[update]\nproxy=" + written + "\n"))
        return QStringLiteral("(not written)");
    QSettings settings(path, QSettings::IniFormat);
    return proxySettingText(settings.value(QStringLiteral("update/proxy")));
}

} // namespace

TEST(ProxySetting, TextsAsWrittenInUpdateIni)
{
    struct Case
    {
        const char *text;
        bool accepted;
        QNetworkProxy::ProxyType type; // when accepted
        const char *host;
        quint16 port;
        // What reading the line gives, and so what a refusal shows; null: the text itself.
        const char *read = nullptr;
    } cases[] = {
        {"", true, QNetworkProxy::NoProxy, "", 0},
        // Without a scheme, as most people write it.
        {"localhost:3128", true, QNetworkProxy::HttpProxy, "localhost", 3128},
        {"127.0.0.1:3128", true, QNetworkProxy::HttpProxy, "127.0.0.1", 3128},
        {"proxy.example", true, QNetworkProxy::HttpProxy, "proxy.example", 3128},
        {"proxy.example:8080", true, QNetworkProxy::HttpProxy, "proxy.example", 8080},
        {"http://proxy.example:8080", true, QNetworkProxy::HttpProxy, "proxy.example", 8080},
        {"http://proxy.example", true, QNetworkProxy::HttpProxy, "proxy.example", 3128},
        {"http://[::1]:8080", true, QNetworkProxy::HttpProxy, "::1", 8080},
        {"HTTP://proxy.example:8080", true, QNetworkProxy::HttpProxy, "proxy.example", 8080},
        {"Http://proxy.example", true, QNetworkProxy::HttpProxy, "proxy.example", 3128},
        // Written with https, still an HTTP proxy on that host and port.
        {"https://proxy.example:8443", true, QNetworkProxy::HttpProxy, "proxy.example", 8443},
        {"HTTPS://127.0.0.1:3129", true, QNetworkProxy::HttpProxy, "127.0.0.1", 3129},
        {"https://proxy.example", true, QNetworkProxy::HttpProxy, "proxy.example", 3128},
        {"https://u:pa,ss@[::1]:8443", true, QNetworkProxy::HttpProxy, "::1", 8443},
        {"https://:8443", false, QNetworkProxy::NoProxy, "", 0},
        {"https://proxy.example:0", false, QNetworkProxy::NoProxy, "", 0},
        // Credentials in the text are not used.
        {"user:secret@proxy.example:8080", true, QNetworkProxy::HttpProxy, "proxy.example", 8080},
        // A comma makes QSettings read a list; the value is still the one proxy written.
        {"http://u:pa,ss@127.0.0.1:3128", true, QNetworkProxy::HttpProxy, "127.0.0.1", 3128},
        {"u:pa,ss@proxy.example", true, QNetworkProxy::HttpProxy, "proxy.example", 3128},
        {"\"http://u:pa,ss@proxy.example:8080\"", true, QNetworkProxy::HttpProxy, "proxy.example",
         8080, "http://u:pa,ss@proxy.example:8080"},
        // No host at all, or no valid URL.
        {"http://:3128", false, QNetworkProxy::NoProxy, "", 0},
        {":3128", false, QNetworkProxy::NoProxy, "", 0},
        {"http://[proxy", false, QNetworkProxy::NoProxy, "", 0},
        {"://x", false, QNetworkProxy::NoProxy, "", 0},
        {"proxy.example:99999", false, QNetworkProxy::NoProxy, "", 0},
        // More than one proxy; QSettings drops the blanks around the commas.
        {"proxy.example:3128, proxy2.example:3128", false, QNetworkProxy::NoProxy, "", 0,
         "proxy.example:3128,proxy2.example:3128"},
        {"127.0.0.1:3128,127.0.0.2:3128", false, QNetworkProxy::NoProxy, "", 0},
        {"proxy.example, proxy2.example", false, QNetworkProxy::NoProxy, "", 0,
         "proxy.example,proxy2.example"},
        {"\"proxy.example:3128, proxy2.example:3128\"", false, QNetworkProxy::NoProxy, "", 0,
         "proxy.example:3128, proxy2.example:3128"},
        {"proxy.example:3128,", false, QNetworkProxy::NoProxy, "", 0},
        {",", false, QNetworkProxy::NoProxy, "", 0},
        // Another kind of proxy, which an HTTP proxy client cannot speak to.
        {"socks5://proxy.example:1080", false, QNetworkProxy::NoProxy, "", 0},
        {"SOCKS5://proxy.example:1080", false, QNetworkProxy::NoProxy, "", 0},
        {"socks4://proxy.example:1080", false, QNetworkProxy::NoProxy, "", 0},
        {"socks5h://proxy.example:1080", false, QNetworkProxy::NoProxy, "", 0},
        {"socks5://u:pa,ss@proxy.example:1080", false, QNetworkProxy::NoProxy, "", 0},
        // Any other scheme names an HTTP proxy on its host and port.
        {"ftp://proxy.example", true, QNetworkProxy::HttpProxy, "proxy.example", 3128},
        {"proxy://proxy.example:8080", true, QNetworkProxy::HttpProxy, "proxy.example", 8080},
        // Port 0 reaches nothing.
        {"proxy.example:0", false, QNetworkProxy::NoProxy, "", 0},
        {"http://proxy.example:0", false, QNetworkProxy::NoProxy, "", 0},
        {"http://[::1]:0", false, QNetworkProxy::NoProxy, "", 0},
        {"http://u:pa,ss@127.0.0.1:0", false, QNetworkProxy::NoProxy, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = readAsUpdateIni(QByteArray(c.text));
        EXPECT_EQ(text, QString::fromUtf8(c.read ? c.read : c.text));
        // A refused text must leave the caller's proxy alone.
        const QNetworkProxy before(QNetworkProxy::Socks5Proxy, QStringLiteral("before"), 1);
        QNetworkProxy proxy = before;
        ASSERT_EQ(proxyFromSetting(text, &proxy), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(proxy, before);
            continue;
        }
        EXPECT_EQ(proxy.type(), c.type);
        EXPECT_EQ(proxy.hostName(), QString::fromUtf8(c.host));
        EXPECT_EQ(proxy.port(), c.port);
        EXPECT_TRUE(proxy.user().isEmpty());
        EXPECT_TRUE(proxy.password().isEmpty());
    }
}
