// List compilation refuses two manifest lines that install the same file: the second would move
// the first one's output aside as if it were the original, and a rollback would lose the original.
#include "installtestutil.h"
#include "net/makedownloadreplacelisttaskspecification.h"
#include "startup/configuration.h"
#include "testutil.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using testutil::writeFile;

namespace {

// Each case writes one product ini and expects run() to succeed only when no two lines resolve to
// the same installed path; the last case shows that bin//./a is taken as the same file as bin/a.
TEST(DuplicateDestination, TwoLinesForOneInstalledFileFailTheCompilation)
{
    // 128 characters, the length of a SHA-512 digest written in hex; the cases that must pass show
    // that lines built from it are accepted, so a failure can only come from the clash.
    const QString digest(128, 'a');
    const QString plain = digest + "::10";
    // The packed form ends in "::" so that each case appends the installed path as its last field.
    const QString packed = digest + "::10::" + digest + "::20::";
    const struct {
        const char *what;
        QString ini;
        bool ok;
    } cases[] = {
        {"distinct files", "[client]\nbin/a=" + plain + "\nbin/b=" + plain + "\n", true},
        {"a file and a patch for it",
         "[client]\nx._lzma2_=" + packed + "bin/a\nx_patch_=" + plain + "::" + digest + "::5::bin/a\n", true},
        {"one key in two sections", "[client]\nbin/a=" + plain + "\n[extra]\nbin/a=" + plain + "\n", false},
        {"a packed target on a plain file", "[client]\nbin/a=" + plain + "\nx._lzma2_=" + packed + "bin/a\n",
         false},
        {"two packed files, one target",
         "[client]\nx._lzma2_=" + packed + "lib/l\ny._lzma2_=" + packed + "lib/l\n", false},
        {"the same path written twice", "[client]\nbin/a=" + plain + "\nz._lzma2_=" + packed + "bin//./a\n",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh temporary root per case keeps one case's ini and output from reaching the next.
        QTemporaryDir root;
        Configuration config;
        config.m_ClientUpdate = 1;
        config.m_InstallDir = root.path() + "/install";
        config.m_TempDir = root.path() + "/session";
        // The ini goes under the name productIniName(1) gives, the same number set in
        // m_ClientUpdate above.
        ASSERT_TRUE(writeFile(config.m_TempDir + "/" + MakeDownloadReplaceListFunc::productIniName(1),
                              c.ini.toUtf8()));
        DownloadReplaceLists lists;
        MakeDownloadReplaceListFunc f(&config, &lists);
        QStringList messages;
        QObject::connect(&f, &ASyncFunc::message, [&](const QString &m) { messages << m; });
        EXPECT_EQ(f.run(), c.ok) << messages.join(" | ").toStdString();
        // A refusal must carry its reason: the invalid-line warning appears exactly when run()
        // fails and never when it succeeds.
        EXPECT_EQ(messages.filter("Warning: product ini contains invalid line in section").isEmpty(), c.ok);
    }
}

} // namespace
