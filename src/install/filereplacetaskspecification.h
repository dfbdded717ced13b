// Puts one file of the replace list in place: a copy of the download, or the unpacking of a packed
// download, or the patching of the installed file, each under its own journal.
#pragma once

#include "install/patchfailure.h"
#include "install/rollback.h"
#include "net/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

class Configuration;

class FileReplaceTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    FileReplaceTaskSpecification(const ReplaceEntry &entry, RollbackDataList *runJournal,
                                 Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

    void makeSubtasksAndStart();
    void makeSingleFileExecutable(const QString &path);
    // After a failure: whether the patch of this file was at fault (see PatchFailure::find).
    bool patchFailure(PatchFailure *out) const;

protected:
    void subtasksDone() override;

private:
    ReplaceEntry m_Entry;
    RollbackDataList *p_RunJournal; // the list's journal, not owned
    RollbackDataList m_FileJournal;
    Configuration *p_Config;
    QString m_Destination; // the installed path, its links resolved
    // The patch and the digest check of a patched or unpacked file, among the sub-tasks.
    TaskSpecification *p_Producer = nullptr;
    TaskSpecification *p_Check = nullptr;
};
