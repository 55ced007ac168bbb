// What only the tests, the fuzz target and the benchmark reach: the pure
// steps of loading and sealing, and the platform pieces behind them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "devices/identity/identity.h"

namespace tavo::devices::identity::internal {

// The identity in the contents of node.key and node.crt, checked as Load
// checks it (Created false).
Result<Identity> parse(std::string_view keyPEM, std::string_view certPEM);
// The key alone, checked the same way.
Result<crypto::PrivateKey> parseKey(std::string_view keyPEM);

// The key as PKCS #8 DER.
Result<std::string> marshalPKCS8(const crypto::PrivateKey& key);

// The accounts a sealed folder may belong to and let in: LocalSystem, the
// Administrators and `me`, the account the agent runs as.
std::vector<std::string> trustedSet(std::string_view me);

// The judgement on a folder that exists and is a folder: its owner SID and
// its access list as SDDL must show that only trusted accounts can use it.
// `dir` is the path as the messages show it.
Error judge(std::string_view dir, std::string_view owner, std::string_view sddl,
            std::string_view me);

// The access list given to what is made here: full access for LocalSystem
// and the Administrators (and `me`, unless it is LocalSystem), inherited by
// everything inside when `folder`, nothing inherited from the parent.
std::string privateSDDL(bool folder, std::string_view me);

// No error when `dir` is a sealed folder below folders only trusted
// accounts can change; the not-exist error when it (or its parent) is
// missing; otherwise why it is refused.
Error checkPrivateDir(const std::string& dir);
// Makes `dir` sealed (and its missing parents as usual folders), unless it
// exists: then the result of checkPrivateDir.
Error mkdirPrivate(const std::string& dir);
// Writes the two files into `dir`, each replaced whole: node.key, then
// node.crt.
Error save(const std::string& dir, const crypto::PrivateKey& key, std::string_view certDER);
// Writes node.crt alone.
Error saveCert(const std::string& dir, std::string_view certDER);

// Platform pieces.

// The SID text of the account the agent runs as.
Result<std::string> me();
// `path` made absolute and lexically clean (no ".", "..", doubled or
// trailing separators), so that every check and every open after it name
// the same folder.
Result<std::string> absolute(const std::string& path);
// Gives the file just written at `path` the private access list of a file
// for the account `me` where the platform's secure replacement did not.
Error sealFile(const std::string& path, std::string_view me);

}  // namespace tavo::devices::identity::internal
