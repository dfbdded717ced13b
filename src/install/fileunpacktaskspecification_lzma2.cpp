/*
 * Unpacks a packed-file container with the patcher library. The task spec creates a
 * FileUnpackFunc_lzma2, whose run() writes through a temporary name and calls UnpackPackedFile
 * with UTF-8 paths. No patch path is used, so an empty string fills that slot.
 */
#include "install/fileunpacktaskspecification_lzma2.h"

#include "patcher/packed_file.h"

#include <QDebug>

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &source, const QString &destination)
    : SlowFileOpFunc(source, QString(), destination)
{
}

bool FileUnpackFunc_lzma2::run()
{
    // A write that fails half-way (a full disk) must not leave a cut-off file under the final name.
    return writeThrough(
        m_Destination, [this](const QString &temporary) { return unpackFile(m_Source, temporary); }, true);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString &source, const QString &destination)
{
    // The UTF-8 arrays stay alive in locals while the patcher reads their pointers.
    const QByteArray src = source.toUtf8();
    const QByteArray dst = destination.toUtf8();
    const bool ok = patcher::UnpackPackedFile(src.constData(), dst.constData());
    qDebug() << "unpackFile" << source << destination << ok;
    return ok;
}

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList *journal,
                                                                     const QString &source,
                                                                     const QString &destination,
                                                                     QObject *parent, qreal weight)
    : SlowFileOpSpecification(journal, source, QString(), destination, "Could not unpack '%1' to '%2'",
                              parent, weight)
{
}

// Builds a new func for each run from the stored source and destination.
ASyncFunc *FileUnpackTaskSpecification_lzma2::createFunc()
{
    return new FileUnpackFunc_lzma2(m_Source, m_Destination);
}
