// Installs the downloaded files: creates the missing destination directories, then replaces the
// files two at a time, and undoes every change of the list when any of them fails or the run is
// cancelled. The journal is kept on disk too, inside the installation, so that a run that was
// killed half-way is undone at the start of the next one.
#pragma once

#include "install/patchfailure.h"
#include "install/rollback.h"
#include "net/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class DurableJournal;

class FileReplaceListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaces, Configuration *config, QObject *parent,
                                     qreal weight);
    ~FileReplaceListTaskSpecification() override;

    // Without the journal on disk, a crash in the middle cannot be undone; for measurements only.
    void setDurableJournal(bool durable);

    void execute() override;
    void reset() override;

    // After a failed run: the files whose patch was at fault.
    QList<PatchFailure> patchFailures() const;

protected:
    void subtasksDone() override;

private:
    void fail(const QString &text);
    void closeJournal(bool success);

    QList<ReplaceEntry> *p_Replaces; // owned by the main task
    RollbackDataList m_RunJournal;
    Configuration *p_Config;
    DurableJournal *p_Disk = nullptr; // owned; the disk side of m_RunJournal during a run
    bool m_Durable = true;
};
