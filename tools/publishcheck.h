// The publisher's check of a product before it is signed: the product ini is unpacked, read and
// compiled by the updater's own code against an empty installation and against every earlier
// tree; every download is checked against its line, every packed file unpacked and every chosen
// patch applied to the earlier file; the result must be the new tree, file for file.
#pragma once

#include "publish.h"

#include <functional>
#include <string>

namespace tools {

// `versionDir` holds the product's packed ini and its section directory; `scratch` is an empty
// directory of the check's own. `progress` receives one line per installation checked.
bool checkPublishedProduct(const ProductRelease &product, const std::string &versionDir,
                           const std::string &scratch,
                           const std::function<void(const std::string &)> &progress, std::string *why);

} // namespace tools
