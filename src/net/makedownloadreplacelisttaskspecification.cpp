/*
 * Compiles the work lists of an update by reading the product ini from the session directory
 * section by section and comparing each file line with the installation. The task specification
 * hands its own result and skipped-patch set to a MakeDownloadReplaceListFunc by pointer. The func
 * fills the result on its worker, and runDone copies it to the shared lists only on success. For
 * each file section a DigestPipeline hashes the installed files ahead on its own threads while
 * fileSection walks the keys, choosing between nothing to do, a patch download or a full download.
 * Delete and pre/post-install sections yield deletions and commands instead.
 */
#include "net/makedownloadreplacelisttaskspecification.h"

#include "net/checksigfunc.h"
#include "net/crypt.h"
#include "startup/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QThread>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Keys ending in this text are patch lines; run() moves them out of the file keys into the
// section's patch table.
const QString kPatchSuffix = "_patch_";
// Every occurrence in a command argument is replaced by the installation directory, e.g.
// "__TL3_DIR__/bin" becomes the install directory followed by "/bin".
const QString kDirPlaceholder = "__TL3_DIR__";

// A value as one text: the INI reader turns a value with commas into a list.
QString valueText(const QSettings &ini, const QString &key)
{
    const QVariant v = ini.value(key);
    // A line such as "abc::12,5" comes back as the list ("abc::12", "5") and is joined to
    // "abc::12,5" again, so the "::" fields keep their commas.
    if (v.type() == QVariant::StringList)
        return v.toStringList().join(",");
    return v.toString();
}

// Size field of a line; any text that is not an unsigned number, such as "12x" or "", gives 0.
quint64 sizeField(const QString &text)
{
    bool ok = false;
    const quint64 n = text.toULongLong(&ok);
    return ok ? n : 0;
}

// SHA-512 of a file as lower-case hex; empty when it cannot be read.
QString hexDigest(const QString &path)
{
    QByteArray digest;
    // An empty result never equals an expected digest in fileMatches, so an unreadable file counts
    // as different and is queued.
    if (digestFile(path, DIGEST_SHA512, &digest) != DIGEST_OK)
        return QString();
    return QString::fromLatin1(digest.toHex());
}

} // namespace

// Digests of the installed files of a section, computed ahead on a few threads of their own in
// the order the compilation will ask for them, so that reading and hashing use every core while
// the compilation goes through the keys.
class MakeDownloadReplaceListFunc::DigestPipeline {
public:
    // Setting m_Stop makes each worker leave after its current file, so paths that were never
    // asked for are not hashed before the pipeline goes away.
    ~DigestPipeline()
    {
        m_Stop = true;
        for (std::thread &t : m_Threads)
            t.join();
    }

    // A path added twice is kept once, at its first position, so m_Paths follows the order of
    // first requests.
    void add(const QString &path)
    {
        if (m_Index.contains(path))
            return;
        m_Index.insert(path, m_Paths.size());
        m_Paths.push_back(path);
    }

    // Called after all add() calls: it sizes one promise and one shared future per path and starts
    // between one and four workers, never more than there are paths, e.g. 8 cores and 2 paths
    // start 2 threads.
    void start()
    {
        m_Results.resize(m_Paths.size());
        m_Futures.reserve(m_Paths.size());
        for (std::promise<QString> &p : m_Results)
            m_Futures.push_back(p.get_future().share());
        // The core count clamped to 1..4, e.g. 16 cores give 4 and a single core gives 1.
        const int threads = qBound(1, QThread::idealThreadCount(), 4);
        try {
            for (int i = 0; i < threads && size_t(i) < m_Paths.size(); ++i)
                m_Threads.emplace_back([this] { work(); });
        } catch (const std::system_error &e) {
            // No thread to spare: the threads that did start still work through the list, and
            // without any the digests are computed when asked for.
            qDebug() << "DigestPipeline: thread not started" << e.what();
        }
    }

    // The digest of a path given to add(), or computed now for any other path.
    QString digest(const QString &path)
    {
        const auto it = m_Index.constFind(path);
        // Paths not added, or a pipeline without workers, are hashed on the calling thread;
        // otherwise get() blocks until a worker has stored that path's digest.
        if (it == m_Index.constEnd() || m_Threads.empty())
            return hexDigest(path);
        return m_Futures[*it].get();
    }

private:
    void work()
    {
        for (;;) {
            // Each worker claims the next index atomically, so every path is hashed by exactly one
            // thread and indices are taken in increasing order.
            const size_t i = m_Next++;
            if (i >= m_Paths.size() || m_Stop)
                return;
            m_Results[i].set_value(hexDigest(m_Paths[i]));
        }
    }

    std::vector<QString> m_Paths;
    QHash<QString, size_t> m_Index;
    // One promise per path, filled by the worker that claims its index; m_Futures holds the
    // matching shared futures read by digest().
    std::vector<std::promise<QString>> m_Results;
    std::vector<std::shared_future<QString>> m_Futures;
    std::vector<std::thread> m_Threads;
    std::atomic<size_t> m_Next{0};
    std::atomic<bool> m_Stop{false};
};

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration *config, DownloadReplaceLists *lists, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Config(config), m_Lists(lists)
{
}

void MakeDownloadReplaceListTaskSpecification::setSkippedPatches(const QSet<QString> &ids)
{
    m_SkippedPatches = ids;
}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    // The func writes into m_Result and reads m_SkippedPatches through pointers to these members,
    // so this object has to stay alive while it runs.
    return new MakeDownloadReplaceListFunc(m_Config, &m_Result, &m_SkippedPatches);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    // Lists are copied only when the run succeeded and the task is still running, so a cancelled
    // or failed run leaves the previous lists untouched.
    if (ok && m_TaskState == TASK_RUNNING)
        *m_Lists = m_Result;
    ASyncTaskSpecification::runDone(ok);
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration *config, DownloadReplaceLists *result,
                                                         const QSet<QString> *skippedPatches)
    : m_Config(config), m_Result(result), m_SkippedPatches(skippedPatches)
{
}

int MakeDownloadReplaceListFunc::osCode(const QString &name)
{
    static const char *const names[] = {"win32", "win64", "linux32", "linux64", "mac"};
    // Case is ignored: "Linux64" gives 4.
    const QString lower = name.toLower();
    for (int i = 0; i < 5; ++i)
        if (lower == QLatin1String(names[i]))
            return i + 1;
    return 0;
}

bool MakeDownloadReplaceListFunc::isContainedPath(const QString &path)
{
    // Rejects e.g. "", "/etc" and "\x" at once.
    if (path.isEmpty() || QDir::isAbsolutePath(path) || path.startsWith('/') || path.startsWith('\\'))
        return false;
    bool namesSomething = false;
    // Both slash kinds separate components: "bin\..\x" fails on "..", "./" and "a//" fail because
    // "." and empty parts name nothing, "a/./b" passes.
    for (const QString &part : path.split(QRegExp("[/\\\\]"))) {
        if (part == "..")
            return false;
        if (!part.isEmpty() && part != ".")
            namesSomething = true;
    }
    return namesSomething;
}

QString MakeDownloadReplaceListFunc::productIniName(int clientUpdate)
{
    // A client update gives "tl3_" + product name + ".ini", an updater run (0) the product name +
    // ".ini".
    return QString(clientUpdate ? "tl3_" : "") + Configuration::productName(clientUpdate != 0) + ".ini";
}

bool MakeDownloadReplaceListFunc::fileMatches(DigestPipeline &digests, const QString &file,
                                              const QString &sha512)
{
    // Without an expected digest the check is the signature check against file + ".sig".
    if (sha512.isEmpty()) {
        CheckSigFunc check(file, sha512);
        return check.run();
    }
    // The digest comes from the pipeline when the file was added there, otherwise it is computed
    // now; case is ignored in the comparison.
    const QString hex = digests.digest(file);
    const bool match = !hex.isEmpty() && sha512.compare(hex, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << sha512 << hex << "=>" << match;
    return match;
}

void MakeDownloadReplaceListFunc::reportProgress()
{
    ++m_Counter;
    // m_Total is at least 1 here, since run() stops on an empty ini; e.g. the 3rd of 12 keys
    // reports 0.25.
    emit progress(qreal(m_Counter) / qreal(m_Total));
}

void MakeDownloadReplaceListFunc::invalidLine(const QString &section)
{
    emit message(QString("Warning: product ini contains invalid line in section %1").arg(section));
}

bool MakeDownloadReplaceListFunc::run()
{
    // The result and the destination set start empty on each run, so duplicate destinations are
    // only detected within one compilation.
    m_Result->clear();
    m_Destinations.clear();
    const QString prodIni = m_Config->m_TempDir + "/" + productIniName(m_Config->m_ClientUpdate);
    qDebug() << "prodIni" << prodIni;
    emit message(QString("Compiling download and replace list for ") +
                 (m_Config->m_ClientUpdate == 0 ? "updater" : "client"));

    QSettings ini(prodIni, QSettings::IniFormat);
    const QStringList sections = ini.childGroups();
    // Keys with a "/" belong to their top-level section: they name files in subdirectories.
    QList<QStringList> sectionKeys;
    // m_Total counts every key of every section, patch lines and command lines included.
    m_Total = 0;
    m_Counter = 0;
    for (const QString &s : sections) {
        ini.beginGroup(s);
        sectionKeys.append(ini.allKeys());
        ini.endGroup();
        m_Total += sectionKeys.last().size();
    }
    // A missing or unreadable ini also ends here, since it has no groups.
    if (m_Total == 0) {
        emit message("No files in product ini");
        return false;
    }

    for (int i = 0; i < sections.size(); ++i) {
        const QString &section = sections.at(i);
        QStringList keys;
        QStringList patchKeys;
        for (const QString &k : sectionKeys.at(i))
            (k.endsWith(kPatchSuffix) ? patchKeys : keys).append(k);

        ini.beginGroup(section);
        PatchTable patches;
        for (const QString &p : patchKeys) {
            // Patch fields are patch digest, patch size, base digest, base size and target; e.g.
            // "p::100::b::2000::bin/app" is a 100-byte patch for a 2000-byte bin/app whose digest
            // is b.
            const QStringList f = valueText(ini, p).split("::");
            // The patch name and its target become paths in the session and install directories.
            if (f.size() != 5 || !isContainedPath(section) || !isContainedPath(p) ||
                !isContainedPath(f.at(4))) {
                invalidLine(section);
                return false;
            }
            const PatchEntry e{section, p, f.at(0), sizeField(f.at(1)), f.at(4), f.at(2), sizeField(f.at(3))};
            // Several patches may name the same target; they are kept in ini order and fileSection
            // tries them from the last.
            patches[e.target].append(e);
            qDebug() << "ADD PATCH" << e.target << e.key << e.patchSha512 << e.patchSize << e.baseSha512
                     << e.baseSize;
        }

        bool ok;
        // Section names choose the handler; every other name is treated as a file section.
        if (section == "delete")
            ok = deleteSection(ini, keys);
        else if (section == "preinstall" || section == "postinstall")
            ok = commandSection(ini, section, keys);
        else
            ok = fileSection(ini, section, keys, patches);
        ini.endGroup();
        // A failing section ends the whole run with false; entries from earlier sections stay in
        // m_Result but runDone does not copy them out.
        if (!ok)
            return false;
    }
    return true;
}

bool MakeDownloadReplaceListFunc::fileSection(QSettings &ini, const QString &section, const QStringList &keys,
                                              const PatchTable &patches)
{
    // A section with file lines must itself be a contained path; an empty section is accepted
    // whatever its name.
    if (!keys.isEmpty() && !isContainedPath(section)) {
        invalidLine(section);
        return false;
    }
    const QString installDir = m_Config->m_InstallDir;
    const QString tempDir = m_Config->m_TempDir;
    DigestPipeline digests;
    // The first pass only gathers installed paths in the order the second pass asks for them;
    // malformed lines are skipped silently here and reported there.
    for (const QString &k : keys) {
        const QStringList f = valueText(ini, k).split("::");
        if ((f.size() != 2 && f.size() != 5) || !isContainedPath(k) ||
            (f.size() == 5 && !isContainedPath(f.at(4))))
            continue;
        // Five fields install under the target f[4], two fields under the key itself.
        const QString installed = installDir + "/" + (f.size() == 5 ? f.at(4) : k);
        if (QFile::exists(installed))
            digests.add(installed);
    }
    // Workers start only after every path is known.
    digests.start();
    for (const QString &k : keys) {
        reportProgress();
        const QStringList f = valueText(ini, k).split("::");
        const bool packed = f.size() == 5;
        // A path leaving its directory fails the whole compilation; a wrong field count only skips
        // the line with a warning.
        if (!isContainedPath(k) || (packed && !isContainedPath(f.at(4)))) {
            invalidLine(section);
            return false;
        }
        if (f.size() != 2 && !packed) {
            invalidLine(section);
            continue;
        }
        // Two lines installing the same file would undo each other's journal entries.
        const QString destinationKey = QDir::cleanPath(packed ? f.at(4) : k);
        // Comparing cleaned paths makes "bin/./app" and "bin/app" the same destination; the set
        // spans all sections of the run.
        if (m_Destinations.contains(destinationKey)) {
            invalidLine(section);
            return false;
        }
        m_Destinations.insert(destinationKey);
        // Two fields are digest and size of the file downloaded under the key name; five fields
        // add the unpacked target's digest, size and path.
        DownloadEntry d{section, k, f.at(0), sizeField(f.at(1))};
        ReplaceEntry r;
        r.section = section;
        r.name = k;
        if (packed) {
            r.targetSha512 = f.at(2);
            r.targetSize = sizeField(f.at(3));
            r.target = f.at(4);
        }
        const QString installedName = r.target.isEmpty() ? k : r.target;
        const QString installed = installDir + "/" + installedName;
        const bool exists = QFile::exists(installed);
        qDebug() << "CHECK PATCH" << r.target << exists << patches.contains(r.target);

        // A missing installed file is always queued; an existing one only when a patch applies or
        // its digest differs.
        bool queue = !exists;
        bool patched = false;
        // Patches are considered only for packed lines whose installed target exists.
        if (exists && !r.target.isEmpty() && patches.contains(r.target)) {
            const QList<PatchEntry> &candidates = patches[r.target];
            // The patch added last is tried first.
            for (int j = candidates.size() - 1; j >= 0; --j) {
                const PatchEntry &e = candidates.at(j);
                // Ids are "section/key", e.g. patch key "app_patch_" in section "files" is skipped
                // when "files/app_patch_" is in the set.
                if (m_SkippedPatches && m_SkippedPatches->contains(e.section + "/" + e.key)) {
                    qDebug() << "Skipping patch that failed before" << e.section << e.key;
                    continue;
                }
                // A patch fits only an installed file that matches its base; the download then
                // becomes the patch file with its own digest and size, and the replace entry
                // records which patch to apply.
                const bool match = fileMatches(digests, installed, e.baseSha512);
                qDebug() << "Check Sig" << installed << e.baseSha512 << "=>" << match;
                if (match) {
                    r.patchName = e.key;
                    d.name = e.key;
                    d.sha512 = e.patchSha512;
                    d.size = e.patchSize;
                    qDebug() << "Found patch for" << k << installed;
                    patched = true;
                    queue = true;
                    break;
                }
            }
        }
        if (exists && !patched) {
            // Packed lines compare the installed file with the unpacked target's digest, plain
            // lines with the download's own digest; a match means nothing to do.
            const QString expected = r.target.isEmpty() ? d.sha512 : r.targetSha512;
            queue = !fileMatches(digests, installed, expected);
        }

        if (!queue) {
            if (m_Config->m_ClientUpdate == 0) {
                // The new updater copy is assembled in the session directory, unchanged files too.
                const QString dest = tempDir + "/" + installedName;
                const QString destDir = QFileInfo(dest).path();
                if (!QDir(destDir).exists())
                    QDir().mkpath(destDir);
                // A copy left by an earlier run of the session would make the copy fail.
                QFile::remove(dest);
                // A failed copy is only logged; the compilation goes on.
                const bool copied = QFile::copy(installed, dest);
                qDebug() << "Copying updater files:" << installed << "to" << dest << copied;
            }
            continue;
        }

        // A queued file always gets a replace entry, even when its download is already present.
        m_Result->replaces.append(r);
        const QString local = tempDir + "/" + d.name;
        // A file left in the session directory by an earlier run with the right digest is not
        // downloaded again; d.name is the patch name when a patch was chosen.
        if (QFile::exists(local) && fileMatches(digests, local, d.sha512))
            continue;
        m_Result->downloads.append(d);
        qDebug() << "Queueing download:" << k;
    }
    return true;
}

bool MakeDownloadReplaceListFunc::deleteSection(QSettings &ini, const QStringList &keys)
{
    for (const QString &k : keys) {
        reportProgress();
        if (!isContainedPath(k)) {
            invalidLine("delete");
            return false;
        }
        // Files already gone from the installation produce no entry.
        if (!QFileInfo::exists(m_Config->m_InstallDir + "/" + k))
            continue;
        const int code = ini.value(k).toInt();
        // E.g. 0 and 2 are kept (2 with the flag set) and 12 is kept, while 10, 11 and 13 are
        // dropped; a non-numeric value reads as 0.
        if (code < 10 || code == 12)
            m_Result->deletes.append(DeleteEntry{k, code == 2});
    }
    return true;
}

bool MakeDownloadReplaceListFunc::commandSection(QSettings &ini, const QString &section,
                                                 const QStringList &keys)
{
    for (const QString &k : keys) {
        // The value is a list: first the systems joined by "::", then optionally the arguments
        // joined by "::", e.g. "linux64::win32, -q::__TL3_DIR__/cfg".
        const QStringList list = ini.value(k).toStringList();
        qDebug() << "prepostinstall cmd" << k << "v" << list;
        // Lines without a value are skipped before the path check, so they are never reported as
        // invalid.
        if (list.isEmpty())
            continue;
        // The command runs from the installation: its name must stay inside it.
        if (!isContainedPath(k)) {
            invalidLine(section);
            return false;
        }
        const QStringList systems = list.at(0).split("::");
        QStringList args = list.size() > 1 ? list.at(1).split("::") : QStringList();
        qDebug() << "--->" << k << "os list" << systems << "args" << args;
        for (QString &a : args)
            a.replace(kDirPlaceholder, m_Config->m_InstallDir);
        qDebug() << "replaced args: " << args;
        for (const QString &s : systems) {
            // Only names with code 4 keep the command, and each matching name appends one entry.
            if (osCode(s) != 4)
                continue;
            (section == "preinstall" ? m_Result->preInstall : m_Result->postInstall)
                .append(InstallCommand{k, args});
        }
    }
    return true;
}
