/*
 * Verifies a published product by replaying the updater. First the packed product ini must unpack
 * to the bytes written. Then, for an empty installation and each earlier tree, the updater's
 * compiler turns the ini into download, replace, delete and command lists. InstallationCheck
 * checks each download's size and SHA-512 against the server files and makes each replaced file
 * with the patcher. It then applies the deletions and requires the resulting paths and digests to
 * equal the new tree exactly. m_Produced caches output digests across runs, so a packed file, or a
 * patch on the same base bytes, is processed once.
 */
#include "publishcheck.h"

#include "fileutil.h"
#include "patcherreason.h"

#include "net/makedownloadreplacelisttaskspecification.h"
#include "patcher/ensemble.h"
#include "patcher/packed_file.h"
#include "patcher/patch_status.h"
#include "startup/configuration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace tools {

namespace {

std::string text(const QString &s)
{
    return s.toUtf8().toStdString();
}

QString qtext(const std::string &s)
{
    return QString::fromUtf8(s.data(), int(s.size()));
}

// An empty local digest from an unreadable file never matches. Otherwise case is ignored, so hex
// of either case compares equal.
bool sameDigest(const std::string &a, const QString &b)
{
    return !a.empty() && qtext(a).compare(b, Qt::CaseInsensitive) == 0;
}

// One installation the product ini is compiled against, and what the update makes of it.
class InstallationCheck {
public:
    // Holds references to the product and to the caller's cache, so both must outlive this object.
    // run may be called repeatedly; each call resets the label and the session directory.
    InstallationCheck(const ProductRelease &product, const std::string &versionDir,
                      const std::string &scratch, std::map<std::string, std::string> *producedCache)
        : m_Product(product), m_VersionDir(versionDir), m_Scratch(scratch), m_Produced(*producedCache)
    {
    }

    // `installDir` is an earlier tree (`earlier` not null) or an empty directory.
    bool run(const std::string &label, const std::string &installDir, const InstallTree *earlier,
             std::string *summary, std::string *why);

private:
    bool compile(const std::string &installDir, DownloadReplaceLists *lists, std::string *why);
    bool checkDownloads(const DownloadReplaceLists &lists, uint64_t *bytes, std::string *why);
    bool produce(const ReplaceEntry &r, const std::string &installDir, std::string *digest, std::string *why);
    bool checkCommands(const DownloadReplaceLists &lists, const std::string &installDir, std::string *why);

    std::string serverPath(const QString &section, const QString &name) const
    {
        return m_VersionDir + "/" + text(section) + "/" + text(name);
    }

    const ProductRelease &m_Product;
    std::string m_VersionDir;
    std::string m_Scratch;
    // Session directory of the current run, under the scratch directory; set by run.
    std::string m_TempDir;
    std::string m_Label;
    // Digest of what each packed file or (patch, base) pair gives, shared by the installations.
    std::map<std::string, std::string> &m_Produced;
};

// Points the updater's configuration at the session directory, where run placed the product ini,
// and at the installation, both as absolute paths.
bool InstallationCheck::compile(const std::string &installDir, DownloadReplaceLists *lists, std::string *why)
{
    Configuration config;
    config.m_ClientUpdate = m_Product.client ? 1 : 0;
    config.m_TempDir = QFileInfo(qtext(m_TempDir)).absoluteFilePath();
    config.m_InstallDir = QFileInfo(qtext(installDir)).absoluteFilePath();
    MakeDownloadReplaceListFunc compiler(&config, lists);
    QStringList messages;
    // Every message except the "Compiling" progress lines counts as a complaint, so the ini fails
    // even when the compiler returns success.
    QObject::connect(&compiler, &ASyncFunc::message, [&](const QString &m) {
        if (!m.startsWith("Compiling"))
            messages << m;
    });
    const bool ok = compiler.run();
    if (!ok || !messages.isEmpty()) {
        *why = "the updater does not accept the " + m_Product.label + " product ini against " + m_Label +
               (messages.isEmpty() ? std::string() : ": " + text(messages.join("; ")));
        return false;
    }
    return true;
}

bool InstallationCheck::checkDownloads(const DownloadReplaceLists &lists, uint64_t *bytes, std::string *why)
{
    *bytes = 0;
    // Each download must exist under the version directory with exactly its listed size and
    // digest. The sizes add up for the summary: downloads of 100 and 250 bytes give 350.
    for (const DownloadEntry &d : lists.downloads) {
        const std::string path = serverPath(d.section, d.name);
        const FileFacts facts = fileFacts(path);
        if (facts.sha512.empty() || facts.size != d.size || !sameDigest(facts.sha512, d.sha512)) {
            *why = "the download " + text(d.section + "/" + d.name) + " for " + m_Label +
                   " does not match its line in the product ini";
            return false;
        }
        *bytes += d.size;
    }
    return true;
}

// Digest of the file the replacement puts at its destination, made as the updater makes it.
bool InstallationCheck::produce(const ReplaceEntry &r, const std::string &installDir, std::string *digest,
                                std::string *why)
{
    // A patched replacement downloads its patch file; any other downloads the named file itself.
    const std::string download = serverPath(r.section, r.hasPatch() ? r.patchName : r.name);
    // With no target, the digest is that of the downloaded file itself, taken without the cache.
    if (!r.hasTarget()) {
        *digest = fileFacts(download).sha512;
        return true;
    }
    const std::string base = r.hasPatch() ? installDir + "/" + text(r.target) : std::string();
    // A patch's output depends on the base it is applied to, so its key adds the base's digest; a
    // packed file's depends only on itself. The same patch against two earlier versions with
    // identical base bytes is therefore applied only once.
    const std::string key = r.hasPatch() ? download + "\n" + fileFacts(base).sha512 : download;
    auto cached = m_Produced.find(key);
    if (cached == m_Produced.end()) {
        const std::string out = m_Scratch + "/produced";
        // Cleared so that last() below reports only this call's error.
        PatcherReasons::clear();
        // A non-patch entry is unpacked only when its name ends in ._lzma2_; any other name fails
        // with the fallback reason.
        if (r.hasPatch()) {
            const uint32_t status = patcher::ApplyEnsemblePatch(base.c_str(), download.c_str(), out.c_str());
            if (status != patcher::C_OK) {
                *why = "the patch " + text(r.section + "/" + r.patchName) + " does not apply to " + m_Label +
                       "'s " + text(r.target) + ": " + patcher::PatchStatusText(status) + diskFullNote(out);
                return false;
            }
        } else if (!r.name.endsWith("._lzma2_") ||
                   !patcher::UnpackPackedFile(download.c_str(), out.c_str())) {
            *why = "the packed file " + text(r.section + "/" + r.name) +
                   " does not unpack: " + PatcherReasons::last("not a packed file") + diskFullNote(out);
            return false;
        }
        // The digest is cached even when empty. The produced file is removed so the next entry can
        // reuse its name.
        cached = m_Produced.emplace(key, fileFacts(out).sha512).first;
        QFile::remove(qtext(out));
    }
    *digest = cached->second;
    // Compared with the digest that the entry's line promises for the destination; cached results
    // are checked too, since several lines can share one output.
    if (!sameDigest(*digest, r.targetSha512)) {
        *why = std::string(r.hasPatch() ? "the patch " : "the packed file ") +
               text(r.section + "/" + r.name) + " does not give the " + text(r.target) + " of its line for " +
               m_Label;
        return false;
    }
    return true;
}

// Rebuilds the expected commands: pre-install, then post-install, each in the product's order,
// with __TL3_DIR__ replaced by the absolute installation directory. For example, __TL3_DIR__/bin
// against /srv/old becomes /srv/old/bin. The compiled lists must match these one for one and in
// order.
bool InstallationCheck::checkCommands(const DownloadReplaceLists &lists, const std::string &installDir,
                                      std::string *why)
{
    const QString dir = QFileInfo(qtext(installDir)).absoluteFilePath();
    std::vector<std::pair<bool, InstallCommand>> compiled;
    for (const InstallCommand &c : lists.preInstall)
        compiled.emplace_back(false, c);
    for (const InstallCommand &c : lists.postInstall)
        compiled.emplace_back(true, c);
    std::vector<std::pair<bool, InstallCommand>> expected;
    for (bool post : {false, true}) {
        for (const PublishedCommand &command : m_Product.commands) {
            if (command.post != post)
                continue;
            InstallCommand c{qtext(command.program), {}};
            for (const std::string &a : command.args)
                c.args << qtext(a).replace("__TL3_DIR__", dir);
            expected.emplace_back(post, c);
        }
    }
    bool same = compiled.size() == expected.size();
    for (size_t i = 0; same && i < compiled.size(); ++i)
        same = compiled[i].first == expected[i].first && compiled[i].second.name == expected[i].second.name &&
               compiled[i].second.args == expected[i].second.args;
    if (!same) {
        *why = "the install commands of the " + m_Product.label + " product ini do not come back as given";
        return false;
    }
    // The updater starts a command from its session directory, where the files of this run lie.
    for (const auto &c : compiled) {
        // A program counts as present when it already lies in the session directory or is among
        // this run's downloads.
        bool present = QFileInfo::exists(qtext(m_TempDir) + "/" + c.second.name);
        for (const DownloadEntry &d : lists.downloads)
            present = present || d.name == c.second.name;
        if (!present) {
            *why = "the " + std::string(c.first ? "post" : "pre") + "-install program " +
                   text(c.second.name) + " is the same in " + m_Label +
                   ", so an update from it would not download it into the session directory it is started "
                   "from; change the program or drop the command";
            return false;
        }
    }
    return true;
}

bool InstallationCheck::run(const std::string &label, const std::string &installDir,
                            const InstallTree *earlier, std::string *summary, std::string *why)
{
    m_Label = label;
    // The session directory is removed and recreated for each installation, so files from a
    // previous run cannot count as present in this one.
    m_TempDir = m_Scratch + "/session";
    QDir(qtext(m_TempDir)).removeRecursively();
    if (!QDir().mkpath(qtext(m_TempDir))) {
        *why = "cannot create " + m_TempDir;
        return false;
    }
    // Placed in the session directory, where compile's configuration points the updater.
    QFile ini(qtext(m_TempDir + "/" + m_Product.iniName));
    if (!ini.open(QIODevice::WriteOnly) || ini.write(m_Product.iniText) != m_Product.iniText.size() ||
        !ini.flush()) {
        *why = "cannot write " + text(ini.fileName());
        return false;
    }
    ini.close();

    DownloadReplaceLists lists;
    uint64_t bytes = 0;
    if (!compile(installDir, &lists, why) || !checkDownloads(lists, &bytes, why) ||
        !checkCommands(lists, installDir, why))
        return false;

    // The installation (client) or the new updater copy in the session directory (updater) after
    // the run, path -> digest.
    std::map<std::string, std::string> result;
    // Starting set. For a client update from an earlier tree, it is that tree's entries with a
    // false flag and their digests. For the updater, it is the new tree's files already in the
    // session directory. For a new client installation, it is empty.
    if (m_Product.client && earlier) {
        for (const auto &e : earlier->entries)
            if (!e.second)
                result[e.first] = fileFacts(earlier->absolute(e.first)).sha512;
    } else if (!m_Product.client) {
        for (const auto &f : m_Product.files)
            if (QFileInfo(qtext(m_TempDir + "/" + f.first)).isFile())
                result[f.first] = fileFacts(m_TempDir + "/" + f.first).sha512;
    }
    for (const ReplaceEntry &r : lists.replaces) {
        const std::string dest = text(r.destinationPath());
        if (m_Product.client && earlier) {
            // The updater cannot turn a directory into a file or the reverse. So the destination
            // must not be a directory in the earlier tree, and no parent prefix may be a file
            // there; for a/b/c, that means a and a/b.
            if (earlier->hasDirectory(dest)) {
                *why = dest + " is a directory in " + label +
                       " and a file in the new version; the updater "
                       "cannot replace one by the other";
                return false;
            }
            for (size_t slash = dest.find('/'); slash != std::string::npos;
                 slash = dest.find('/', slash + 1)) {
                if (earlier->hasFile(dest.substr(0, slash))) {
                    *why = dest.substr(0, slash) + " is a file in " + label +
                           " and a directory in the new version; the updater cannot replace one by the other";
                    return false;
                }
            }
        }
        std::string digest;
        if (!produce(r, installDir, &digest, why))
            return false;
        result[dest] = digest;
    }
    // Deletions apply only to the client. An entry goes when its path equals the deleted path or,
    // for a recursive delete, starts with it plus a slash: deleting data removes data/x but not
    // database.
    if (m_Product.client) {
        for (const DeleteEntry &d : lists.deletes) {
            const std::string path = text(d.path);
            for (auto it = result.begin(); it != result.end();) {
                const bool below = d.recursive && it->first.compare(0, path.size() + 1, path + "/") == 0;
                it = it->first == path || below ? result.erase(it) : std::next(it);
            }
        }
    }

    // The result must equal the new tree exactly: every new file present with the same digest, and
    // nothing left over.
    for (const auto &f : m_Product.files) {
        const auto it = result.find(f.first);
        if (it == result.end() || it->second != f.second.sha512) {
            *why = "an update of the " + m_Product.label + " from " + label + " would not give the new " +
                   f.first + (it == result.end() ? " (missing)" : " (different bytes)");
            return false;
        }
    }
    for (const auto &r : result) {
        if (!m_Product.files.count(r.first)) {
            *why = "an update of the " + m_Product.label + " from " + label + " would leave " + r.first +
                   ", which the new version does not have";
            return false;
        }
    }
    size_t patches = 0;
    for (const ReplaceEntry &r : lists.replaces)
        patches += r.hasPatch() ? 1 : 0;
    *summary = label + ": " + std::to_string(lists.downloads.size()) + " download(s) of " +
               std::to_string(bytes) + " bytes, " + std::to_string(patches) + " patch(es), " +
               std::to_string(lists.deletes.size()) + " deletion(s)";
    return true;
}

} // namespace

// Checks the empty installation first, then the earlier trees in the product's order, reporting
// each summary through `progress`. The first failure stops the check with its reason.
bool checkPublishedProduct(const ProductRelease &product, const std::string &versionDir,
                           const std::string &scratch,
                           const std::function<void(const std::string &)> &progress, std::string *why)
{
    // The product ini travels packed: it must unpack to what was written.
    const std::string unpacked = scratch + "/" + product.iniName;
    // Cleared so that last() reports only the unpacking's own error.
    PatcherReasons::clear();
    if (!patcher::UnpackPackedFile((versionDir + "/" + product.iniName + "._lzma2_").c_str(),
                                   unpacked.c_str())) {
        *why =
            "the packed " + product.iniName + " does not unpack: " + PatcherReasons::last("unknown reason");
        return false;
    }
    QFile f(qtext(unpacked));
    if (!f.open(QIODevice::ReadOnly) || f.readAll() != product.iniText) {
        *why = "the packed " + product.iniName + " does not unpack to the product ini";
        return false;
    }
    f.close();
    // The unpacked copy is removed once it has been compared.
    f.remove();

    std::map<std::string, std::string> produced;
    InstallationCheck check(product, versionDir, scratch, &produced);
    // A new installation is compiled against this directory, so every file must come from
    // downloads.
    const std::string empty = scratch + "/empty-installation";
    if (!QDir().mkpath(qtext(empty))) {
        *why = "cannot create " + empty;
        return false;
    }
    std::string summary;
    if (!check.run("a new installation", empty, nullptr, &summary, why))
        return false;
    progress(summary);
    for (const auto &e : product.earlier) {
        if (!check.run("version " + std::to_string(e.first), e.second.root, &e.second, &summary, why))
            return false;
        progress(summary);
    }
    return true;
}

} // namespace tools
