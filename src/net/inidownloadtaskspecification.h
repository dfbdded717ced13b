// The first step of every run: brings the product ini of the target version into the session
// directory (packed, then unpacked) with its signature, and verifies it with the built-in key.
#pragma once

#include "tasks/composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

class IniDownloadTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT

public:
    IniDownloadTaskSpecification(QNetworkAccessManager *manager, Configuration *config, QObject *parent,
                                 qreal weight);

    void execute() override;
    void reset() override;

    void makeSubtasksAndStart();

    // Names in the session directory (and below the version directory on the server).
    static QString productIniName(int clientUpdate);
    static QString packedName(int clientUpdate) { return productIniName(clientUpdate) + "._lzma2_"; }
    static QString signatureName(int clientUpdate) { return productIniName(clientUpdate) + ".sig"; }

    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *);

private:
    void removeUnverifiedFiles();
};
