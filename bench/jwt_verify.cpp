// Verifications per second of the server's JWT validator (signature and
// claims, as a request would get them) for one token:
//   jwt_verify ALG KEY_FILE_OR_SECRET TOKEN SECONDS
// HS algorithms take the secret itself, RS and ES a PEM public key file.
// Prints the rate; exits 1 when the token does not verify.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "auth/nyxHTTP_JWT_Server.h"

using namespace nyx;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: jwt_verify ALG KEY_FILE_OR_SECRET TOKEN SECONDS\n");
    return 2;
  }
  const TnyxHTTP_JWT_Algorithm alg = TextToJWTAlgorithm(argv[1]);
  TnyxHTTPComponentServer_JWT validator;
  TnyxHTTP_JWT_Server_Algorithms_Options& algorithms = *validator.JWTOptions()->Algorithms();
  if (IsJWTAlgorithmHS(alg)) {
    algorithms.HS()->Secret = argv[2];
  } else {
    std::ifstream in(argv[2]);
    std::stringstream text;
    text << in.rdbuf();
    (IsJWTAlgorithmRS(alg) ? algorithms.RS()->PublicKey() : algorithms.ES()->PublicKey())->SetText(text.str());
  }
  const String token = argv[3];
  if (!validator.IsJWTTokenValid(nullptr, token)) {
    std::fprintf(stderr, "the token does not verify\n");
    return 1;
  }
  const double seconds = std::atof(argv[4]);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long n = 0;
  auto now = start;
  while (now < end) {
    for (int i = 0; i < 50; ++i)
      if (!validator.IsJWTTokenValid(nullptr, token)) return 1;
    n += 50;
    now = std::chrono::steady_clock::now();
  }
  std::printf("%.0f\n", n / std::chrono::duration<double>(now - start).count());
  return 0;
}
