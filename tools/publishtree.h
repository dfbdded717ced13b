// One install tree as the publisher sees it: its regular files and directories by relative path,
// with the names that the product ini cannot carry refused.
#pragma once

#include <map>
#include <string>

namespace tools {

struct InstallTree {
    std::string root;                    // as given on the command line
    std::map<std::string, bool> entries; // relative path ("a/b") -> is a directory; sorted
    bool hasFile(const std::string &path) const;
    bool hasDirectory(const std::string &path) const;
    std::string absolute(const std::string &path) const { return root + "/" + path; }
};

// Reads the tree below `root`, in byte order of the names. Refuses, with the path in `why`,
// symbolic links, FIFOs, devices and sockets (the product ini carries regular files only) and
// names that cannot be carried (see carriableName).
bool readInstallTree(const std::string &root, InstallTree *tree, std::string *why);

// Whether a relative path can travel through the product ini and come back unchanged: UTF-8, no
// control characters, no backslash (the updater reads it as a separator), no "::" (the field
// separator of its lines). Everything else is written in the reader's own escaping.
bool carriableName(const std::string &path, std::string *why);

} // namespace tools
