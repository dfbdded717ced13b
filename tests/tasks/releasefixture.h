// A small published release for whole-run tests: files packed, gzipped and patched by the release
// tool, a product ini signed with the demo key, everything served by the in-process HTTP server.
#pragma once

#include "testhttpserver.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class ReleaseFixture {
public:
    ReleaseFixture(TestHttpServer *server, int version);

    // A file downloaded as it is: "name=digest::size".
    void plain(const QString &section, const QString &name, const QByteArray &content);
    // A packed download (release tool container) that becomes `target`.
    void packed(const QString &section, const QString &target, const QByteArray &content);
    // A gzip download (the gzip program) that becomes `target`.
    void gzipped(const QString &section, const QString &target, const QByteArray &content);
    // A patch (release tool) that turns the installed `oldContent` of `target` into `newContent`.
    void patch(const QString &section, const QString &target, const QByteArray &oldContent,
               const QByteArray &newContent);
    // A patch announced for the installed `base` but made from `from` to `to`: a publisher's
    // mistake when they differ from the base and the new content.
    void patchMadeFrom(const QString &section, const QString &target, const QByteArray &base,
                       const QByteArray &from, const QByteArray &to);
    // A raw line in any section ("delete", "postinstall", ...).
    void line(const QString &section, const QString &key, const QString &value);

    // Writes, packs and signs the product ini under its name in the session directory, and serves it.
    bool publish(const QString &productIniName);

    // Server path of a file of the release.
    QString path(const QString &name) const { return QString("/%1/%2").arg(m_Version).arg(name); }
    static QString sha512(const QByteArray &data);

private:
    QString work(const QString &name) const { return m_Work.path() + "/" + name; }
    void serve(const QString &section, const QString &name, const QString &localFile);
    void serveEntry(const QString &section, const QString &target, const QString &suffix,
                    const QString &localFile, const QByteArray &described);
    bool tool(const QStringList &args);

    TestHttpServer *p_Server;
    int m_Version;
    QTemporaryDir m_Work;
    QMap<QString, QStringList> m_Sections; // section -> lines
    int m_Counter = 0;
};

// Path -> content of every file below root, and "dir" for each directory (links as "link:target").
QMap<QString, QByteArray> treeContents(const QString &root);
