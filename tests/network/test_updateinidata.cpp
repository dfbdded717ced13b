// The session record in update.ini next to the executable (redirected into a temporary directory).
#include "session/updateinidata.h"
#include "startup/configuration.h"
#include "tasks/sessionrecordfile.h"
#include "testutil.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Fixture that points the updater directory at a fresh temporary directory and creates a session
// directory inside it, so each test reads and writes update.ini there and starts with no file.
class UpdateIniDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        // This must run before any localIniPath call, because the first assertion of
        // RecordValidity expects the path to resolve inside m_Dir.
        Configuration::overrideUpdaterDir(m_Dir.path());
        // The session directory has to exist on disk: get rejects a record whose dir names a
        // missing directory (the "dir deleted" case).
        m_Session = m_Dir.path() + "/talvenor_temp_3";
        ASSERT_TRUE(QDir().mkpath(m_Session));
    }
    // Clears the override so later tests in the same process see the default location again.
    void TearDown() override { Configuration::overrideUpdaterDir(QString()); }

    QTemporaryDir m_Dir;
    QString m_Session;
};

} // namespace

TEST_F(UpdateIniDataTest, RecordValidity)
{
    EXPECT_EQ(UpdateIniData::localIniPath(), QDir(m_Dir.path()).absoluteFilePath("update.ini"));
    struct Case {
        const char *what;
        QByteArray ini;
        bool valid;
    };
    const QByteArray dir = m_Session.toUtf8();
    // Only "complete" is valid. Each other case breaks one condition: a non-numeric version, an
    // empty type, an empty or absent dir, keys outside [current], or no file at all (a null ini,
    // so nothing is written).
    const QList<Case> cases = {
        {"complete", "[current]\nversion=4711\ndir=" + dir + "\ntl3dir=/opt/t3\ntype=client_linux_amd64\n",
         true},
        {"version not a number", "[current]\nversion=abc\ndir=" + dir + "\ntl3dir=/opt/t3\ntype=x\n", false},
        {"type empty", "[current]\nversion=1\ndir=" + dir + "\ntl3dir=/opt/t3\ntype=\n", false},
        {"dir empty", "[current]\nversion=1\ndir=\ntl3dir=/opt/t3\ntype=x\n", false},
        {"dir deleted", "[current]\nversion=1\ndir=" + dir + "_gone\ntl3dir=/opt/t3\ntype=x\n", false},
        {"other group only", "[update]\nversion=1\ndir=" + dir + "\ntype=x\n", false},
        {"no file", QByteArray(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's file is removed first, so it cannot leak into the next case, in
        // particular into "no file".
        QFile::remove(UpdateIniData::localIniPath());
        if (!c.ini.isNull()) {
            ASSERT_TRUE(testutil::writeFile(UpdateIniData::localIniPath(), c.ini));
        }
        // Sentinel values: a rejected record must leave every out-parameter as it was, which the
        // else branch checks.
        int version = -5;
        QString type = "untouched", dir = "untouched", tl3dir = "untouched";
        EXPECT_EQ(UpdateIniData::get(&version, &type, &dir, &tl3dir), c.valid);
        if (c.valid) {
            EXPECT_EQ(version, 4711);
            EXPECT_EQ(type, "client_linux_amd64");
            EXPECT_EQ(dir, m_Session);
            EXPECT_EQ(tl3dir, "/opt/t3");
            // Null out-parameters are accepted, and the validity result is still returned.
            EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
        } else {
            EXPECT_EQ(version, -5);
            EXPECT_EQ(type, "untouched");
            EXPECT_EQ(dir, "untouched");
            EXPECT_EQ(tl3dir, "untouched");
        }
    }
}

TEST_F(UpdateIniDataTest, ModifyKeepsOtherGroups)
{
    // Starts from a file with [update] and [Channel] groups plus an old [current]; modify may only
    // replace the [current] record.
    ASSERT_TRUE(testutil::writeFile(UpdateIniData::localIniPath(),
                                    "[update]\nproxy=http://proxy:3128\nstreams=3\n\n[Channel]\nbeta=true\n"
                                    "\n[current]\nversion=1\ndir=/old\n"));
    UpdateIniData::modify(5000, m_Session, "/opt/t3", "update_linux_amd64");
    QSettings ini(UpdateIniData::localIniPath(), QSettings::IniFormat);
    EXPECT_EQ(ini.value("update/proxy").toString(), "http://proxy:3128");
    EXPECT_EQ(ini.value("update/streams").toInt(), 3);
    EXPECT_TRUE(ini.value("Channel/beta").toBool());
    int version = 0;
    QString type, dir, tl3dir;
    ASSERT_TRUE(UpdateIniData::get(&version, &type, &dir, &tl3dir));
    EXPECT_EQ(version, 5000);
    EXPECT_EQ(dir, m_Session);
    EXPECT_EQ(tl3dir, "/opt/t3");
    EXPECT_EQ(type, "update_linux_amd64");
}

TEST_F(UpdateIniDataTest, TempIniCopiesTheRecordWithTheClientProduct)
{
    // modifyTempIni writes its copy as update.ini inside the session directory it is given.
    const QString tempIni = m_Session + "/update.ini";
    // Without a valid record nothing is written.
    UpdateIniData::modifyTempIni(m_Session);
    EXPECT_FALSE(QFile::exists(tempIni));

    // The record names an update_ type, yet the copy checked below must carry client_linux_amd64,
    // with the other keys unchanged.
    UpdateIniData::modify(6000, m_Session, "/opt/t3", "update_linux_amd64");
    UpdateIniData::modifyTempIni(m_Session);
    QSettings ini(tempIni, QSettings::IniFormat);
    EXPECT_EQ(ini.value("current/version").toInt(), 6000);
    EXPECT_EQ(ini.value("current/dir").toString(), m_Session);
    EXPECT_EQ(ini.value("current/tl3dir").toString(), "/opt/t3");
    EXPECT_EQ(ini.value("current/type").toString(), "client_linux_amd64");
}

// The run's own lists in the record belong to the session it names.
TEST_F(UpdateIniDataTest, ListsOfTheRunBelongToTheSessionOfTheRecord)
{
    // A second existing session directory shows that the lists are tied to the session the record
    // names.
    const QString other = m_Dir.path() + "/talvenor_temp_4";
    ASSERT_TRUE(QDir().mkpath(other));
    // No record: nothing read, nothing written.
    EXPECT_TRUE(SessionRecordFile::list(m_Session, "failedpatches").isEmpty());
    // Without a record addToList refuses, and it must not create update.ini as a side effect.
    EXPECT_FALSE(SessionRecordFile::addToList(m_Session, "failedpatches", {"client/a._patch_"}));
    EXPECT_FALSE(QFile::exists(UpdateIniData::localIniPath()));

    // The record's dir carries a trailing "/.", yet calls made with the plain path are accepted,
    // so both spellings count as the same session.
    UpdateIniData::modify(4711, m_Session + "/.", "/opt/t3", "client_linux_amd64");
    EXPECT_TRUE(SessionRecordFile::addToList(m_Session, "failedpatches", {"client/a._patch_"}));
    // Adds a duplicate of "client/a._patch_" and a name containing a comma; list returns each
    // entry once, keeps the comma inside its entry, and keeps the order in which entries were
    // first added.
    EXPECT_TRUE(
        SessionRecordFile::addToList(m_Session, "failedpatches", {"client/b,c._patch_", "client/a._patch_"}));
    EXPECT_EQ(SessionRecordFile::list(m_Session, "failedpatches"),
              (QStringList{"client/a._patch_", "client/b,c._patch_"}));
    // Another session's run neither reads nor adds to them.
    EXPECT_TRUE(SessionRecordFile::list(other, "failedpatches").isEmpty());
    EXPECT_FALSE(SessionRecordFile::addToList(other, "failedpatches", {"client/d._patch_"}));

    // The session's own keys are written around them, and read as before.
    UpdateIniData::modify(4711, m_Session, "/opt/t4", "client_linux_amd64");
    QString tl3dir;
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, &tl3dir));
    EXPECT_EQ(tl3dir, "/opt/t4");
    EXPECT_EQ(SessionRecordFile::list(m_Session, "failedpatches").size(), 2);
}
