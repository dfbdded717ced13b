// Helpers of the release tool's tests: running the tool, making install trees, reading back what
// it published the way the updater reads it.
#pragma once

#include "net/downloadreplacelists.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace releasetest {

struct ToolRun {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

ToolRun tool(const QStringList &args, int timeoutMs = 120000);

// Writes each relative path with its bytes below root.
void makeTree(const QString &root, const QMap<QString, QByteArray> &files);

// Every regular file below root, by relative path, with its bytes (hidden names included).
QMap<QString, QByteArray> readTree(const QString &root);

// Unpacks the published product ini of a product (client or updater) of `versionDir` and compiles
// it with the updater's own code against `installDir`, in a fresh session directory below
// `scratch`. Messages of the compilation go to `messages`.
bool compilePublished(const QString &versionDir, bool client, const QString &installDir,
                      const QString &scratch, DownloadReplaceLists *lists, QStringList *messages = nullptr);

} // namespace releasetest
