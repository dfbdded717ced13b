#include "releasefixture.h"

#include "testutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

ReleaseFixture::ReleaseFixture(TestHttpServer *server, int version) : p_Server(server), m_Version(version) {}

QString ReleaseFixture::sha512(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

bool ReleaseFixture::tool(const QStringList &args)
{
    QByteArray err;
    const int rc = testutil::runProgram(testutil::releaseTool(), args, nullptr, &err);
    if (rc != 0)
        qWarning("release tool %s failed: %s", qPrintable(args.join(' ')), err.constData());
    return rc == 0;
}

void ReleaseFixture::serve(const QString &section, const QString &name, const QString &localFile)
{
    p_Server->setFile(path(section + "/" + name), testutil::readFile(localFile));
}

void ReleaseFixture::plain(const QString &section, const QString &name, const QByteArray &content)
{
    const QString f = work(QString("plain%1").arg(++m_Counter));
    testutil::writeFile(f, content);
    serve(section, name, f);
    m_Sections[section] << QString("%1=%2::%3").arg(name, sha512(content)).arg(content.size());
}

void ReleaseFixture::packed(const QString &section, const QString &target, const QByteArray &content)
{
    const QString src = work(QString("src%1").arg(++m_Counter));
    const QString dst = src + "._lzma2_";
    testutil::writeFile(src, content);
    tool({"pack", src, dst});
    serveEntry(section, target, "._lzma2_", dst, content);
}

void ReleaseFixture::gzipped(const QString &section, const QString &target, const QByteArray &content)
{
    const QString src = work(QString("gz%1").arg(++m_Counter));
    testutil::writeFile(src, content);
    testutil::runProgram("gzip", {"-9", "-n", src});
    serveEntry(section, target, ".gz", src + ".gz", content);
}

void ReleaseFixture::patch(const QString &section, const QString &target, const QByteArray &oldContent,
                           const QByteArray &newContent)
{
    patchMadeFrom(section, target, oldContent, oldContent, newContent);
}

void ReleaseFixture::patchMadeFrom(const QString &section, const QString &target,
                                   const QByteArray &oldContent, const QByteArray &from, const QByteArray &to)
{
    const QString base = work(QString("patch%1").arg(++m_Counter));
    testutil::writeFile(base + ".old", from);
    testutil::writeFile(base + ".new", to);
    tool({"patch", base + ".old", base + ".new", base + "._patch_"});
    serveEntry(section, target, "._patch_", base + "._patch_", oldContent);
}

// Serves `localFile` as the target's file name + `suffix` and adds its manifest line: the served
// file's digest and size, then those of `described` (the unpacked file, or a patch's base).
void ReleaseFixture::serveEntry(const QString &section, const QString &target, const QString &suffix,
                                const QString &localFile, const QByteArray &described)
{
    const QByteArray body = testutil::readFile(localFile);
    const QString name = QFileInfo(target).fileName() + suffix;
    serve(section, name, localFile);
    m_Sections[section] << QString("%1=%2::%3::%4::%5::%6")
                               .arg(name, sha512(body))
                               .arg(body.size())
                               .arg(sha512(described))
                               .arg(described.size())
                               .arg(target);
}

void ReleaseFixture::line(const QString &section, const QString &key, const QString &value)
{
    m_Sections[section] << key + "=" + value;
}

bool ReleaseFixture::publish(const QString &productIniName)
{
    QByteArray ini;
    for (auto it = m_Sections.cbegin(); it != m_Sections.cend(); ++it)
        ini += "[" + it.key().toUtf8() + "]\n" + it.value().join("\n").toUtf8() + "\n";
    const QString file = work(productIniName);
    testutil::writeFile(file, ini);
    if (!tool({"pack", file, file + "._lzma2_", "--plain"}) ||
        !tool({"sign", file, "--key", QStringLiteral(TL3_SOURCE_DIR "/keys/demo_private.pem")}))
        return false;
    p_Server->setFile(path(productIniName + "._lzma2_"), testutil::readFile(file + "._lzma2_"));
    p_Server->setFile(path(productIniName + ".sig"), testutil::readFile(file + ".sig"));
    return true;
}

QMap<QString, QByteArray> treeContents(const QString &root)
{
    QMap<QString, QByteArray> result;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString p = it.next();
        const QFileInfo info(p);
        const QString rel = base.relativeFilePath(p);
        if (info.isSymLink())
            result[rel] = "link:" + info.symLinkTarget().toUtf8();
        else if (info.isDir())
            result[rel] = "dir";
        else
            result[rel] = testutil::readFile(p);
    }
    return result;
}
