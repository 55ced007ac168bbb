// The program's version text, published once at start-up. The write-server
// client's User-Agent and the updater's current version both read this one
// cell; before anything is published it reads "dev".
#pragma once

#include <string>

namespace tavo {

void PublishVersion(std::string version);
std::string PublishedVersion();

}  // namespace tavo
