// Keys for the JWT tests, made once per test program with the openssl
// command in a temporary folder that goes when the program ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/SysUtils.h"

namespace nyx::jwt_test {

class TKeys {
 public:
  static TKeys& Get() {
    static TKeys keys;
    return keys;
  }
  // "rsa", "p256", "p384", "p521": private and public PEM texts.
  const std::string& Private(const std::string& aName) { return Load(aName + ".key"); }
  const std::string& Public(const std::string& aName) { return Load(aName + ".pub"); }
  // The RSA public key in PKCS #1 form ("BEGIN RSA PUBLIC KEY").
  const std::string& RSAPublicPKCS1() { return Load("rsa.pkcs1.pub"); }
  std::string Path(const std::string& aFile) const { return (FDir / aFile).string(); }

  // Runs a shell command in the key folder; its standard output.
  std::string Run(const std::string& aCommand) const {
    const std::string cmd = "cd '" + FDir.string() + "' && " + aCommand;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
  }

 private:
  TKeys() {
    char pattern[] = "/tmp/nyx-jwt-XXXXXX";
    FDir = mkdtemp(pattern);
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null"
        " && openssl pkey -in rsa.key -pubout -out rsa.pub"
        " && openssl rsa -in rsa.key -RSAPublicKey_out -out rsa.pkcs1.pub 2>/dev/null");
    for (auto [name, curve] : {std::pair{"p256", "P-256"}, {"p384", "P-384"}, {"p521", "P-521"}})
      Run(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + curve + " -out " + name +
          ".key && openssl pkey -in " + name + ".key -pubout -out " + name + ".pub");
  }
  ~TKeys() {
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
  const std::string& Load(const std::string& aFile) {
    auto it = FCache.find(aFile);
    if (it != FCache.end()) return it->second;
    std::ifstream in(FDir / aFile);
    std::stringstream text;
    text << in.rdbuf();
    return FCache[aFile] = text.str();
  }

  std::filesystem::path FDir;
  std::map<std::string, std::string> FCache;
};

inline std::span<const uint8_t> AsBytes(std::string_view aText) {
  return {reinterpret_cast<const uint8_t*>(aText.data()), aText.size()};
}

}  // namespace nyx::jwt_test
