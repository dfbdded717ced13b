/*
 * Works out the settings of one run from the command line, an update.ini and, when needed, the
 * version server. parseCommandLineOptions() first calls getUpdateChannel(), which fixes the
 * channel, the download base URL and, for alpha, the version. Product and version then come from
 * the arguments or from getDefaultParameters(), which may start an asynchronous version query
 * whose answer sets m_Ready and emits ready(). Later, initalizeStart() picks or creates the
 * session directory and sets the install directory, and readUpdaterSettings() loads the proxy and
 * stream count.
 */
#include "startup/configuration.h"

#include "buildconfig.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QUrl>
#include <QWidget>

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

QString Configuration::s_DownloadBaseUrl;
QObject *s_MainWindow = nullptr;

namespace {

// When non-empty, this replaces the application directory in updaterDir(), so getUpdateChannel()
// and readUpdaterSettings() look for update.ini there instead.
QString s_UpdaterDirOverride;

const char *const kIniName = "update.ini";

QString withTrailingSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

} // namespace

Configuration::Configuration(QObject *parent) : QObject(parent) {}

Configuration::~Configuration() = default;

QString Configuration::productName(bool client)
{
    // For example, productName(true) gives "client_linux_amd64" and productName(false) gives
    // "update_linux_amd64".
    return QString::fromLatin1(client ? "client" : "update") + QStringLiteral("_linux_amd64");
}

QString Configuration::updaterDir()
{
    if (!s_UpdaterDirOverride.isEmpty())
        return s_UpdaterDirOverride;
    return QCoreApplication::applicationDirPath();
}

void Configuration::overrideUpdaterDir(const QString &dir)
{
    s_UpdaterDirOverride = dir;
}

QString Configuration::runScriptName()
{
    return QStringLiteral("tl3client_runscript.sh");
}

QString Configuration::configDir()
{
    // TL3_CONFIG_DIR, when set, wins over the home directory. Either way the result ends in a
    // separator, so callers append a file name directly.
    const QString dir = qEnvironmentVariable("TL3_CONFIG_DIR");
    if (dir.isEmpty())
        return QDir::homePath() + QStringLiteral("/.tl3client/");
    return dir.endsWith(QDir::separator()) ? dir : dir + QDir::separator();
}

bool Configuration::createPrivateDir(const QString &path)
{
    // mkdir fails with EEXIST for anything already there, symbolic links included, so a directory
    // planted by another user in a shared place is never taken over. The mode is set again because
    // the umask may have narrowed or the caller may rely on exactly 0700.
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0)
        return false;
    ::chmod(native.constData(), 0700);
    return true;
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList &arguments)
{
    qDebug() << "parseCommandLineOptions" << arguments;
    const int n = arguments.size();
    // Only the first argument is checked for a mode flag. For example, "updater --clientupdate
    // client 57" sets the mode and, through parseClientArguments(arguments, 2), type "client" and
    // version 57.
    const bool clientUpdateFlag = n >= 2 && arguments.at(1) == QLatin1String("--clientupdate");
    const bool noUserFlag = n >= 2 && arguments.at(1) == QLatin1String("--nouser");
    m_ClientUpdate = clientUpdateFlag ? 1 : 0;

    // This must run before any version is parsed: an alpha channel sets m_Version here, and
    // parseVersion() then keeps it.
    getUpdateChannel();

    bool defaultsTaken = false;
    if (clientUpdateFlag || noUserFlag) {
        qDebug() << "CLIENTUPDATE" << (clientUpdateFlag ? "true" : "false");
        // With fewer than four arguments, type and version are not read, and
        // getDefaultParameters() fills in the product and may start a query.
        if (n >= 4 && !parseClientArguments(arguments, 2))
            return false;
        // A fifth argument of "#" leaves m_VersionString unchanged.
        if (n >= 5 && arguments.at(4) != QLatin1String("#"))
            m_VersionString = arguments.at(4);
        defaultsTaken = true;
        // Its result is ignored. It keeps an explicitly given type and starts a query only when no
        // version is set yet.
        getDefaultParameters();
    } else if (n == 3) {
        // Product and version given: no server query and no default product.
        if (!parseClientArguments(arguments, 1))
            return false;
    } else {
        // Any other argument count without a flag, such as one, two or four arguments, takes the
        // defaults.
        qDebug() << "Empty cmdline params";
        defaultsTaken = true;
        getDefaultParameters();
    }

    // With the defaults and no version yet, a version query is running; its answer makes us ready.
    if (!(defaultsTaken && m_Version == 0))
        m_Ready = true;
    return true;
}

bool Configuration::parseClientArguments(const QStringList &arguments, int i)
{
    // Each failure emits fatalError() and returns false, which parseCommandLineOptions() passes
    // on.
    if (i < 0 || i >= arguments.size()) {
        emit fatalError(QStringLiteral("No client type specified"));
        return false;
    }
    m_ClientType = arguments.at(i);
    if (i + 1 >= arguments.size()) {
        emit fatalError(QStringLiteral("No client version specified"));
        return false;
    }
    return parseVersion(arguments.at(i + 1), QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::parseVersion(const QString &text, const QString &errorTemplate)
{
    // A version chosen by the alpha channel wins over the command line and the server.
    if (m_Version != 0)
        return true;
    // The text is parsed as decimal. "57" gives 57, while "5.7" fails, resets m_Version to 0 and
    // fills the template's %1 with the text. "0" parses but leaves m_Version at 0, as if no
    // version were chosen.
    bool ok = false;
    m_Version = text.toInt(&ok, 10);
    if (ok)
        return true;
    m_Version = 0;
    emit fatalError(errorTemplate.arg(text));
    return false;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    QString iniPath;
    const QString configIni = configDir() + QLatin1String(kIniName);
    // The config directory's update.ini is looked for first and, when found, fully replaces the
    // one beside the updater; the two are never merged.
    const bool configExists = QFile::exists(configIni);
    qDebug() << "Update ini check #1 in CONFIG" << configIni << configExists;
    if (configExists) {
        qDebug() << "Found CONFIG/update.ini";
        iniPath = configIni;
    } else {
        const QString installIni = updaterDir() + QLatin1Char('/') + QLatin1String(kIniName);
        const bool installExists = QFile::exists(installIni);
        qDebug() << "Update ini check #2 in INSTALL" << installIni << installExists;
        if (installExists) {
            qDebug() << "Found INSTALL/update.ini";
            iniPath = installIni;
        }
    }

    // Without any update.ini, the stable channel and the built-in base URL apply.
    if (iniPath.isEmpty()) {
        m_Channel = 0;
        m_Version = 0;
        s_DownloadBaseUrl = withTrailingSlash(QString::fromUtf8(buildconfig::kDownloadBaseUrl));
        qDebug() << "No update.ini found, using stable channel, URL =" << s_DownloadBaseUrl;
        return;
    }

    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Channel"));
    const QString alpha = settings.value(QStringLiteral("alpha")).toString();
    // Both the "beta" and "Beta" keys are accepted, and either one being true selects beta.
    bool beta = settings.value(QStringLiteral("beta"), false).toBool();
    if (!beta)
        beta = settings.value(QStringLiteral("Beta"), false).toBool();

    // A non-empty alpha entry is itself the base URL and wins over beta. alphaRevno pins the
    // version; when it is absent the version is 0 and the server is asked later.
    if (!alpha.isEmpty()) {
        m_Channel = 2;
        m_Version = settings.value(QStringLiteral("alphaRevno"), 0).toInt();
        s_DownloadBaseUrl = withTrailingSlash(alpha);
        qDebug() << "Alpha channel detected, URL =" << s_DownloadBaseUrl;
    } else {
        m_Channel = beta ? 1 : 0;
        m_Version = 0;
        s_DownloadBaseUrl = withTrailingSlash(QString::fromUtf8(buildconfig::kDownloadBaseUrl));
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << s_DownloadBaseUrl;
    }
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_ClientType;
    if (m_ClientType.isEmpty())
        m_ClientType = productName(m_ClientUpdate != 0);
    qDebug() << "clientType" << m_ClientType;
    if (m_Version == 0)
        startVersionQuery();
    return true;
}

void Configuration::startVersionQuery()
{
    // TL3_VERSION_SERVER_URL replaces the built-in address, for test servers and staging; the
    // manifest stays signed whatever the version server answers.
    const QString overrideUrl = qEnvironmentVariable("TL3_VERSION_SERVER_URL");
    UpdateChecker *checker = new UpdateChecker(this, overrideUrl.isEmpty() ? UpdateChecker::defaultServerUrl()
                                                                           : QUrl(overrideUrl));
    connect(checker, SIGNAL(update_available(UpdateVersions)), this,
            SLOT(on_updateAvailable(UpdateVersions)));
    checker->check();
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    // An empty answer means the whole query failed, so the user is told and the program quits
    // instead of waiting for ready().
    if (versions.isEmpty()) {
        reportVersionQueryFailure();
        return;
    }
    const QPair<QString, QString> version = UpdateChecker::channelVersion(versions, m_Channel);
    qDebug() << "Received version from remote server:" << version;
    // An empty version for this channel is fatal: m_Ready stays false and ready() is not emitted.
    if (version.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    if (!parseVersion(version.first, QObject::tr("Update server returned invalid version nr (%1)")))
        return;
    // On success, the second part of the server's pair replaces any version string taken from the
    // command line.
    m_VersionString = version.second;
    m_Ready = true;
    emit ready();
}

void Configuration::reportVersionQueryFailure()
{
    QWidget *mainWindow = nullptr;
    // The dialog is parented to the top-level widget named "MainWindow" when one exists, and
    // otherwise has no parent.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("MainWindow")) {
            mainWindow = widget;
            break;
        }
    }
    QMessageBox::critical(mainWindow, QObject::tr("Error"),
                          QObject::tr("Failed to query latest client\nversion from update server."),
                          QMessageBox::Abort);
    // quit() takes effect only once control returns to the event loop, after the modal dialog has
    // closed.
    QCoreApplication::quit();
}

bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    // A given temporary directory is used as it is; only an empty one makes createTempDir() create
    // a fresh directory.
    if (!tempDir.isEmpty())
        m_TempDir = tempDir;
    else if (!createTempDir())
        return false;
    // An empty installDir means the updater's own directory.
    m_InstallDir = installDir.isEmpty() ? updaterDir() : installDir;
    return true;
}

QString Configuration::systemTempPath() const
{
    return QDir::tempPath();
}

bool Configuration::createTempDir()
{
    const QString tempPath = systemTempPath();
    if (tempPath.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(QStringLiteral("Unable to get temp directory."));
        return false;
    }
    // The temporary directory itself may be missing; the session directory below it is always
    // made fresh by this call.
    QDir().mkpath(tempPath);
    const QString base = withTrailingSlash(tempPath) + QStringLiteral("talvenor_temp_");
    // Tries talvenor_temp_0 through talvenor_temp_999 in order. Any name that already exists,
    // whoever owns it, is refused by createPrivateDir(), so the first free number is taken and
    // failure comes only after all 1000 are refused.
    for (int i = 0; i < 1000; ++i) {
        const QString candidate = base + QString::number(i);
        if (createPrivateDir(candidate)) {
            m_TempDir = candidate;
            return true;
        }
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError(QStringLiteral("Unable to create temp directory."));
    return false;
}

void Configuration::readUpdaterSettings()
{
    QSettings settings(QDir(updaterDir()).absoluteFilePath(QLatin1String(kIniName)), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("update"));
    m_Proxy = settings.value(QStringLiteral("proxy")).toString();
    // A missing, non-numeric or below-one streams value falls back to 6; for example, "abc"
    // converts to 0 and so gives 6.
    m_Streams = settings.value(QStringLiteral("streams"), 6).toInt();
    if (m_Streams < 1)
        m_Streams = 6;
}
