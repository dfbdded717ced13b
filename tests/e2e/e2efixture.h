// The fixture of the end-to-end tests: the releases built, version 5100 published from the
// install trees, one installation of version 5000 to update.
#pragma once

#include "e2eharness.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override;

    // Publishes 5100 (with patches from 5000 or without) into serverRoot().
    void publish(bool withPatches);
    QString serverRoot() const { return m_Dir.path() + "/www"; }
    // Serves serverRoot() with nginx; returns the download base URL.
    QString serveWithNginx();

    // A published file of the client product, for the tamper and fault tests: the first whose
    // path ends in the suffix.
    QString clientFile(const QString &suffix);

    // The installation equals the tree (update.ini, the updater's session record, excepted when
    // allowSessionRecord is set); failures list every difference.
    static void expectTree(const QString &expectedTree, const e2e::Installation &inst,
                           bool allowSessionRecord = false);
    // A completed two-step update: the post-install command ran, the client 5100 started, the tree
    // equal to the expected one (default: 5100 beside the installed updater), and no session
    // directory left but those given (an interrupted run's).
    static void expectUpdated(const e2e::RunResult &run, const e2e::Installation &inst,
                              const QStringList &sessionDirsBefore = QStringList(),
                              const QString &expectedTree = e2e::releases().updated5100);
    // A failed run: the user was told, the installation is still 5000, the client not started.
    static void expectFailedCleanly(const e2e::RunResult &run, const e2e::Installation &inst);

    // Changes one byte in the middle of a file that is not empty.
    static void flipByteInMiddle(const QString &path);

    QTemporaryDir m_Dir{QDir::tempPath() + "/tl3-e2e-server-XXXXXX"};
    e2e::Nginx m_Nginx;
};
