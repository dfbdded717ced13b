// Unpacks a packed-file container ("._lzma2_" download) into place.
#pragma once

#include "install/slowfileopfunc.h"
#include "install/slowfileopspecification.h"

// The worker: run() unpacks the source to a temporary name and leaves the final placement to
// writeThrough.
class FileUnpackFunc_lzma2 : public SlowFileOpFunc {
    Q_OBJECT
public:
    FileUnpackFunc_lzma2(const QString &source, const QString &destination);
    bool run() override;

    bool unpackFile(const QString &source, const QString &destination);
};

// The task side: supplies the failure text and creates a FileUnpackFunc_lzma2 for each run.
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification {
    Q_OBJECT
public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList *journal, const QString &source,
                                      const QString &destination, QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;
};
