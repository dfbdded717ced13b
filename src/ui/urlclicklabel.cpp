#include "ui/urlclicklabel.h"

#include "session/banner.h"

#include <QDebug>
#include <QDesktopServices>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget *parent) : QLabel(parent) {}

void UrlClickLabel::mousePressEvent(QMouseEvent *)
{
    if (m_Url.isEmpty())
        return;
    const QUrl url(m_Url);
    // The banner's page comes from the network: only a web page is ever opened.
    if (!Banner::isWebUrl(url)) {
        qDebug() << "Not opening" << m_Url;
        return;
    }
    QDesktopServices::openUrl(url);
}
