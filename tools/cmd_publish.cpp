// publish: everything a static web server needs for one version of both products, with patches
// from earlier versions, checked as the updater will read it before it is signed.
#include "command.h"
#include "fileutil.h"
#include "patcherreason.h"
#include "publish.h"
#include "publishcheck.h"
#include "signing.h"

#include "UpdateMessage.pb.h"
#include "buildconfig.h"
#include "net/checksigfunc.h"
#include "net/crypt.h"
#include "net/makedownloadreplacelisttaskspecification.h"
#include "patcher/ensemble_generator.h"
#include "patcher/packed_file.h"
#include "startup/configuration.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTextCodec>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using tools::FileFacts;
using tools::InstallTree;
using tools::ProductRelease;
using tools::PublishedCommand;

const char *const kName = "publish";
// The most bytes read from the existing version reply, the commands file or the public key file: 1
// MiB.
const size_t kMaxReplySize = 1024 * 1024;

const char *const kUsage =
    "--root WWW --version N --key PRIVATE.pem --client DIR --updater DIR\n"
    "         [--client-from M=DIR]... [--updater-from M=DIR]... [--channel NAME]... [--no-version-reply]\n"
    "         [--version-string TEXT] [--command 'PRODUCT PHASE PROGRAM [ARG]...']... [--commands FILE]\n"
    "         [--force] [--jobs N] [--public-key PUBLIC.der] [--base-url URL] [--version-url URL]\n"
    "\n"
    "Writes version N of the updater (--updater, its files) and of the client (--client, the whole\n"
    "installation) below the web server's document root WWW, at the paths of the download base URL\n"
    "and the version server URL built into the updater:\n"
    "  WWW/updater-images/client/N/update_linux_amd64.ini._lzma2_ and .ini.sig, and updater/...\n"
    "  WWW/updater-images/client/N/tl3_client_linux_amd64.ini._lzma2_ and .ini.sig, and client/...\n"
    "  WWW/tl3-client-2  (the version reply: channel NAME, default stable, at version N)\n"
    "Every file is packed (\"._lzma2_\", executables pre-encoded); for every earlier tree given with\n"
    "--client-from/--updater-from whose file differs, a patch (\"._patch_\") is kept when it is smaller.\n"
    "Files of the earlier client trees that version N lacks get deletion lines. Before signing, the\n"
    "product inis are compiled by the updater's own code against a new installation and every earlier\n"
    "tree, and every download, unpacking and patch is checked to give the new tree; any failure\n"
    "stops with nothing published. An existing version is never replaced without --force; output\n"
    "is byte-identical for the same input. Work files live in hidden directories beside the\n"
    "versions; those of an interrupted publish are removed by the next one. Trees hold regular\n"
    "files and directories: links, FIFOs and devices are refused, and so are names with \"::\", a\n"
    "backslash or a control character, or not in UTF-8.\n"
    "\n"
    "Install commands (--command, or one per line in --commands FILE, # starts a comment):\n"
    "  PRODUCT is client or updater, PHASE preinstall or postinstall, PROGRAM a file of that tree\n"
    "  (published unpacked: the updater starts it from its session directory, where it lies only\n"
    "  when it was downloaded, so it must differ from its copy in every earlier tree given); the\n"
    "  updater passes each ARG with \"--\" in front and replaces __TL3_DIR__ by the installation\n"
    "  directory.\n"
    "\n"
    "Example:\n"
    "  tl3-release publish --root /srv/www --version 5100 --key keys/demo_private.pem \\\n"
    "      --client v5100/client --client-from 5000=v5000/client \\\n"
    "      --updater v5100/updater --updater-from 5000=v5000/updater \\\n"
    "      --command 'client postinstall bin/setup silent dir=__TL3_DIR__'";

// Filled by parseOptions. The URLs default to the values built in from buildconfig. Version 0 and
// jobs 0 mean "not given": a missing version is refused and a missing job count is replaced after
// parsing.
struct Options {
    std::string root, key, publicKey, versionString, commandsFile;
    std::string baseUrl = buildconfig::kDownloadBaseUrl;
    std::string versionUrl = buildconfig::kVersionServerUrl;
    int version = 0;
    int jobs = 0;
    bool force = false;
    bool versionReply = true;
    std::vector<std::string> channels;
    std::string clientTree, updaterTree;
    std::vector<std::pair<int, std::string>> clientFrom, updaterFrom;
    std::vector<std::string> commandLines;
};

QString qtext(const std::string &s)
{
    // Treats the bytes as UTF-8. The size is narrowed to int, which is the length type QString
    // takes.
    return QString::fromUtf8(s.data(), int(s.size()));
}

// A version number: decimal digits, 1 to 2147483647.
bool parseVersion(const std::string &s, int *version)
{
    // Allowing at most ten digits keeps std::stoll from overflowing, and the range check then does
    // the rest. Example: "2147483648" has ten digits but exceeds the limit and is refused. Leading
    // zeros are accepted, so "007" gives 7.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long long v = std::stoll(s);
    if (v < 1 || v > 2147483647)
        return false;
    *version = int(v);
    return true;
}

bool parseFrom(const std::string &s, std::vector<std::pair<int, std::string>> *out)
{
    // Only the first '=' splits the value, so a directory name may itself contain '='. Example:
    // "5000=v5000/client" gives (5000, "v5000/client"). An empty directory part is refused.
    const size_t eq = s.find('=');
    int v = 0;
    if (eq == std::string::npos || !parseVersion(s.substr(0, eq), &v) || eq + 1 == s.size())
        return false;
    out->emplace_back(v, s.substr(eq + 1));
    return true;
}

// Returns "" or the usage error.
std::string parseOptions(const std::vector<std::string> &args, Options *o)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Takes the next argument as the option's value and moves i past it, so the value is not
        // parsed again as an option.
        auto value = [&](std::string *out) {
            if (i + 1 >= args.size())
                return false;
            *out = args[++i];
            return true;
        };
        std::string v;
        // The two flags without values are tested before value() is called, so neither can swallow
        // the argument after it.
        if (a == "--force") {
            o->force = true;
        } else if (a == "--no-version-reply") {
            o->versionReply = false;
        } else if (!value(&v)) {
            return a.compare(0, 2, "--") == 0 ? a + " needs a value or is unknown"
                                              : "unexpected argument " + a;
        } else if (a == "--root") {
            o->root = v;
        } else if (a == "--key") {
            o->key = v;
        } else if (a == "--public-key") {
            o->publicKey = v;
        } else if (a == "--version") {
            if (!parseVersion(v, &o->version))
                return "the version is a number from 1 to 2147483647";
        } else if (a == "--version-string") {
            o->versionString = v;
        } else if (a == "--client") {
            o->clientTree = v;
        } else if (a == "--updater") {
            o->updaterTree = v;
        } else if (a == "--client-from" || a == "--updater-from") {
            if (!parseFrom(v, a == "--client-from" ? &o->clientFrom : &o->updaterFrom))
                return a + " takes VERSION=DIR";
        } else if (a == "--channel") {
            o->channels.push_back(v);
        } else if (a == "--command") {
            o->commandLines.push_back(v);
        } else if (a == "--commands") {
            o->commandsFile = v;
        } else if (a == "--jobs") {
            // parseVersion is reused for the range 1 to 2147483647, and the job count is then
            // capped at 256.
            if (!parseVersion(v, &o->jobs) || o->jobs > 256)
                return "--jobs takes a number from 1 to 256";
        } else if (a == "--base-url") {
            o->baseUrl = v;
        } else if (a == "--version-url") {
            o->versionUrl = v;
        } else {
            return "unknown option " + a;
        }
    }
    // The required options are checked after the loop, so they may come in any order. A version of
    // 0 can only mean "not given", because parseVersion refuses 0.
    if (o->root.empty() || o->version == 0 || o->key.empty() || o->clientTree.empty() ||
        o->updaterTree.empty())
        return "--root, --version, --key, --client and --updater are required";
    if (o->channels.empty())
        o->channels.push_back("stable");
    if (o->versionString.empty())
        o->versionString = std::to_string(o->version);
    if (o->jobs == 0)
        o->jobs = std::max(1, QThread::idealThreadCount());
    // Duplicates are checked within each list separately, so the same version may appear both as
    // --client-from and as --updater-from.
    for (const auto *from : {&o->clientFrom, &o->updaterFrom}) {
        std::set<int> seen;
        for (const auto &f : *from)
            if (f.first == o->version || !seen.insert(f.first).second)
                return "each earlier version is given once and differs from --version";
    }
    return std::string();
}

// The path below the document root of a URL, checked to stay below it.
bool urlPath(const std::string &url, bool directory, std::string *path, std::string *why)
{
    // The path is fully decoded before it is checked. For a directory it must end in '/', and that
    // slash is then dropped so callers can append "/" and a name. Example: path
    // "/updater-images/client/" becomes "/updater-images/client".
    const QUrl u(qtext(url), QUrl::StrictMode);
    const QString p = u.path(QUrl::FullyDecoded);
    if (!u.isValid() || !p.startsWith('/') || (directory && !p.endsWith('/')) ||
        !MakeDownloadReplaceListFunc::isContainedPath(p.mid(1))) {
        *why = "cannot place " + url + " below the document root";
        return false;
    }
    *path = p.toUtf8().toStdString();
    if (directory)
        path->pop_back();
    return true;
}

// "PRODUCT PHASE PROGRAM [ARG]..." separated by blanks.
bool parseCommand(const std::string &line, ProductRelease *client, ProductRelease *updater, std::string *why)
{
    // Words are split at whitespace by stream extraction. Runs of blanks or tabs collapse, and no
    // argument can contain a blank.
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.size() < 3 || (words[0] != "client" && words[0] != "updater") ||
        (words[1] != "preinstall" && words[1] != "postinstall")) {
        *why = "an install command is 'client|updater preinstall|postinstall PROGRAM [ARG]...', not '" +
               line + "'";
        return false;
    }
    ProductRelease *p = words[0] == "client" ? client : updater;
    PublishedCommand c;
    c.post = words[1] == "postinstall";
    c.program = words[2];
    c.args.assign(words.begin() + 3, words.end());
    // The program must be a file of the product's new tree, by its path relative to that tree.
    if (!p->tree.hasFile(c.program)) {
        *why = "the install command's program " + c.program + " is not a file of the " + p->label + " tree";
        return false;
    }
    // Names ending in "_patch_" are reserved for patch downloads.
    if (qtext(c.program).endsWith("_patch_")) {
        *why = "the install command's program " + c.program + " ends in _patch_, which names patches";
        return false;
    }
    for (const std::string &a : c.args) {
        // Arguments are joined with "::" in the product ini, so an argument containing "::" could
        // not be split back apart.
        if (a.find("::") != std::string::npos || !tools::carriableName(a, why)) {
            *why = "the install command argument '" + a + "' cannot be carried (no \"::\", UTF-8 only)";
            return false;
        }
    }
    // The product ini holds one line per program and phase.
    for (const PublishedCommand &other : p->commands) {
        if (other.program == c.program && other.post == c.post) {
            *why = "the " + p->label + " " + words[1] + " command " + c.program + " is given twice";
            return false;
        }
    }
    p->commands.push_back(c);
    return true;
}

bool readCommands(const Options &o, ProductRelease *client, ProductRelease *updater, std::string *why)
{
    // Arguments given with --command come first, followed by the file's lines in file order. A
    // duplicate is reported on its second occurrence.
    std::vector<std::string> lines = o.commandLines;
    if (!o.commandsFile.empty()) {
        std::string data;
        if (!tools::readRegularFile(o.commandsFile, kMaxReplySize, &data, why))
            return false;
        std::istringstream in(data);
        for (std::string line; std::getline(in, line);) {
            // A '#' anywhere starts a comment, so an argument read from the file cannot contain
            // '#'. Lines left with only blanks, tabs or carriage returns are dropped.
            const size_t hash = line.find('#');
            if (hash != std::string::npos)
                line.erase(hash);
            if (line.find_first_not_of(" \t\r") != std::string::npos)
                lines.push_back(line);
        }
    }
    for (const std::string &line : lines)
        if (!parseCommand(line, client, updater, why))
            return false;
    return true;
}

// Progress lines on standard error, one at a time from any thread. Work that takes long (packing
// or patching a large file) is named every few seconds while it runs, so the tool never looks hung.
class Progress {
public:
    // The ticker thread starts in the initialiser list. m_Ticker is the last member, so the mutex,
    // condition variable, stop flag and map already exist when tick() first runs.
    Progress() : m_Ticker([this] { tick(); }) {}
    // The stop flag is set under the mutex. The ticker therefore either sees it before waiting or
    // is woken by notify_one, and join cannot hang.
    ~Progress()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stop = true;
        }
        m_Wake.notify_one();
        m_Ticker.join();
    }

    // Every print happens under the mutex, so lines from worker threads and from the ticker never
    // interleave.
    void line(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        print(text);
    }

    // One piece of work on the calling thread: begin before it, end after it.
    void begin(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The map is keyed by thread id, so each thread has at most one item in progress. Calling
        // begin twice before end replaces the first item.
        m_Running[std::this_thread::get_id()] = {what, std::chrono::steady_clock::now()};
    }
    void end()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Running.erase(std::this_thread::get_id());
    }

private:
    // Each line is flushed at once, so progress appears even when standard error is redirected to
    // a buffered file.
    static void print(const std::string &text)
    {
        std::fprintf(stderr, "tl3-release publish: %s\n", text.c_str());
        std::fflush(stderr);
    }

    void tick()
    {
        const auto interval = std::chrono::seconds(5);
        std::unique_lock<std::mutex> lock(m_Mutex);
        // wait_for with a predicate returns true only once m_Stop is set. Otherwise the loop wakes
        // every 5 s and names each item that has run for at least 5 s. Example: an item begun 12 s
        // earlier prints "still packing … (12 s)".
        while (!m_Wake.wait_for(lock, interval, [this] { return m_Stop; })) {
            const auto now = std::chrono::steady_clock::now();
            for (const auto &r : m_Running) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - r.second.second);
                if (seconds >= interval)
                    print("still " + r.second.first + " (" + std::to_string(seconds.count()) + " s)");
            }
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::map<std::thread::id, std::pair<std::string, std::chrono::steady_clock::time_point>> m_Running;
    std::thread m_Ticker;
};

// Runs work(0..n-1) on `jobs` threads; stops at the first failure and returns its reason in `why`.
bool parallelFor(size_t n, int jobs, const std::function<bool(size_t, std::string *)> &work, std::string *why)
{
    // The atomic counter hands each index to exactly one worker. Once a failure is flagged, no new
    // index is taken, but items already running finish.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    auto worker = [&] {
        // i is left uninitialised; the loop condition assigns it before the body uses it.
        for (size_t i; !failed && (i = next++) < n;) {
            std::string reason;
            if (!work(i, &reason)) {
                std::lock_guard<std::mutex> lock(mutex);
                // exchange lets only the first failing worker write *why, so the reason returned
                // is that of the first failure seen.
                if (!failed.exchange(true))
                    *why = reason;
            }
        }
    };
    std::vector<std::thread> threads;
    // The calling thread is itself a worker, so at most jobs-1 extra threads start and never more
    // than n-1. Example: n=3 and jobs=8 start 2 threads plus the caller. n=0 starts none and
    // returns true.
    for (int t = 1; t < jobs && size_t(t) < n; ++t)
        threads.emplace_back(worker);
    worker();
    for (std::thread &t : threads)
        t.join();
    return !failed;
}

bool makeParent(const std::string &path, std::string *why)
{
    const QString dir = QFileInfo(qtext(path)).path();
    // mkpath creates every missing level and also returns true when the directory already exists.
    if (QDir().mkpath(dir))
        return true;
    *why = "cannot create the directory " + dir.toStdString();
    return false;
}

// Packed files and patches already made for an earlier product, by content: the client's
// installation usually holds the updater's own files, which need not be packed twice.
struct MadeBefore {
    // Keys are SHA-512 digests of the source content. Values are packed files already written in
    // the staging directory.
    std::map<std::string, std::string> packed; // source digest -> packed file
    // (base digest, new digest) -> patch file, or "" when the patch was not worth keeping
    std::map<std::pair<std::string, std::string>, std::string> patches;
};

// One product: packs, patches, the product ini and its packed form, below `versionDir`.
class ProductBuilder {
public:
    // Holds references to the product, the progress reporter and the shared MadeBefore, all of
    // which must outlive the builder.
    ProductBuilder(ProductRelease &product, const std::string &versionDir, const std::string &scratch,
                   int jobs, Progress &progress, MadeBefore &madeBefore)
        : m_P(product), m_VersionDir(versionDir), m_Scratch(scratch), m_Jobs(jobs), m_Progress(progress),
          m_MadeBefore(madeBefore)
    {
    }

    bool build(std::string *why);

private:
    struct PatchCandidate {
        std::string path; // file of the new tree
        int version;      // the lowest earlier version with this base
        std::string base; // absolute path of the base file
        std::string scratchFile;
    };

    // Programs of install commands are published unpacked and are never patched.
    bool isPlain(const std::string &path) const
    {
        for (const PublishedCommand &c : m_P.commands)
            if (c.program == path)
                return true;
        return false;
    }
    std::string serverFile(const std::string &name) const
    {
        // Example: with section "client" and name "bin/setup._lzma2_", this gives versionDir +
        // "/client/bin/setup._lzma2_".
        return m_VersionDir + "/" + m_P.section + "/" + name;
    }
    bool packAll(std::string *why);
    bool patchAll(std::string *why);
    bool writeIni(std::string *why);

    ProductRelease &m_P;
    std::string m_VersionDir, m_Scratch;
    int m_Jobs;
    Progress &m_Progress;
    MadeBefore &m_MadeBefore;                  // read while the product's files are made, added to after
    std::map<std::string, FileFacts> m_Packed; // new path -> its download (packed or plain)
    // new path -> (patch name, patch facts, base facts)
    std::map<std::string, std::vector<std::pair<std::string, std::pair<FileFacts, FileFacts>>>> m_Patches;
    // The top-most paths that earlier client trees had and the new tree lacks, sorted so the ini
    // comes out the same on every run.
    std::vector<std::string> m_Deletes;
    // Those paths in m_Deletes that were directories in an earlier tree; they are written with the
    // recursive value.
    std::set<std::string> m_RecursiveDeletes;
};

bool ProductBuilder::packAll(std::string *why)
{
    std::vector<std::string> paths;
    // Entries whose flag is false are files; directories are skipped because packing and downloads
    // are per file.
    for (const auto &e : m_P.tree.entries)
        if (!e.second)
            paths.push_back(e.first);
    if (paths.empty()) {
        *why = "the " + m_P.label + " tree " + m_P.tree.root + " holds no files";
        return false;
    }
    // Parent directories are created serially before the workers start, so no two threads create
    // the same directory at once.
    for (const std::string &p : paths)
        if (!makeParent(serverFile(p), why))
            return false;
    // One slot per index lets the workers write results without a lock; the results are merged
    // after all of them finish.
    std::vector<FileFacts> facts(paths.size()), packed(paths.size());
    std::atomic<size_t> done{0};
    const bool ok = parallelFor(
        paths.size(), m_Jobs,
        [&](size_t i, std::string *reason) {
            const std::string &p = paths[i];
            const std::string source = m_P.tree.absolute(p);
            facts[i] = tools::fileFacts(source);
            // An empty digest is how fileFacts signals that a file could not be read.
            if (facts[i].sha512.empty()) {
                *reason = "cannot read " + source;
                return false;
            }
            const bool plain = isPlain(p);
            const std::string out = serverFile(plain ? p : p + "._lzma2_");
            // Workers only read m_MadeBefore; additions wait until the parallel loop has ended. A
            // file whose content was already packed for an earlier product is copied instead of
            // packed again.
            const auto before = m_MadeBefore.packed.find(facts[i].sha512);
            const bool copy = plain || before != m_MadeBefore.packed.end();
            tools::PatcherReasons::clear();
            m_Progress.begin((plain ? "copying " : "packing ") + m_P.label + " " + p);
            // A plain file is copied from its source. A known digest is copied from the earlier
            // packed file. Anything else is packed with executables pre-encoded.
            const bool made = copy ? QFile::copy(qtext(plain ? source : before->second), qtext(out))
                                   : patcher::PackFile(source.c_str(), out.c_str(), true);
            m_Progress.end();
            if (!made) {
                *reason = "cannot " + std::string(plain ? "copy " : "pack ") + source + ": " +
                          tools::PatcherReasons::last("cannot write " + out) + tools::diskFullNote(out);
                return false;
            }
            packed[i] = tools::fileFacts(out);
            m_Progress.line("[" + std::to_string(++done) + "/" + std::to_string(paths.size()) + "] " +
                            m_P.label + ": " + (plain ? "copied " : "packed ") + p + " (" +
                            std::to_string(facts[i].size) + " -> " + std::to_string(packed[i].size) +
                            " bytes)");
            if (packed[i].sha512.empty()) {
                *reason = "cannot read back " + out;
                return false;
            }
            return true;
        },
        why);
    if (!ok)
        return false;
    // Results are merged on the calling thread in path order. A file of the same content appearing
    // twice keeps the first packed file, because emplace does not overwrite.
    for (size_t i = 0; i < paths.size(); ++i) {
        m_P.files[paths[i]] = facts[i];
        m_Packed[paths[i]] = packed[i];
        // Plain copies are not recorded, since their output is not a packed file that another
        // product could reuse.
        if (!isPlain(paths[i]))
            m_MadeBefore.packed.emplace(facts[i].sha512, serverFile(paths[i] + "._lzma2_"));
    }
    return true;
}

bool ProductBuilder::patchAll(std::string *why)
{
    // One patch per distinct earlier file (by digest), named after the lowest version that has it.
    std::vector<PatchCandidate> candidates;
    std::map<std::pair<std::string, std::string>, size_t> byBase;
    std::vector<FileFacts> baseFacts;
    // m_P.earlier is sorted by version, so the first candidate for a path and base digest carries
    // the lowest version. Example: a base shared by 5000 and 5050 yields one patch, named after
    // 5000.
    for (const auto &e : m_P.earlier) {
        for (const auto &f : m_P.files) {
            if (isPlain(f.first) || !e.second.hasFile(f.first))
                continue;
            const std::string base = e.second.absolute(f.first);
            const FileFacts b = tools::fileFacts(base);
            if (b.sha512.empty()) {
                *why = "cannot read " + base;
                return false;
            }
            // No patch is made when the earlier file equals the new one, or when this path already
            // has a candidate with the same base content.
            if (b.sha512 == f.second.sha512 || byBase.count({f.first, b.sha512}))
                continue;
            byBase[{f.first, b.sha512}] = candidates.size();
            candidates.push_back(PatchCandidate{f.first, e.first, base,
                                                m_Scratch + "/patch-" + std::to_string(candidates.size())});
            baseFacts.push_back(b);
        }
    }
    std::vector<FileFacts> made(candidates.size());
    std::atomic<size_t> done{0};
    const bool ok = parallelFor(
        candidates.size(), m_Jobs,
        [&](size_t i, std::string *reason) {
            const PatchCandidate &c = candidates[i];
            // An entry made for an earlier product, keyed by base and new content, is reused: an
            // empty value means it was already found not worth keeping.
            const auto before = m_MadeBefore.patches.find({baseFacts[i].sha512, m_P.files.at(c.path).sha512});
            if (before != m_MadeBefore.patches.end() && before->second.empty())
                return true; // not worth it before, not now
            tools::PatcherReasons::clear();
            m_Progress.begin("making the patch of " + m_P.label + " " + c.path + " from " +
                             std::to_string(c.version));
            const bool generated =
                before != m_MadeBefore.patches.end()
                    ? QFile::copy(qtext(before->second), qtext(c.scratchFile))
                    : patcher::GenerateEnsemblePatch(c.base.c_str(), m_P.tree.absolute(c.path).c_str(),
                                                     c.scratchFile.c_str());
            m_Progress.end();
            if (!generated) {
                *reason = "cannot make a patch from " + c.base + " to " + m_P.tree.absolute(c.path) + ": " +
                          tools::PatcherReasons::last("no patch could be made") +
                          tools::diskFullNote(c.scratchFile);
                return false;
            }
            made[i] = tools::fileFacts(c.scratchFile);
            // A patch is compared with the packed download that it would replace, not with the
            // unpacked file.
            const uint64_t full = m_Packed.at(c.path).size;
            m_Progress.line("[" + std::to_string(++done) + "/" + std::to_string(candidates.size()) + "] " +
                            m_P.label + ": patch " + c.path + " from " + std::to_string(c.version) + ": " +
                            std::to_string(made[i].size) + " bytes (packed: " + std::to_string(full) + ")" +
                            (made[i].size < full ? "" : ", not kept"));
            return true;
        },
        why);
    if (!ok)
        return false;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const PatchCandidate &c = candidates[i];
        const std::pair<std::string, std::string> contents{baseFacts[i].sha512, m_P.files.at(c.path).sha512};
        // A patch is kept only when it is strictly smaller than the packed file. Discarded results
        // are recorded as "" so that another product skips the same pair.
        if (made[i].sha512.empty() || made[i].size >= m_Packed.at(c.path).size) {
            QFile::remove(qtext(c.scratchFile));
            m_MadeBefore.patches.emplace(contents, std::string());
            continue;
        }
        // Example: path "bin/app" patched from 5000 is named "bin/app.5000._patch_".
        const std::string name = c.path + "." + std::to_string(c.version) + "._patch_";
        // Scratch and staging both lie under the base directory, so rename moves the patch without
        // copying it.
        if (::rename(c.scratchFile.c_str(), serverFile(name).c_str()) != 0) {
            *why = "cannot move the patch into " + serverFile(name) + ": " + tools::errorText(errno);
            return false;
        }
        m_MadeBefore.patches.emplace(contents, serverFile(name));
        m_Patches[c.path].push_back({name, {made[i], baseFacts[i]}});
    }
    return true;
}

bool ProductBuilder::writeIni(std::string *why)
{
    // Written by the same INI code that the updater reads it with, so every name comes back as it
    // was: the reader's own escaping covers non-ASCII, "%", ";", "#", "=" and blanks at either end.
    const QString path = qtext(m_Scratch + "/" + m_P.iniName);
    {
        // The QSettings object lives only in this block, so it has written and closed the file
        // before the file is read back below.
        QSettings ini(path, QSettings::IniFormat);
        ini.beginGroup(qtext(m_P.section));
        for (const auto &f : m_P.files) {
            // packAll gave every file an entry, so operator[] finds one and does not add a new
            // entry.
            const FileFacts &d = m_Packed[f.first];
            const QString size = QString::number(d.size);
            if (isPlain(f.first)) {
                // A plain file's value is "digest::size" of the file itself.
                ini.setValue(qtext(f.first), qtext(d.sha512) + "::" + size);
                continue;
            }
            // A packed file's key adds "._lzma2_". Its value is the packed digest and size, then
            // the unpacked digest and size, then the installed path, all joined by "::".
            ini.setValue(qtext(f.first + "._lzma2_"),
                         qtext(d.sha512) + "::" + size + "::" + qtext(f.second.sha512) +
                             "::" + QString::number(f.second.size) + "::" + qtext(f.first));
            for (const auto &p : m_Patches[f.first]) {
                const FileFacts &patch = p.second.first, &base = p.second.second;
                // A patch's value has the same layout: the patch's digest and size, then the base
                // file's digest and size, then the installed path.
                ini.setValue(qtext(p.first), qtext(patch.sha512) + "::" + QString::number(patch.size) +
                                                 "::" + qtext(base.sha512) +
                                                 "::" + QString::number(base.size) + "::" + qtext(f.first));
            }
        }
        ini.endGroup();
        if (!m_Deletes.empty()) {
            ini.beginGroup("delete");
            for (const std::string &d : m_Deletes)
                ini.setValue(qtext(d), m_RecursiveDeletes.count(d) ? 2 : 0);
            ini.endGroup();
        }
        // The preinstall group is written before postinstall, and a group appears only when some
        // command belongs to it.
        for (bool post : {false, true}) {
            bool any = false;
            for (const PublishedCommand &c : m_P.commands)
                any = any || c.post == post;
            if (!any)
                continue;
            ini.beginGroup(post ? "postinstall" : "preinstall");
            for (const PublishedCommand &c : m_P.commands) {
                if (c.post != post)
                    continue;
                // Example: arguments "silent" and "dir=__TL3_DIR__" give the list ["linux64",
                // "silent::dir=__TL3_DIR__"]. Without arguments, the list is just ["linux64"].
                QStringList value{"linux64"};
                QStringList args;
                for (const std::string &a : c.args)
                    args << qtext(a);
                if (!args.isEmpty())
                    value << args.join("::");
                ini.setValue(qtext(c.program), value);
            }
            ini.endGroup();
        }
        // sync() forces the write, so status() reports a failed write here rather than when the
        // object is destroyed.
        ini.sync();
        if (ini.status() != QSettings::NoError) {
            *why = "cannot write the product ini " + path.toStdString() + tools::diskFullNote(m_Scratch);
            return false;
        }
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = "cannot read back the product ini " + path.toStdString();
        return false;
    }
    // These exact bytes are what is later checked, hashed and signed, so the signature covers the
    // file as written.
    m_P.iniText = f.readAll();
    f.close();
    // The packed ini goes into the version directory itself, not the section directory, and is
    // packed without pre-encoding.
    const std::string packed = m_VersionDir + "/" + m_P.iniName + "._lzma2_";
    tools::PatcherReasons::clear();
    if (!patcher::PackFile(path.toUtf8().constData(), packed.c_str(), false)) {
        *why = "cannot pack the product ini: " + tools::PatcherReasons::last("cannot write " + packed) +
               tools::diskFullNote(packed);
        return false;
    }
    return true;
}

bool ProductBuilder::build(std::string *why)
{
    if (!packAll(why) || !patchAll(why))
        return false;
    // Deletion lines: the top-most paths of the earlier client trees that the new tree lacks. The
    // updater deletes only in its client step.
    if (m_P.client) {
        // Example: if an earlier tree has "old" and "old/a.txt" and the new tree has neither,
        // "old/a.txt" is skipped because its parent is absent too. The parent "old" gets its own
        // line and, being a directory, is marked recursive.
        for (const auto &e : m_P.earlier) {
            for (const auto &entry : e.second.entries) {
                const std::string &p = entry.first;
                if (m_P.tree.entries.count(p))
                    continue;
                const size_t slash = p.rfind('/');
                if (slash != std::string::npos && !m_P.tree.entries.count(p.substr(0, slash)))
                    continue; // its parent goes
                // The same path may be missing from several earlier trees; it is listed once.
                if (std::find(m_Deletes.begin(), m_Deletes.end(), p) == m_Deletes.end())
                    m_Deletes.push_back(p);
                if (entry.second)
                    m_RecursiveDeletes.insert(p);
            }
        }
        std::sort(m_Deletes.begin(), m_Deletes.end());
    }
    return writeIni(why);
}

// The names one step of the updater uses in its session directory: none may be another's name or
// the directory of another.
class SessionNames {
public:
    explicit SessionNames(const char *step) : m_Step(step) {}

    // Adding a name again with the same description succeeds, so one product's names may be added
    // more than once. Only a clash between different descriptions fails.
    bool add(const std::string &name, const std::string &what, std::string *why)
    {
        const auto inserted = m_Names.emplace(name, what);
        if (inserted.second || inserted.first->second == what)
            return true;
        *why = what + " and " + inserted.first->second + " would both be \"" + name +
               "\" in the session directory of " + m_Step + "; rename one of them";
        return false;
    }

    // The files one product puts there: its product ini, its downloads, the copies of installed
    // files it patches and, for the updater, the files of its new copy.
    bool addProduct(const ProductRelease &p, bool downloads, bool assembled, std::string *why)
    {
        const std::string ini = "the " + p.label + " product ini";
        // Downloading puts the ini, its packed form and its signature in the session directory.
        if (downloads && (!add(p.iniName, ini, why) || !add(p.iniName + "._lzma2_", ini, why) ||
                          !add(p.iniName + ".sig", ini, why)))
            return false;
        for (const auto &e : p.tree.entries) {
            if (e.second)
                continue;
            const std::string what = "the " + p.label + " file " + e.first;
            // When the product is assembled there, each installed path itself is taken as well.
            if (assembled && !add(e.first, what, why))
                return false;
            if (!downloads)
                continue;
            bool plain = false;
            for (const PublishedCommand &c : p.commands)
                plain = plain || c.program == e.first;
            // Each downloaded file takes its download name and a "_old" copy, plus one patch name
            // for each earlier version given.
            if (!add(plain ? e.first : e.first + "._lzma2_", what + " (download)", why) ||
                !add(e.first + "_old", what + " (copy to patch)", why))
                return false;
            for (const auto &old : p.earlier)
                if (!add(e.first + "." + std::to_string(old.first) + "._patch_", what + " (patch)", why))
                    return false;
        }
        return true;
    }

    bool checkDirectories(std::string *why) const
    {
        for (const auto &n : m_Names) {
            // Every prefix of a name up to a '/' would have to be a directory. Example: the names
            // "lib" and "lib/x.so" clash, because "lib" cannot be a file and a directory at once.
            for (size_t slash = n.first.find('/'); slash != std::string::npos;
                 slash = n.first.find('/', slash + 1)) {
                const auto dir = m_Names.find(n.first.substr(0, slash));
                if (dir != m_Names.end()) {
                    *why = n.second + " needs \"" + dir->first +
                           "\" as a directory in the session directory of " + m_Step + ", where it is " +
                           dir->second + "; rename one of them";
                    return false;
                }
            }
        }
        return true;
    }

private:
    const char *m_Step;
    std::map<std::string, std::string> m_Names;
};

// Step one assembles the new updater in the session directory; step two, run by that copy from
// there, adds the client's downloads beside it without touching the copy or its session record.
bool checkSessionNames(const ProductRelease &updater, const ProductRelease &client, std::string *why)
{
    // Step one downloads and assembles the updater. Step two holds the updater's assembled files
    // and the client's downloads, but not the updater's downloads.
    SessionNames stepOne("the updater step"), stepTwo("the client step");
    return stepOne.add("update.ini", "the session record", why) &&
           stepOne.addProduct(updater, true, true, why) && stepOne.checkDirectories(why) &&
           stepTwo.add("update.ini", "the session record", why) &&
           stepTwo.addProduct(updater, false, true, why) && stepTwo.addProduct(client, true, false, why) &&
           stepTwo.checkDirectories(why);
}

// Every file of the new version is flushed before the version directory appears under its name.
bool syncTree(const std::string &dir, std::string *why)
{
    // Hidden entries are included, and the directory itself is synced last, after everything below
    // it.
    QDirIterator it(qtext(dir), QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        if (!tools::syncPath(it.next().toUtf8().toStdString(), why))
            return false;
    return tools::syncPath(dir, why);
}

bool writeVersionReply(const Options &o, const std::string &replyPath, std::string *summary, std::string *why)
{
    talvenor::update::Versions versions;
    struct stat st;
    // lstat finds any entry at the path, so a path that exists but cannot be read as a reply stops
    // the publish instead of being overwritten.
    if (::lstat(replyPath.c_str(), &st) == 0) {
        std::string old;
        if (!tools::readRegularFile(replyPath, kMaxReplySize, &old, why))
            return false;
        if (!versions.ParseFromString(old)) {
            *why = replyPath + " is not a version reply; move it away to start a new one";
            return false;
        }
    } else {
        // A new reply starts with licence agreement id 0 and no channels.
        versions.set_licenseagreementid(0);
    }
    // Each named channel is updated in place or appended, and channels not named keep their
    // versions.
    for (const std::string &name : o.channels) {
        talvenor::update::Channel *channel = nullptr;
        for (int i = 0; i < versions.channels_size() && !channel; ++i)
            if (versions.channels(i).name() == name)
                channel = versions.mutable_channels(i);
        if (!channel) {
            channel = versions.add_channels();
            channel->set_name(name);
        }
        channel->set_version_number(o.version);
        channel->set_version_string(o.versionString);
    }
    std::string bytes;
    if (!versions.SerializeToString(&bytes)) {
        *why = "cannot encode the version reply";
        return false;
    }
    if (!makeParent(replyPath, why) || !tools::writeFileAtomically(replyPath, bytes, 0644, why))
        return false;
    // The summary lists every channel in the reply. Example: "stable 5100, beta 5000".
    for (int i = 0; i < versions.channels_size(); ++i)
        *summary += (i ? ", " : "") + versions.channels(i).name() + " " +
                    std::to_string(versions.channels(i).version_number());
    return true;
}

// The work directories of one publish, below the base directory: their names carry the process id,
// so that a later publish can remove what an interrupted one left. They are removed at the end,
// the staging directory only when it did not become the version.
class WorkDirs {
public:
    // Directories of a publish that no longer runs: "." VERSION "." KIND "-" PID "-" RANDOM for the
    // staging and scratch kinds. A version moved aside by --force is never removed here.
    static void removeStale(const std::string &baseDir, Progress &progress)
    {
        // Example: ".5100.scratch-4242-a1B2c3" matches, and its pid 4242 is captured.
        const QRegularExpression name("^\\.\\d+\\.(publish|scratch)-(\\d+)-\\w{6}$");
        for (const QString &entry :
             QDir(qtext(baseDir)).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
            const QRegularExpressionMatch m = name.match(entry);
            // kill with signal 0 only probes the pid. A directory is removed only when the process
            // is gone (ESRCH); a live process, or any other error, keeps it.
            if (!m.hasMatch() || ::kill(pid_t(m.captured(2).toLongLong()), 0) == 0 || errno != ESRCH)
                continue;
            if (QDir(qtext(baseDir) + "/" + entry).removeRecursively())
                progress.line("removed " + entry.toStdString() + ", left by an interrupted publish");
        }
    }

    ~WorkDirs()
    {
        // This also removes the directory of a replaced version. The staging directory, once
        // renamed to the version, no longer exists under its old name, so nothing is removed for
        // it.
        for (const std::string &d : m_Dirs)
            QDir(qtext(d)).removeRecursively();
    }
    bool make(const std::string &pattern, std::string *dir, std::string *why)
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
        // copy of the pattern.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data())) {
            *why = "cannot create " + pattern + ": " + tools::errorText(errno);
            return false;
        }
        *dir = name.data();
        m_Dirs.push_back(*dir);
        return true;
    }

private:
    std::vector<std::string> m_Dirs;
};

bool readTrees(const std::string &root, const std::vector<std::pair<int, std::string>> &from,
               ProductRelease *p, std::string *why)
{
    if (!tools::readInstallTree(root, &p->tree, why))
        return false;
    for (const auto &f : from) {
        InstallTree t;
        if (!tools::readInstallTree(f.second, &t, why))
            return false;
        p->earlier.emplace_back(f.first, t);
    }
    // The earlier trees are sorted by version; patch naming takes the lowest version for each
    // base.
    std::sort(p->earlier.begin(), p->earlier.end(),
              [](const std::pair<int, InstallTree> &a, const std::pair<int, InstallTree> &b) {
                  return a.first < b.first;
              });
    return true;
}

int publish(const Options &o)
{
    std::string why;
    auto fail = [&](const std::string &reason) { return tools::failure(kName, reason); };
    ProductRelease client, updater;
    client.client = true;
    client.label = "client";
    client.section = "client";
    client.iniName = MakeDownloadReplaceListFunc::productIniName(1).toStdString();
    updater.client = false;
    updater.label = "updater";
    updater.section = "updater";
    updater.iniName = MakeDownloadReplaceListFunc::productIniName(0).toStdString();
    // All trees, commands and session names are checked before the key is loaded or any directory
    // is created.
    if (!readTrees(o.clientTree, o.clientFrom, &client, &why) ||
        !readTrees(o.updaterTree, o.updaterFrom, &updater, &why) ||
        !readCommands(o, &client, &updater, &why) || !checkSessionNames(updater, client, &why))
        return fail(why);

    RsaKey key;
    if (!tools::loadPrivateKey(o.key, key, &why))
        return fail(why);
    // The public key only serves to verify each signature before it is written. It defaults to the
    // key built into the updater.
    QByteArray publicKey = CheckSigFunc::builtInPublicKey();
    if (!o.publicKey.empty()) {
        std::string der;
        if (!tools::readRegularFile(o.publicKey, kMaxReplySize, &der, &why))
            return fail(why);
        publicKey = QByteArray::fromStdString(der);
    }

    std::string basePath, replyPath;
    if (!urlPath(o.baseUrl, true, &basePath, &why) || !urlPath(o.versionUrl, false, &replyPath, &why))
        return fail(why);
    // basePath starts with '/'. Example: root "/srv/www" and base path "/updater-images/client"
    // give "/srv/www/updater-images/client".
    const std::string baseDir = o.root + basePath;
    const std::string version = std::to_string(o.version);
    const std::string versionDir = baseDir + "/" + version;
    struct stat st;
    // lstat counts any entry at that path, including a link, as already published.
    if (::lstat(versionDir.c_str(), &st) == 0 && !o.force)
        return fail("version " + version + " is already published in " + versionDir +
                    "; --force replaces it");
    if (!QDir().mkpath(qtext(baseDir)))
        return fail("cannot create " + baseDir);

    WorkDirs work;
    std::string staging, scratch;
    Progress progress;
    // Stale work directories are removed before this run's own are made. This run's pid is alive,
    // so its directories would be kept in any case.
    WorkDirs::removeStale(baseDir, progress);
    const std::string pid = std::to_string(::getpid());
    // mkdtemp creates directories with mode 0700. The staging directory becomes the served
    // version, so it is opened to 0755. The scratch directory is never served.
    if (!work.make(baseDir + "/." + version + ".publish-" + pid + "-XXXXXX", &staging, &why) ||
        !work.make(baseDir + "/." + version + ".scratch-" + pid + "-XXXXXX", &scratch, &why) ||
        ::chmod(staging.c_str(), 0755) != 0)
        return fail(why.empty() ? "cannot prepare " + staging : why);

    tools::PatcherReasons reasons;
    patcher::SetLogThreshold(patcher::LogLevel_ERROR);
    MadeBefore madeBefore;
    // The updater is built first. Client files with the same content then reuse its packed files
    // and patch results through madeBefore.
    for (ProductRelease *p : {&updater, &client}) {
        const std::string productScratch = scratch + "/" + p->label;
        ProductBuilder builder(*p, staging, productScratch, o.jobs, progress, madeBefore);
        if (!QDir().mkpath(qtext(productScratch)) || !builder.build(&why))
            return fail(why.empty() ? "cannot create " + productScratch : why);
    }
    // Checking starts only after both products are fully built.
    for (ProductRelease *p : {&updater, &client}) {
        const std::string checkScratch = scratch + "/check-" + p->label;
        progress.line("checking the " + p->label + " as the updater will read it");
        progress.begin("checking the " + p->label);
        const bool checked = QDir().mkpath(qtext(checkScratch)) &&
                             tools::checkPublishedProduct(
                                 *p, staging, checkScratch,
                                 [&](const std::string &s) { progress.line(p->label + " from " + s); }, &why);
        progress.end();
        if (!checked)
            return fail(why.empty() ? "cannot create " + checkScratch : why);
    }
    for (ProductRelease *p : {&updater, &client}) {
        QByteArray signature;
        // The signature is made over a SHA-1 digest of the exact ini bytes. It is verified with
        // the public key before the .sig file is written.
        const QByteArray digest = QCryptographicHash::hash(p->iniText, QCryptographicHash::Sha1);
        if (!tools::signDigest(key, digest, &signature, &why))
            return fail(why);
        if (!tools::signatureValid(publicKey, p->iniText, signature))
            return fail("the signature of the " + p->label + " product ini does not verify with " +
                        (o.publicKey.empty() ? std::string("the updater's built-in key") : o.publicKey) +
                        ": sign with the private half of the key the updater was built with");
        if (!tools::writeFileAtomically(staging + "/" + p->iniName + ".sig", signature.toStdString(), 0644,
                                        &why))
            return fail(why);
    }
    // Everything is flushed before the rename, so the version that appears has its contents on
    // disk.
    if (!syncTree(staging, &why))
        return fail(why);

    // The version appears complete or not at all; with --force the old one is moved aside first.
    std::string replaced;
    // The old version is renamed onto the empty directory that mkdtemp just made. On POSIX, a
    // rename may replace an empty directory.
    if (::lstat(versionDir.c_str(), &st) == 0) {
        if (!work.make(baseDir + "/." + version + ".replaced-XXXXXX", &replaced, &why))
            return fail(why);
        if (::rename(versionDir.c_str(), replaced.c_str()) != 0)
            return fail("cannot move the published " + versionDir + " aside: " + tools::errorText(errno));
    }
    if (::rename(staging.c_str(), versionDir.c_str()) != 0) {
        const int error = errno;
        // If the new version cannot be moved in, the old one is put back under its name.
        if (!replaced.empty())
            ::rename(replaced.c_str(), versionDir.c_str());
        return fail("cannot move the new version to " + versionDir + ": " + tools::errorText(error));
    }
    // Syncing the base directory makes the renames durable; its result is ignored.
    tools::syncPath(baseDir, &why);
    std::printf("published version %s in %s\n", version.c_str(), versionDir.c_str());

    // The reply is written only after the version directory is in place, so no channel points at a
    // version that is missing.
    if (o.versionReply) {
        std::string channels;
        if (!writeVersionReply(o, o.root + replyPath, &channels, &why))
            return fail(why);
        std::printf("version reply %s: %s\n", (o.root + replyPath).c_str(), channels.c_str());
    }
    return 0;
}

// The updater's classes log every step of the check; the tool reports in its own lines.
void dropLog(QtMsgType, const QMessageLogContext &, const QString &) {}

int runPublish(const std::vector<std::string> &args)
{
    // Qt messages from the updater code used in the check are dropped.
    qInstallMessageHandler(dropLog);
    // Trees are read as UTF-8 names whatever the locale says; the files are opened by those names.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    Options o;
    const std::string error = parseOptions(args, &o);
    if (!error.empty())
        return tools::usageError(kName, error);
    // Usage errors end the command before any file is read.
    return publish(o);
}

const tools::CommandRegistration reg{
    kName, kUsage, "Publish a version of the updater and the client for a static web server", &runPublish};

} // namespace
