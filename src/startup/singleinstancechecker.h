// One updater per installation: the first instance listens on a local socket named after its
// executable and the user's home; a later one hands it a short text and ends.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

class SingleInstanceChecker : public QObject {
    Q_OBJECT

public:
    static const int kWaitMs = 1000;

    // Starts listening on `name` (by default the name of this executable and home directory).
    explicit SingleInstanceChecker(QObject *parent, const QString &name = serverName());
    ~SingleInstanceChecker() override;

    // Hands the text to a running instance; true when it took it.
    static bool notifyRunningInstance(const QString &message, const QString &name = serverName(),
                                      int waitMs = kWaitMs);

    // "TL3ClientUpdate" and the CRC-16 (hex) of the lower-case executable path and the home path,
    // with every "/" and ":" removed.
    static QString serverName();
    static QString serverNameFor(const QString &applicationFilePath, const QString &homePath);

    bool isListening() const;

signals:
    void otherInstanceActivate(QString message);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    bool listen(const QString &name);

    QLocalServer *p_Server;
    QLocalSocket *p_Socket = nullptr;
};
