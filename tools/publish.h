// What `tl3-release publish` knows of one product of a release: its trees, its commands and the
// product ini it wrote. Shared by the command and its self-check.
#pragma once

#include "publishtree.h"

#include <QByteArray>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tools {

struct PublishedCommand {
    bool post = true;    // post-install, else pre-install
    std::string program; // path of a file of the new tree
    std::vector<std::string> args;
};

struct FileFacts {
    std::string sha512; // lower-case hex
    uint64_t size = 0;
};

struct ProductRelease {
    bool client = true;
    std::string label;   // "client" or "updater", for messages
    std::string section; // server directory of the product's files below the version directory
    std::string iniName; // "tl3_client_linux_amd64.ini" or "update_linux_amd64.ini"
    InstallTree tree;
    std::vector<std::pair<int, InstallTree>> earlier; // ascending versions
    std::vector<PublishedCommand> commands;

    // Filled while publishing.
    std::map<std::string, FileFacts> files; // the new tree's files
    QByteArray iniText;                     // the product ini as written
};

// Digest and size of a file, "" digest when it cannot be read.
FileFacts fileFacts(const std::string &path);

} // namespace tools
