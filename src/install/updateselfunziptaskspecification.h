// Assembles the new updater copy in the session directory from the replace list: packed
// downloads unpacked, installed files patched, each result checked against its target digest.
// Then makes the new program executable, writes the session record for the copy and copies the
// translations. Nothing in the installation is changed.
#pragma once

#include "install/patchfailure.h"
#include "net/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

class Configuration;

class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT

public:
    // Writes the session record for the copy into the given directory. The session layer provides
    // it (this layer may not reach it); without one the copy gets no record and that is logged.
    typedef void (*SessionRecordWriter)(const QString &dir);
    static void setSessionRecordWriter(SessionRecordWriter writer);

    UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry> *replaces, Configuration *config, QObject *parent,
                                     qreal weight);

    void execute() override;
    void reset() override;

    void makeSubtasksAndStart();
    // After a failed run: the files whose patch was at fault.
    QList<PatchFailure> patchFailures() const;

protected:
    void subtasksDone() override;

private:
    void copyTranslations();

    QList<ReplaceEntry> *p_Replaces; // owned by the main task, read when the step starts
    Configuration *p_Config;
};
