#include "proxysetting.h"

#include <QStringList>
#include <QUrl>

bool proxyFromSetting(const QString &text, QNetworkProxy *proxy)
{
    if (text.isEmpty()) {
        *proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        return true;
    }
    // Most settings read "host:port"; without a scheme QUrl would take the host for one.
    const QString address
        = text.contains(QLatin1String("://")) ? text : QStringLiteral("http://") + text;
    const QUrl url(address, QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    // Settings often name the proxy "https://host:port" and mean an HTTP proxy on that host and
    // port, which is how it is spoken to. A SOCKS proxy never answers as one, and port 0 reaches
    // no server.
    const QString scheme = url.scheme();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.port() == 0)
        return false;
    *proxy = QNetworkProxy(QNetworkProxy::HttpProxy, url.host(QUrl::FullyDecoded),
                           static_cast<quint16>(url.port(3128)), QString(), QString());
    return true;
}

QString proxySettingText(const QVariant &value)
{
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}
