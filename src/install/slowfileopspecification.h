// Base of the file operations that produce one destination file on a pool thread (copy, unpack,
// patch). The output is written under a temporary name and renamed into place when complete. A
// success is journaled as FILE_CREATE of the destination (on disk before the work starts, when
// the journal has a disk side); a failure sends the prepared failure text.
#pragma once

#include "install/rollback.h"
#include "tasks/asynctaskspecification.h"

#include <QString>

class SlowFileOpSpecification : public ASyncTaskSpecification {
    Q_OBJECT
public:
    SlowFileOpSpecification(RollbackDataList *journal, const QString &source, const QString &patch,
                            const QString &destination, const QString &failureFormat, QObject *parent,
                            qreal weight);

    void execute() override;

protected:
    void runDone(bool ok) override;

    RollbackDataList *p_Journal; // not owned; null records nothing
    QString m_Source;
    QString m_Patch;
    QString m_Destination;
    QString failureMessage;

private:
    RollbackData m_Entry; // the FILE_CREATE of this run, with its number on disk
};
