// One file of the download list: its download followed by the check against the digest that the
// verified product ini gives for it.
#pragma once

#include "net/downloadreplacelists.h"
#include "net/downloadtaskspecification.h"
#include "tasks/composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

class DownloadFileTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT

public:
    // retryWaitsMs: the waits between the attempts of the download (see DownloadTaskSpecification).
    DownloadFileTaskSpecification(
        const DownloadEntry &entry, QNetworkAccessManager *manager, Configuration *config, QObject *parent,
        qreal weight, const QList<int> &retryWaitsMs = DownloadTaskSpecification::defaultRetryWaits());

    void execute() override;
    void reset() override;

    DownloadEntry m_Entry;
    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
    DownloadTaskSpecification *m_Download;
    QList<int> m_RetryWaits;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *check);
};
