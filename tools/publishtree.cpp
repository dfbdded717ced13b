#include "publishtree.h"

#include "fileutil.h"
#include "publish.h"

#include "net/crypt.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace tools {

namespace {

bool readDirectory(const std::string &root, const std::string &relative, InstallTree *tree, std::string *why)
{
    const std::string dirPath = relative.empty() ? root : root + "/" + relative;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(dirPath.c_str()), ::closedir);
    if (!dir) {
        *why = "cannot read the directory " + dirPath + ": " + errorText(errno);
        return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (errno != 0) {
        *why = "cannot read the directory " + dirPath + ": " + errorText(errno);
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (!carriableName(path, why))
            return false;
        struct stat st;
        if (::lstat((root + "/" + path).c_str(), &st) != 0) {
            *why = "cannot read " + root + "/" + path + ": " + errorText(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            tree->entries[path] = true;
            if (!readDirectory(root, path, tree, why))
                return false;
        } else if (S_ISREG(st.st_mode)) {
            tree->entries[path] = false;
        } else {
            *why = root + "/" + path + " is " + kindOf(st.st_mode) +
                   "; an install tree holds regular files and directories only";
            return false;
        }
    }
    return true;
}

} // namespace

bool InstallTree::hasFile(const std::string &path) const
{
    const auto it = entries.find(path);
    return it != entries.end() && !it->second;
}

bool InstallTree::hasDirectory(const std::string &path) const
{
    const auto it = entries.find(path);
    return it != entries.end() && it->second;
}

bool carriableName(const std::string &path, std::string *why)
{
    const QString decoded = QString::fromUtf8(path.data(), int(path.size()));
    if (decoded.toUtf8().toStdString() != path) {
        *why = "\"" + path + "\" is not UTF-8; the updater could not name it";
        return false;
    }
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) {
            *why = "\"" + path + "\" holds a control character; rename it";
            return false;
        }
    }
    if (path.find('\\') != std::string::npos) {
        *why = "\"" + path + "\" holds a backslash, which the updater takes for a directory separator";
        return false;
    }
    if (path.find("::") != std::string::npos) {
        *why = "\"" + path + "\" holds \"::\", the field separator of the product ini";
        return false;
    }
    return true;
}

FileFacts fileFacts(const std::string &path)
{
    FileFacts facts;
    QByteArray digest;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        digestFile(QFile::decodeName(path.c_str()), DIGEST_SHA512, &digest) != DIGEST_OK)
        return facts;
    facts.sha512 = digest.toHex().toStdString();
    facts.size = uint64_t(st.st_size);
    return facts;
}

bool readInstallTree(const std::string &root, InstallTree *tree, std::string *why)
{
    tree->root = root;
    tree->entries.clear();
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = root + " is not a directory";
        return false;
    }
    return readDirectory(root, std::string(), tree, why);
}

} // namespace tools
