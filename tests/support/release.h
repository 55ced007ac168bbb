// Release keys and signatures for the updater's tests: the private half of
// the tests' release key (the public half is the default build setting), a
// key of another maker, Ed25519 signatures, and the release tool of the
// test appliance.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo::testsupport {

// The tests' release key, PEM (PKCS #8). Only tests hold it.
std::string TestReleaseKeyPEM();
// A new Ed25519 key, PEM (PKCS #8).
Result<std::string> NewEd25519KeyPEM();
// The 64-byte Ed25519 signature of `message` by the key.
Result<std::string> SignEd25519(std::string_view keyPEM, std::string_view message);

// The command line of the appliance's release tool (tools/appliance/release.py)
// with these arguments: run it with its working folder ReleaseToolDir().
std::vector<std::string> ReleaseToolArgs(std::vector<std::string> args);
std::string ReleaseToolDir();
std::string PythonPath();

}  // namespace tavo::testsupport
