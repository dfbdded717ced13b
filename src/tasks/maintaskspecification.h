// The root of one update run: product ini download, list compilation, downloads, pre-install
// commands, then either the installation of the client's files and the deletions (client run) or
// the assembly of the new updater copy (updater run), and last the post-install commands.
#pragma once

#include "net/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class QNetworkAccessManager;

class MainTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT

public:
    MainTaskSpecification(QNetworkAccessManager *manager, Configuration *config, QObject *parent,
                          qreal weight);

    void execute() override;
    void reset() override;

    void makeSubtasksAndStart();

    QNetworkAccessManager *m_Manager; // the engine's, not owned
    Configuration *m_Config;          // not owned
    // Filled by the compile step; the later steps hold pointers into it and read it when they start.
    DownloadReplaceLists m_Lists;
};
