// A press on the logo or the banner opens its page, and only when that is a web page.
#include "qtprint.h"
#include "ui/urlclicklabel.h"

#include <QDesktopServices>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

// Stands in for the desktop's URL handler.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Every URL the handler received, in order; it is cleared before each case, so a count of one
    // means this very click opened its page.
    QList<QUrl> m_Opened;
public slots:
    void open(const QUrl &url) { m_Opened << url; }
};

} // namespace

TEST(UrlClickLabelTest, OpensOnlyWebPages)
{
    UrlRecorder recorder;
    // Handlers sit on the refused schemes as well as on http and https, so a refused URL that the
    // label still passed on is recorded as an open instead of reaching the desktop.
    const QStringList schemes = {"http", "https", "file", "javascript", "ftp", "smb"};
    for (const QString &scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    struct Case {
        QString url;
        bool opened;
    };
    const Case cases[] = {
        {"https://example.org/page", true}, {"http://example.org/", true},  {"", false},
        {"file:///etc/passwd", false},      {"javascript:alert(1)", false}, {"smb://host/share", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        recorder.m_Opened.clear();
        UrlClickLabel label;
        label.setUrl(c.url);
        label.show();
        QTest::mouseClick(&label, Qt::LeftButton);
        EXPECT_EQ(recorder.m_Opened.size(), c.opened ? 1 : 0);
        // The guard avoids indexing an empty list when the count check above has already failed.
        if (c.opened && !recorder.m_Opened.isEmpty()) {
            EXPECT_EQ(recorder.m_Opened[0], QUrl(c.url));
        }
    }
    // Each handler is removed so that later tests reach the desktop's own handling again.
    for (const QString &scheme : schemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

#include "urlclicklabel_test.moc"
