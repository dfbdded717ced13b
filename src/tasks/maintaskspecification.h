// The root of one update run: product ini download, list compilation, downloads, pre-install
// commands, then either the installation of the client's files and the deletions (client run) or
// the assembly of the new updater copy (updater run), and last the post-install commands.
//
// A patch that does not give the file the product ini describes does not end the run: after the
// installation step has undone its changes, the patch is dropped and remembered for the session,
// the lists are compiled again without it, the full downloads fetched, and the installation step
// runs once more.
#pragma once

#include "net/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

#include <QSet>

class Configuration;
class QNetworkAccessManager;
struct PatchFailure;

class MainTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT

public:
    // Key of the session record under which the patches that failed in the session are kept.
    static const QString kFailedPatchesKey;

    MainTaskSpecification(QNetworkAccessManager *manager, Configuration *config, QObject *parent,
                          qreal weight);

    void execute() override;
    void reset() override;

    void makeSubtasksAndStart();

    QNetworkAccessManager *m_Manager; // the engine's, not owned
    Configuration *m_Config;          // not owned
    // Filled by the compile step; the later steps hold pointers into it and read it when they start.
    DownloadReplaceLists m_Lists;

protected:
    void subtasksDone() override;
    int subtasksResult() const override;

private:
    TaskSpecification *makeCompileStep(qreal weight);
    TaskSpecification *makeInstallStep(qreal weight);
    QList<PatchFailure> installPatchFailures() const;
    void forgetPatches(const QList<PatchFailure> &failures);
    bool fallBackToFullDownloads();

    QSet<QString> m_SkippedPatches;            // "section/key" of the patches not to use again
    TaskSpecification *p_Install = nullptr;    // the latest installation step, a sub-task
    TaskSpecification *p_Superseded = nullptr; // the failed one that the fallback took over from
};
